// Les formats de pixel de la lecture (format.hpp).
#include "joue/format.hpp"

#include "DeckLinkAPI.h"

bool formatEmpaquete(uint32_t pixel) { return pixel == bmdFormat12BitRGBLE; }

FormatImage decrireFormat(uint32_t pixel, int64_t largeur, int64_t hauteur) {
    FormatImage f;
    f.pixel = pixel;
    f.largeur = largeur;
    f.hauteur = hauteur;
    f.empaquete = formatEmpaquete(pixel);
    f.tcpRequis = f.empaquete;
    int64_t rangee = 0;
    // Adding 47 before the integer division rounds a partial group of 48 pixels up to a full
    // 128-byte block: 1280 pixels give 1327 / 48 = 27 blocks, so 3456 bytes.
    if (pixel == bmdFormat10BitYUV) rangee = ((largeur + 47) / 48) * 128;
    else if (f.empaquete) rangee = (largeur * 36) / 8;
    else rangee = largeur * 2;
    f.rangee = static_cast<int32_t>(rangee);
    // Widened before multiplying, since 65536 rows of 294912 bytes (packed, 65536 pixels wide)
    // exceed 32 bits.
    f.octets = static_cast<size_t>(rangee) * static_cast<size_t>(hauteur);
    f.octetsEntree = f.empaquete ? static_cast<size_t>(largeur) * static_cast<size_t>(hauteur) * 6 : f.octets;
    return f;
}
