// Les formats de pixel que la lecture sait jouer, décrits une fois : la mise en place en tire
// la description de sa lecture (`FormatImage`), et tout le reste la lit au lieu de redemander
// au format de pixel ce qu'il est. (La carte virtuelle garde sa propre formule : elle est le
// modèle indépendant du matériel.)
//
//   v210   10 bits YUV 4:2:2 : rangées de (largeur + 47) / 48 × 128 octets ;
//   2vuy   8 bits YUV 4:2:2 : 2 octets par pixel ;
//   R12L   12 bits RVB empaqueté : 36 × largeur / 8 octets par rangée (arrondi en dessous) ;
//          l'entrée est du RVB 16 bits (6 octets par pixel), empaquetée par la lecture, et ne
//          vient que par la porte TCP (une image de l'entrée standard a la disposition de la
//          carte) : R12L force l'entrée TCP, --entree memoire comprise.
// Pour v210 et 2vuy, l'image d'entrée a la disposition de la carte.
//
// Sans état ; appelable de tout fil.
#ifndef VORMEL_FORMAT_HPP
#define VORMEL_FORMAT_HPP

#include <cstddef>
#include <cstdint>

struct FormatImage {
    uint32_t pixel = 0;
    int64_t largeur = 0, hauteur = 0;
    int32_t rangee = 0;       // octets d'une rangée de la carte
    size_t octets = 0;        // rangee × hauteur : une image de la carte
    size_t octetsEntree = 0;  // une image sur la porte TCP ou dans une case (et la forme convertie de FIXE)
    bool empaquete = false;   // l'entrée est convertie (R12L) ; sinon elle a la disposition de la carte
    bool tcpRequis = false;   // ce format n'arrive que par la porte TCP
};

// Le format de pixel est-il empaqueté par la lecture (R12L) ?
bool formatEmpaquete(uint32_t pixel);
// La description d'une image de ce format (largeur et hauteur entre 1 et 65 536).
FormatImage decrireFormat(uint32_t pixel, int64_t largeur, int64_t hauteur);

#endif
