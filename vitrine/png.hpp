// Écriture d'une image PNG (RVB 8 bits, sans entrelacement), compressée par zlib.
#ifndef VORMEL_VITRINE_PNG_HPP
#define VORMEL_VITRINE_PNG_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace vitrine {

// `rvb` : largeur × hauteur pixels de trois octets, rangées serrées. Faux si le fichier
// n'a pas pu être écrit en entier.
bool ecrirePng(const std::string& chemin, const std::vector<uint8_t>& rvb, uint32_t largeur, uint32_t hauteur);

}  // namespace vitrine

#endif
