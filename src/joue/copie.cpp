#include "joue/copie.hpp"

#include "joue/joue.hpp"

#include <cstring>

Copieur::Copieur(uint32_t pixel, int64_t largeur, int64_t hauteur, int32_t rangee, size_t octets)
    : pixel_(pixel), largeur_(largeur), hauteur_(hauteur), rangee_(rangee), octets_(octets) {}

void Copieur::copier(void* destination, const unsigned char* source) const {
    if (pixel_ != bmdFormat12BitRGBLE) {
        std::memcpy(destination, source, octets_);
        return;
    }
    auto* d0 = static_cast<unsigned char*>(destination);
    for (int64_t r = 0; r < hauteur_; ++r) {
        const unsigned char* s = source + r * 6 * largeur_;
        unsigned char* d = d0 + r * rangee_;
        for (int64_t j = 1; j < 3 * largeur_; j += 2) {
            uint16_t u = uint16_t(s[2 * (j - 1)] | (s[2 * (j - 1) + 1] << 8));
            uint16_t t = uint16_t(s[2 * j] | (s[2 * j + 1] << 8));
            d[0] = uint8_t((u >> 4) & 0xFF);
            d[1] = uint8_t((t & 0xF0) | (u >> 12));
            d[2] = uint8_t(t >> 8);
            d += 3;
        }
    }
}

void copierImage(Contexte& c, void* destination, const unsigned char* source) { c.copieur->copier(destination, source); }
