/*
 * Paints a numbered test picture and computes the sound block that belongs to each image number.
 * The constructor paints the fixed background once into fond_; image copies it to courante_, then
 * adds the square and the digits. image and eclair return the same buffer, so each call overwrites
 * the result of the one before. The sound functions keep no state: their blocks follow from the
 * number and from duree / echelle, the length of an image in seconds.
 */
#include "mire.hpp"

#include <cmath>

namespace vitrine {

namespace {

constexpr Rvb blanc{1, 1, 1};
constexpr Rvb noir{0, 0, 0};

// Segments a à g (haut, haut droit, bas droit, bas, bas gauche, haut gauche, milieu).
constexpr uint8_t segments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// c indexes the table unchecked and must lie between 0 and 9; image ensures it with a modulo.
void chiffre(Toile& t, int c, int64_t x, int64_t y, int64_t l, int64_t h, Rvb couleur) {
    const int64_t e = std::max<int64_t>(2, h / 8);  // épaisseur d'un segment
    const int64_t m = y + h / 2;
    const uint8_t s = segments[c];
    if (s & 0x01) t.remplir(x, y, x + l, y + e, couleur);
    if (s & 0x02) t.remplir(x + l - e, y, x + l, m, couleur);
    if (s & 0x04) t.remplir(x + l - e, m, x + l, y + h, couleur);
    if (s & 0x08) t.remplir(x, y + h - e, x + l, y + h, couleur);
    if (s & 0x10) t.remplir(x, m, x + e, y + h, couleur);
    if (s & 0x20) t.remplir(x, y, x + e, m, couleur);
    // Splitting e this way keeps the full thickness when it is odd: for e = 5 the bar runs from m
    // - 2 to m + 3.
    if (s & 0x40) t.remplir(x, m - e / 2, x + l, m + e - e / 2, couleur);
}

}  // namespace

Mire::Mire(Pixel pixel, int64_t largeur, int64_t hauteur)
    : fond_(pixel, largeur, hauteur), courante_(pixel, largeur, hauteur) {
    static constexpr Rvb barres[7] = {{0.75, 0.75, 0.75}, {0.75, 0.75, 0}, {0, 0.75, 0.75}, {0, 0.75, 0},
                                      {0.75, 0, 0.75},    {0.75, 0, 0},    {0, 0, 0.75}};
    const int64_t haut = hauteur * 2 / 3;
    // Each edge is computed from the full width, so neighbours share it and rounding does not add
    // up. At 1920 the edges begin 0, 274, 548 and end at 1920, whereas seven bars of 274 would
    // stop at 1918.
    for (int i = 0; i < 7; ++i) fond_.remplir(largeur * i / 7, 0, largeur * (i + 1) / 7, haut, barres[i]);
    fond_.remplir(0, haut, largeur, hauteur, noir);
}

const std::vector<uint8_t>& Mire::image(int64_t n) {
    courante_.octets() = fond_.octets();
    const int64_t l = fond_.largeur(), h = fond_.hauteur();
    const int64_t haut = h * 2 / 3, bande = h - haut;
    // Le carré parcourt les trois cinquièmes gauches de la bande en 50 pas.
    const int64_t cote = std::max<int64_t>(2, bande / 2);
    const int64_t course = std::max<int64_t>(1, l * 3 / 5 - cote);
    // The mask makes the step even, matching the pixel pairs of YUV painting. At 1920 × 1080, cote
    // is 180, course 972 and pas 18, so the square is back at the left after 54 images. The lower
    // bound of 1 on course avoids a modulo by zero.
    const int64_t pas = std::max<int64_t>(2, (course / 50) & ~int64_t{1});
    const int64_t x = (n * pas) % course;
    const int64_t y = haut + (bande - cote) / 2;
    courante_.remplir(x, y, x + cote, y + cote, blanc);
    // Le numéro de l'image, quatre chiffres, à droite.
    const int64_t hc = std::max<int64_t>(5, bande * 3 / 5), lc = std::max<int64_t>(3, hc / 2);
    const int64_t ecart = std::max<int64_t>(2, lc / 3);
    const int64_t x0 = l - 4 * (lc + ecart) - ecart, y0 = haut + (bande - hc) / 2;
    // The second modulo brings negative numbers into range: -1 shows 9999, and 12345 shows 2345.
    int64_t valeur = ((n % 10000) + 10000) % 10000;
    // Digits are drawn from the units leftwards, as the divisions yield them.
    for (int i = 3; i >= 0; --i, valeur /= 10) chiffre(courante_, static_cast<int>(valeur % 10), x0 + i * (lc + ecart), y0, lc, hc, blanc);
    return courante_.octets();
}

const std::vector<uint8_t>& Mire::eclair() {
    courante_.remplir(0, 0, courante_.largeur(), courante_.hauteur(), blanc);
    return courante_.octets();
}

bool imageSynchro(int64_t n) { return n % periodeSynchro == 0; }

std::vector<uint8_t> blocSynchro(int64_t n, int64_t duree, int64_t echelle, int voies) {
    std::vector<uint8_t> bloc = blocSon(n, duree, echelle, voies);
    // Silence keeps the block's length, so the following samples stay at their place in time.
    if (!imageSynchro(n)) std::fill(bloc.begin(), bloc.end(), 0);
    return bloc;
}

int64_t premierEchantillon(int64_t n, int64_t duree, int64_t echelle) {
    // Assez large pour des heures de lecture (n × 1001 × 48000 tient en 64 bits jusqu'à
    // des milliards d'images) ; arrondi vers le bas, numéros négatifs compris.
    const int64_t produit = n * duree * 48000;
    int64_t q = produit / echelle;
    // Division truncates toward zero, hence the correction below zero. For n = -1 at 1001/30000,
    // -1601.6 becomes -1601, then -1602.
    if (produit % echelle != 0 && produit < 0) --q;
    return q;
}

std::vector<uint8_t> blocSon(int64_t n, int64_t duree, int64_t echelle, int voies) {
    const int64_t debut = premierEchantillon(n, duree, echelle);
    // The end is the next block's start, so sizes vary when the rate does not divide evenly: at
    // 1001/30000 they run 1601, 1602, 1601, 1602, 1602, which makes 8008 for five images.
    const int64_t fin = premierEchantillon(n + 1, duree, echelle);
    std::vector<uint8_t> bloc(static_cast<size_t>((fin - debut) * voies * 4));
    const double amplitude = 0.25 * 2147483647.0;
    uint8_t* p = bloc.data();
    for (int64_t s = debut; s < fin; ++s) {
        // La phase vient du numéro absolu de l'échantillon : pas de saut entre deux blocs.
        const double phase = 2 * M_PI * static_cast<double>(s % 48) / 48.0;
        // Going through int32_t and then uint32_t gives the two's complement bits, which can be
        // shifted out byte by byte, lowest first.
        const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(amplitude * std::sin(phase))));
        for (int c = 0; c < voies; ++c)
            for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    }
    return bloc;
}

}  // namespace vitrine
