/*
 * Converts colours between RGB and the packed pixel layouts, in both directions. Toile paints
 * rectangles straight into the layout that is sent, while versRvb8 turns an image back into 8-bit
 * RGB. Both choose the YUV matrix from the image height and use the same limited range, so 2vuy
 * and v210 make the round trip. R12L does not: Toile writes 16 bits per component, but versRvb8
 * reads the card's packed 12 bits.
 */
#include "disposition.hpp"

#include <algorithm>
#include <cmath>

namespace vitrine {

namespace {

// Weights of red and blue in Y'. Green takes the remainder, 0.7152 in high definition, so the
// three add up to 1.
struct Matrice {
    double kr, kb;
};
Matrice matrice(bool hd) { return hd ? Matrice{0.2126, 0.0722} : Matrice{0.299, 0.114}; }

// Y' entre 0 et 1, Cb et Cr entre -0,5 et 0,5.
struct Yuv {
    double y, cb, cr;
};

Yuv versYuv(Rvb c, bool hd) {
    const Matrice m = matrice(hd);
    const double y = m.kr * c.r + (1 - m.kr - m.kb) * c.v + m.kb * c.b;
    // The divisors bring chroma to ±0.5: for pure blue, c.b - y is 1 - kb, which gives exactly
    // 0.5.
    return {y, (c.b - y) / (2 * (1 - m.kb)), (c.r - y) / (2 * (1 - m.kr))};
}

Rvb depuisYuv(Yuv c, bool hd) {
    const Matrice m = matrice(hd);
    const double r = c.y + 2 * (1 - m.kr) * c.cr;
    const double b = c.y + 2 * (1 - m.kb) * c.cb;
    // Green comes last because it is what remains of Y' once red and blue are known. Results can
    // fall outside 0 to 1, and octet8 clamps them.
    const double v = (c.y - m.kr * r - m.kb * b) / (1 - m.kr - m.kb);
    return {r, v, b};
}

uint8_t octet8(double valeur) { return static_cast<uint8_t>(std::clamp(std::lround(valeur * 255.0), 0L, 255L)); }

// Composantes d'une paire de pixels YUV 4:2:2, dans l'ordre du flux : Cb, Y, Cr, Y.
void composantes(Rvb c, bool hd, int bits, uint32_t sortie[4]) {
    const Yuv yuv = versYuv(c, hd);
    const double echelle = bits == 10 ? 4.0 : 1.0;
    const long maxi = bits == 10 ? 1023 : 255;
    // Keeps the all-zeros and all-ones codes out of the stream: values stay within 1 to 254, or 1
    // to 1022 in 10 bits.
    const auto borne = [maxi](double v) { return static_cast<uint32_t>(std::clamp(std::lround(v), 1L, maxi - 1)); };
    // White gives 235 in 8 bits and 940 in 10 bits, black 16 and 64; neutral chroma is 128 or 512.
    const uint32_t y = borne((16 + 219 * yuv.y) * echelle);
    sortie[0] = borne((128 + 224 * yuv.cb) * echelle);
    sortie[1] = y;
    sortie[2] = borne((128 + 224 * yuv.cr) * echelle);
    sortie[3] = y;
}

// Composante numéro `k` d'une rangée v210 : douze composantes par groupe de seize octets,
// trois par mot de 32 bits petit-boutiste, la première dans les bits de poids faible.
uint32_t lireV210(const uint8_t* rangee, int64_t k) {
    // For k = 17: second group (byte 16), second word (byte 20), then a shift of 20 bits for the
    // third component of that word.
    const uint8_t* mot = rangee + (k / 12) * 16 + ((k % 12) / 3) * 4;
    const uint32_t m = mot[0] | (mot[1] << 8) | (mot[2] << 16) | (static_cast<uint32_t>(mot[3]) << 24);
    return (m >> (10 * (k % 3))) & 0x3FF;
}

void ecrireV210(uint8_t* rangee, int64_t k, uint32_t valeur) {
    uint8_t* mot = rangee + (k / 12) * 16 + ((k % 12) / 3) * 4;
    uint32_t m = mot[0] | (mot[1] << 8) | (mot[2] << 16) | (static_cast<uint32_t>(mot[3]) << 24);
    const int decalage = 10 * static_cast<int>(k % 3);
    // Clears and rewrites only its own ten bits, so the other two components of the word survive
    // whatever the order of writing.
    m = (m & ~(0x3FFu << decalage)) | ((valeur & 0x3FF) << decalage);
    for (int i = 0; i < 4; ++i) mot[i] = static_cast<uint8_t>(m >> (8 * i));
}

// Valeur de 12 bits numéro `k` d'une rangée R12L de la carte (bits 12k à 12k + 11).
uint32_t lireR12l(const uint8_t* rangee, int64_t k) {
    // Two values share three bytes. An even k starts on a byte boundary; an odd k starts in the
    // high half of a byte: k = 1 takes the top of byte 1 and all of byte 2.
    const uint8_t* p = rangee + (k * 12) / 8;
    if (k % 2 == 0) return p[0] | ((p[1] & 0x0F) << 8);
    return (p[0] >> 4) | (p[1] << 4);
}

}  // namespace

std::optional<Pixel> pixelDepuisTexte(const std::string& texte) {
    if (texte == "v210") return Pixel::v210;
    if (texte == "2vuy") return Pixel::deuxVuy;
    if (texte == "R12L") return Pixel::r12l;
    return std::nullopt;
}

const char* texteDuPixel(Pixel pixel) {
    switch (pixel) {
    case Pixel::v210: return "v210";
    case Pixel::deuxVuy: return "2vuy";
    case Pixel::r12l: return "R12L";
    }
    return "";
}

// Bytes per row. v210 rounds up to blocks of 48 pixels in 128 bytes: a width of 1280 needs 27
// blocks, so 3456 bytes. R12L packs 36 bits per pixel, giving 8640 bytes for 1920.
int64_t rangeeCarte(Pixel pixel, int64_t largeur) {
    switch (pixel) {
    case Pixel::v210: return ((largeur + 47) / 48) * 128;
    case Pixel::deuxVuy: return largeur * 2;
    case Pixel::r12l: return (largeur * 36) / 8;
    }
    return 0;
}

// Differs from the card's row only for R12L, sent as three 16-bit components per pixel: 11520
// bytes for 1920.
int64_t rangeeEnvoyee(Pixel pixel, int64_t largeur) {
    return pixel == Pixel::r12l ? largeur * 6 : rangeeCarte(pixel, largeur);
}

// Decodeur::ouvrir uses this same threshold to choose between bt709 and bt601. The two must agree,
// or decoded files and painted images would follow different matrices.
bool hauteDefinition(int64_t hauteur) { return hauteur >= 720; }

// octets_ is sized from rangee_, so rangee_ must be declared before it in the class.
Toile::Toile(Pixel pixel, int64_t largeur, int64_t hauteur)
    : pixel_(pixel), largeur_(largeur), hauteur_(hauteur), rangee_(rangeeEnvoyee(pixel, largeur)),
      hd_(hauteDefinition(hauteur)), octets_(static_cast<size_t>(rangee_ * hauteur)) {}

// x1 and y1 are excluded, and whatever lies outside the image is clipped. In YUV the rectangle
// widens to whole pairs: x from 3 to 6 paints pixels 2 to 5.
void Toile::remplir(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Rvb couleur) {
    x0 = std::clamp<int64_t>(x0, 0, largeur_);
    x1 = std::clamp<int64_t>(x1, 0, largeur_);
    y0 = std::clamp<int64_t>(y0, 0, hauteur_);
    y1 = std::clamp<int64_t>(y1, 0, hauteur_);
    if (x0 >= x1 || y0 >= y1) return;
    if (pixel_ == Pixel::r12l) {
        const uint16_t rvb[3] = {static_cast<uint16_t>(std::lround(std::clamp(couleur.r, 0.0, 1.0) * 65535)),
                                 static_cast<uint16_t>(std::lround(std::clamp(couleur.v, 0.0, 1.0) * 65535)),
                                 static_cast<uint16_t>(std::lround(std::clamp(couleur.b, 0.0, 1.0) * 65535))};
        for (int64_t y = y0; y < y1; ++y) {
            uint8_t* p = octets_.data() + y * rangee_ + x0 * 6;
            for (int64_t x = x0; x < x1; ++x)
                for (uint16_t c : rvb) {
                    *p++ = static_cast<uint8_t>(c & 0xFF);
                    *p++ = static_cast<uint8_t>(c >> 8);
                }
        }
        return;
    }
    // En YUV 4:2:2, une paire de pixels partage sa chrominance : on peint des paires entières.
    const int64_t p0 = x0 / 2, p1 = (x1 + 1) / 2;
    uint32_t c[4];
    // Computed once, since the whole rectangle has one colour.
    composantes(couleur, hd_, pixel_ == Pixel::v210 ? 10 : 8, c);
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* rangee = octets_.data() + y * rangee_;
        for (int64_t p = p0; p < p1; ++p)
            for (int i = 0; i < 4; ++i) {
                if (pixel_ == Pixel::v210)
                    ecrireV210(rangee, 4 * p + i, c[i]);
                else
                    rangee[4 * p + i] = static_cast<uint8_t>(c[i]);
            }
    }
}

