// Un vrai fichier, décodé par ffmpeg (processus enfant) droit dans la disposition envoyée :
// `uyvy422` pour 2vuy, l'encodeur `v210` de ffmpeg pour v210, `rgb48le` pour R12L (sur la
// porte TCP), au rythme et à la taille du mode (mise à l'échelle sans déformer, bandes
// noires au besoin), et son son en blocs de 32 bits signés à 48 kHz alignés sur les images.
//
// Deux ffmpeg lisent le fichier, l'un pour l'image, l'autre pour le son : chacun a son
// tuyau et la vitrine les lit au même pas sans risque d'interblocage. Un fichier sans son,
// ou dont le son finit avant l'image, est complété de silence.
#ifndef VORMEL_VITRINE_DECODEUR_HPP
#define VORMEL_VITRINE_DECODEUR_HPP

#include "disposition.hpp"
#include "enfant.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vitrine {

struct Cadre {
    Pixel pixel = Pixel::v210;
    int64_t largeur = 0, hauteur = 0, duree = 0, echelle = 0;
    int voies = 0;
    double secondes = 0;  // 0 : tout le fichier
};

class Decodeur {
public:
    // Lance ffmpeg et lit la première image. Faux, avec `erreur()` renseigné, si ffmpeg
    // manque ou si le fichier ne donne aucune image.
    bool ouvrir(const std::string& fichier, const Cadre& cadre, const std::string& dossierTemporaire);
    // L'image suivante dans `image` (redimensionné à la taille envoyée) ; faux à la fin.
    bool image(std::vector<uint8_t>& image);
    // Le bloc de son de l'image n (silence là où le fichier n'en a plus).
    std::vector<uint8_t> son(int64_t n);
    void fermer();
    const std::string& erreur() const { return erreur_; }
    // La durée du fichier en secondes d'après ffprobe ; 0 si elle n'est pas connue.
    static double duree(const std::string& fichier);
    bool sonPresent() const { return sonPresent_; }

private:
    Cadre cadre_;
    Enfant video_, audio_;
    std::string journalVideo_, journalAudio_;
    std::vector<uint8_t> premiere_;
    bool premiereRendue_ = false, finVideo_ = false, finAudio_ = false, sonPresent_ = false;
    std::string erreur_;
    size_t taille_ = 0;
};

}  // namespace vitrine

#endif
