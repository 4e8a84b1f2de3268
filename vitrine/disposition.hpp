// Les dispositions d'image que la vitrine écrit et relit, et les couleurs.
//
// Trois dispositions : `2vuy` (UYVY 8 bits, deux octets par pixel), `v210` (YUV 4:2:2 10
// bits, six pixels en quatre mots de 32 bits, rangées arrondies à 48 pixels) et, pour
// `R12L`, deux formes : celle que le parent envoie sur la porte TCP (RVB 16 bits petit-
// boutiste, six octets par pixel, sans bourrage) et celle de la carte (valeurs de 12 bits
// serrées bit de poids faible d'abord), que la vitrine ne fait que relire dans
// l'enregistrement de la carte virtuelle.
//
// Les couleurs YUV sont en plage limitée (16-235 en 8 bits, 64-940 en 10 bits), matrice
// BT.709 en haute définition et BT.601 en définition standard, comme ffmpeg les produit
// avec les réglages de la vitrine. Tout ici est pur : aucun état, aucun fil.
#ifndef VORMEL_VITRINE_DISPOSITION_HPP
#define VORMEL_VITRINE_DISPOSITION_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vitrine {

enum class Pixel { v210, deuxVuy, r12l };

// "v210", "2vuy", "R12L" ; rien pour un autre texte.
std::optional<Pixel> pixelDepuisTexte(const std::string& texte);
const char* texteDuPixel(Pixel pixel);

// Octets d'une rangée de la carte, et d'une image envoyée (sur l'entrée standard ou la
// porte TCP) : pour R12L, la forme RVB 16 bits ; sinon la disposition de la carte.
int64_t rangeeCarte(Pixel pixel, int64_t largeur);
int64_t rangeeEnvoyee(Pixel pixel, int64_t largeur);

// BT.709 à partir de 720 lignes, BT.601 en dessous.
bool hauteDefinition(int64_t hauteur);

struct Rvb {
    double r = 0, v = 0, b = 0;  // 0 à 1
};

// Une image dans la disposition envoyée au programme, où l'on peint des rectangles.
class Toile {
public:
    Toile(Pixel pixel, int64_t largeur, int64_t hauteur);
    // Peint [x0, x1) × [y0, y1), bornés à l'image ; en YUV les bords horizontaux sont
    // arrondis aux paires de pixels (la chrominance est partagée par deux pixels).
    void remplir(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Rvb couleur);
    std::vector<uint8_t>& octets() { return octets_; }
    const std::vector<uint8_t>& octets() const { return octets_; }
    int64_t largeur() const { return largeur_; }
    int64_t hauteur() const { return hauteur_; }

private:
    Pixel pixel_;
    int64_t largeur_, hauteur_, rangee_;
    bool hd_;
    std::vector<uint8_t> octets_;
};

// Relit une image de la carte (disposition de la carte : `rangee` octets par rangée) en RVB
// 8 bits, trois octets par pixel, rangées serrées. `image` doit tenir rangee × hauteur.
std::vector<uint8_t> versRvb8(Pixel pixel, const uint8_t* image, int64_t largeur, int64_t hauteur, int64_t rangee);

}  // namespace vitrine

#endif