// rangee is the source row length in bytes, passed in because rows can carry padding; the result
// has none.
std::vector<uint8_t> versRvb8(Pixel pixel, const uint8_t* image, int64_t largeur, int64_t hauteur, int64_t rangee) {
    std::vector<uint8_t> rvb(static_cast<size_t>(largeur * hauteur * 3));
    const bool hd = hauteDefinition(hauteur);
    for (int64_t y = 0; y < hauteur; ++y) {
        const uint8_t* ligne = image + y * rangee;
        uint8_t* sortie = rvb.data() + y * largeur * 3;
        for (int64_t x = 0; x < largeur; ++x, sortie += 3) {
            if (pixel == Pixel::r12l) {
                // Dropping the four low bits takes 12 bits to 8: 0xFFF becomes 0xFF.
                for (int c = 0; c < 3; ++c) sortie[c] = static_cast<uint8_t>(lireR12l(ligne, 3 * x + c) >> 4);
                continue;
            }
            // Cb, Y0, Cr, Y1 pour la paire du pixel.
            const int64_t base = 4 * (x / 2);
            // For x = 5, base is 8 and iy is 11: the second Y' of the third pair.
            const int64_t iy = base + 1 + 2 * (x % 2);
            double y8, cb8, cr8;
            if (pixel == Pixel::v210) {
                // Dividing as a double puts 10 bits on the 8-bit scale without losing the
                // fraction: 941 becomes 235.25.
                y8 = lireV210(ligne, iy) / 4.0;
                cb8 = lireV210(ligne, base) / 4.0;
                cr8 = lireV210(ligne, base + 2) / 4.0;
            } else {
                y8 = ligne[iy];
                cb8 = ligne[base];
                cr8 = ligne[base + 2];
            }
            const Rvb c = depuisYuv({(y8 - 16) / 219.0, (cb8 - 128) / 224.0, (cr8 - 128) / 224.0}, hd);
            sortie[0] = octet8(c.r);
            sortie[1] = octet8(c.v);
            sortie[2] = octet8(c.b);
        }
    }
    return rvb;
}

}  // namespace vitrine
