/*
 * Builds a complete PNG in memory, then writes it in one go. ecrirePng adds a filter byte to each
 * row, compresses the whole with zlib and has bloc frame the header and the data. The file is
 * opened only after compression has succeeded, but a failed write can leave a partial one.
 */
#include "png.hpp"

#include <zlib.h>

#include <cstdio>
#include <memory>

namespace vitrine {

namespace {

void gros32(std::string& s, uint32_t v) {
    // PNG integers are big-endian: 1920 is written 00 00 07 80.
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Un bloc PNG : longueur, type, données, CRC-32 du type et des données.
void bloc(std::string& sortie, const char type[5], const uint8_t* donnees, size_t taille) {
    gros32(sortie, static_cast<uint32_t>(taille));
    // Taken after the length, which the CRC must not cover; the 4 added to taille below is the
    // type.
    const size_t debut = sortie.size();
    sortie.append(type, 4);
    if (taille > 0) sortie.append(reinterpret_cast<const char*>(donnees), taille);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(sortie.data() + debut), static_cast<uInt>(taille + 4));
    gros32(sortie, static_cast<uint32_t>(crc));
}

}  // namespace

bool ecrirePng(const std::string& chemin, const std::vector<uint8_t>& rvb, uint32_t largeur, uint32_t hauteur) {
    const size_t ligne = static_cast<size_t>(largeur) * 3;
    if (rvb.size() != ligne * hauteur) return false;
    // Chaque rangée commence par son filtre : 0, aucun.
    std::vector<uint8_t> brut((ligne + 1) * hauteur);
    for (uint32_t y = 0; y < hauteur; ++y) {
        brut[y * (ligne + 1)] = 0;
        std::copy(rvb.begin() + static_cast<ptrdiff_t>(y * ligne), rvb.begin() + static_cast<ptrdiff_t>((y + 1) * ligne),
                  brut.begin() + static_cast<ptrdiff_t>(y * (ligne + 1) + 1));
    }
    // An upper bound used to size the buffer; compress2 replaces it with the real size, which is
    // what IDAT receives.
    uLongf tailleCompressee = compressBound(static_cast<uLong>(brut.size()));
    std::vector<uint8_t> compresse(tailleCompressee);
    if (compress2(compresse.data(), &tailleCompressee, brut.data(), static_cast<uLong>(brut.size()), 6) != Z_OK) return false;

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string entete;
    gros32(entete, largeur);
    gros32(entete, hauteur);
    // The explicit length is required, since the literal contains zero bytes that would otherwise
    // end the string.
    entete += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RVB, compression, filtres, pas d'entrelacement
    bloc(png, "IHDR", reinterpret_cast<const uint8_t*>(entete.data()), entete.size());
    bloc(png, "IDAT", compresse.data(), tailleCompressee);
    bloc(png, "IEND", nullptr, 0);

    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(chemin.c_str(), "wb"), std::fclose);
    if (!f) return false;
    if (std::fwrite(png.data(), 1, png.size(), f.get()) != png.size()) return false;
    // Flushing here brings out write errors still hidden by buffering, because the result of
    // fclose in the deleter is lost.
    return std::fflush(f.get()) == 0;
}

}  // namespace vitrine
