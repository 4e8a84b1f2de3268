// Copie d'une image d'entrée dans une image de la carte (à compléter).
#ifndef VORMEL_COPIE_HPP
#define VORMEL_COPIE_HPP

#include <cstddef>
#include <cstdint>

struct Contexte;

class Copieur {
public:
    Copieur(uint32_t pixel, int64_t largeur, int64_t hauteur, int32_t rangee, size_t octets);
    void copier(void* destination, const unsigned char* source) const;

private:
    uint32_t pixel_;
    int64_t largeur_, hauteur_;
    int32_t rangee_;
    size_t octets_;
};

// La copie de la lecture en cours : c.copieur doit exister.
void copierImage(Contexte& c, void* destination, const unsigned char* source);

#endif
