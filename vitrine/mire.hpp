// La mire de la vitrine et son son.
//
// L'image : sept barres à 75 % sur les deux tiers du haut ; en bas, sur fond noir, un carré
// blanc qui avance d'un pas à chaque image et le numéro de l'image en chiffres à sept
// segments. Une image perdue se voit comme un saut du carré, une image répétée comme un
// arrêt, et le compteur dit laquelle.
//
// Le son : 1 kHz à -12 dBFS sur toutes les voies, en échantillons de 32 bits signés petit-
// boutistes à 48 kHz. Le bloc de l'image n couvre les échantillons de
// ⌊48000·n·duree/echelle⌋ à ⌊48000·(n+1)·duree/echelle⌋ : les blocs s'enchaînent sans trou
// quel que soit le rythme (1920 échantillons par image à 25 images par seconde).
#ifndef VORMEL_VITRINE_MIRE_HPP
#define VORMEL_VITRINE_MIRE_HPP

#include "disposition.hpp"

#include <cstdint>
#include <vector>

namespace vitrine {

class Mire {
public:
    Mire(Pixel pixel, int64_t largeur, int64_t hauteur);
    // L'image numéro n, dans la disposition envoyée (voir disposition.hpp).
    const std::vector<uint8_t>& image(int64_t n);
    // L'éclair de la mire de synchronisation : toute l'image blanche, toujours la même.
    const std::vector<uint8_t>& eclair();

private:
    Toile fond_, courante_;
};

// Premier échantillon (à 48 kHz) de l'image n, sur la ligne de temps de la carte.
int64_t premierEchantillon(int64_t n, int64_t duree, int64_t echelle);

// Le bloc de son de l'image n : `voies` voies entrelacées.
std::vector<uint8_t> blocSon(int64_t n, int64_t duree, int64_t echelle, int voies);

// La mire de synchronisation : un éclair blanc et un bip (le bloc de 1 kHz de l'image) sur
// chaque image multiple de `periodeSynchro`, le silence sur les autres ; on voit et on
// entend (ou on lit dans le journal de la carte) si l'image et le son passent ensemble.
constexpr int64_t periodeSynchro = 25;
bool imageSynchro(int64_t n);
std::vector<uint8_t> blocSynchro(int64_t n, int64_t duree, int64_t echelle, int voies);

}  // namespace vitrine

#endif
