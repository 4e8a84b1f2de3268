// Copie et empaquetage 16 → 12 bits : les trois noyaux contre une référence indépendante
// (un flux de bits écrit bit à bit), sur des largeurs paires et impaires, des rangées avec
// bourrage, des destinations mal alignées, et des images entières partagées entre ouvriers.
#include "joue/copie.hpp"

#include "DeckLinkAPI.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using empaquetage::Noyau;
using Octets = std::vector<unsigned char>;

constexpr unsigned char temoin = 0xA5;  // octets que personne ne doit toucher

// Référence : chaque composante coupée à ses 12 bits forts devient la valeur k du flux de
// la rangée, aux bits 12k..12k+11 comptés depuis le bit 0 du premier octet ; ce qui dépasse
// 36 × largeur / 8 octets ne tient pas dans la rangée.
Octets reference(const Octets& entree, int64_t largeur, int64_t hauteur, int64_t rangee) {
    const int64_t utiles = largeur * 36 / 8;
    Octets sortie(size_t(rangee * hauteur), temoin);
    for (int64_t r = 0; r < hauteur; ++r) {
        unsigned char* d = sortie.data() + r * rangee;
        std::memset(d, 0, size_t(utiles));
        for (int64_t k = 0; k < 3 * largeur; ++k) {
            const unsigned char* c = entree.data() + r * 6 * largeur + 2 * k;
            unsigned v = (unsigned(c[0]) | unsigned(c[1]) << 8) >> 4;
            for (int b = 0; b < 12; ++b) {
                int64_t bit = 12 * k + b;
                if (bit / 8 < utiles && (v >> b & 1)) d[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
            }
        }
    }
    return sortie;
}

Octets hasard(size_t n, unsigned graine) {
    std::mt19937 g(graine);
    Octets o(n);
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = g();
        for (size_t k = 0; k < 4 && i + k < n; ++k) o[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return o;
}

std::vector<Noyau> noyauxDisponibles() {
    std::vector<Noyau> n;
    for (Noyau k : {Noyau::scalaire, Noyau::ssse3, Noyau::avx2})
        if (empaquetage::disponible(k)) n.push_back(k);
    return n;
}

// Empaquette avec un noyau dans une destination décalée de `decalage` octets (alignement
// quelconque) et rend les rangées seules, les gardes avant et après vérifiées.
Octets emballer(Noyau noyau, bool nt, const Octets& entree, int64_t largeur, int64_t hauteur, int64_t rangee,
                size_t decalage) {
    const size_t taille = size_t(rangee * hauteur);
    Octets tampon(taille + decalage + 64, temoin);
    empaquetage::rangees(noyau, tampon.data() + decalage, entree.data(), largeur, rangee, 0, hauteur, nt);
    for (size_t i = 0; i < decalage; ++i) EXPECT_EQ(tampon[i], temoin) << "écrit avant l'image, octet " << i;
    for (size_t i = decalage + taille; i < tampon.size(); ++i) EXPECT_EQ(tampon[i], temoin) << "écrit après l'image";
    return Octets(tampon.begin() + long(decalage), tampon.begin() + long(decalage + taille));
}

TEST(Empaquetage, ExempleDeDeuxPixelsPourChaqueNoyau) {
    // (0x1234, 0x5678, 0x9ABC) puis (0xDEF0, 0x0FED, 0xCBA9).
    const Octets paire = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 0xED, 0x0F, 0xA9, 0xCB};
    const Octets attendu = {0x23, 0x71, 0x56, 0xAB, 0xF9, 0xDE, 0xFE, 0xA0, 0xCB};
    for (Noyau noyau : noyauxDisponibles()) {
        SCOPED_TRACE(empaquetage::nom(noyau));
        // Seuls, puis en tête d'une longue rangée (où les noyaux vectoriels travaillent) suivie
        // de composantes extrêmes : 0xFFFF donne 0xFFF et 0x000F donne 0.
        for (int64_t largeur : {2, 2 + 2 * 100}) {
            Octets entree = paire;
            for (int64_t i = 2; i < largeur; ++i) entree.insert(entree.end(), {0xFF, 0xFF, 0x0F, 0x00, 0xFF, 0xFF});
            for (bool nt : {false, true}) {
                Octets sortie = emballer(noyau, nt, entree, largeur, 1, largeur * 36 / 8, 0);
                EXPECT_EQ(Octets(sortie.begin(), sortie.begin() + 9), attendu);
                if (largeur > 2) {
                    // Pixels 2 et 3 : FFF 000 FFF FFF 000 FFF.
                    const Octets suite = {0xFF, 0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xF0, 0xFF};
                    EXPECT_EQ(Octets(sortie.begin() + 9, sortie.begin() + 18), suite);
                }
            }
        }
    }
}

TEST(Empaquetage, BitsFaiblesSansEffet) {
    // Deux entrées qui ne diffèrent que par les 4 bits faibles de chaque composante.
    const int64_t largeur = 97, hauteur = 3, rangee = largeur * 36 / 8;
    Octets a = hasard(size_t(6 * largeur * hauteur), 7), b = a;
    for (size_t i = 0; i < b.size(); i += 2) b[i] ^= 0x0F;
    for (Noyau noyau : noyauxDisponibles())
        EXPECT_EQ(emballer(noyau, false, a, largeur, hauteur, rangee, 0), emballer(noyau, true, b, largeur, hauteur, rangee, 0))
            << empaquetage::nom(noyau);
}

// Largeurs paires (rangées jointives : un seul flux) et impaires (une composante seule en
// bout de rangée), rangées avec bourrage, destinations à tous les alignements.
struct Forme {
    int64_t largeur, hauteur, bourrage;
};

class Noyaux : public ::testing::TestWithParam<Forme> {};

TEST_P(Noyaux, IdentiquesALaReference) {
    const Forme f = GetParam();
    const int64_t rangee = f.largeur * 36 / 8 + f.bourrage;
    const Octets entree = hasard(size_t(6 * f.largeur * f.hauteur), unsigned(f.largeur * 131 + f.hauteur));
    const Octets attendu = reference(entree, f.largeur, f.hauteur, rangee);
    for (Noyau noyau : noyauxDisponibles())
        for (bool nt : {false, true})
            for (size_t decalage : {size_t(0), size_t(1), size_t(7), size_t(16), size_t(29)}) {
                SCOPED_TRACE(std::string(empaquetage::nom(noyau)) + (nt ? " non temporel" : "") + " décalage " +
                             std::to_string(decalage));
                ASSERT_EQ(emballer(noyau, nt, entree, f.largeur, f.hauteur, rangee, decalage), attendu);
            }
}

INSTANTIATE_TEST_SUITE_P(Formes, Noyaux,
                         ::testing::Values(Forme{1, 3, 0}, Forme{2, 1, 0}, Forme{3, 2, 0}, Forme{10, 5, 0},
                                           Forme{11, 5, 0}, Forme{21, 4, 0}, Forme{22, 4, 0}, Forme{31, 2, 0},
                                           Forme{32, 2, 0}, Forme{33, 3, 0}, Forme{43, 3, 0}, Forme{64, 2, 0},
                                           Forme{65, 2, 0}, Forme{127, 3, 0}, Forme{720, 2, 0}, Forme{1281, 2, 0},
                                           Forme{1920, 2, 0}, Forme{64, 3, 5}, Forme{33, 3, 3}, Forme{1920, 2, 128}));

TEST(Empaquetage, LargeursAuHasard) {
    std::mt19937 g(2026);
    for (int essai = 0; essai < 40; ++essai) {
        const int64_t largeur = 1 + int64_t(g() % 700), hauteur = 1 + int64_t(g() % 4);
        const int64_t rangee = largeur * 36 / 8 + (essai % 3 == 0 ? int64_t(g() % 40) : 0);
        const Octets entree = hasard(size_t(6 * largeur * hauteur), g());
        const Octets attendu = reference(entree, largeur, hauteur, rangee);
        const size_t decalage = g() % 32;
        for (Noyau noyau : noyauxDisponibles())
            ASSERT_EQ(emballer(noyau, essai % 2 == 0, entree, largeur, hauteur, rangee, decalage), attendu)
                << empaquetage::nom(noyau) << " largeur " << largeur << " rangée " << rangee << " décalage " << decalage;
    }
}

// Une image entière par le Copieur, partagée entre 1 à 5 fils ; hauteurs qui ne se
// partagent pas également ; chaque noyau.
struct Partage {
    int64_t largeur, hauteur;
    int parts;
};

class ImagesEntieres : public ::testing::TestWithParam<Partage> {};

TEST_P(ImagesEntieres, R12LPartagee) {
    const Partage p = GetParam();
    const int32_t rangee = int32_t(p.largeur * 36 / 8);
    const size_t octets = size_t(rangee) * size_t(p.hauteur);
    const Octets entree = hasard(size_t(6 * p.largeur * p.hauteur), unsigned(p.hauteur * 7 + p.parts));
    const Octets attendu = reference(entree, p.largeur, p.hauteur, rangee);
    for (Noyau noyau : noyauxDisponibles()) {
        Copieur copieur(bmdFormat12BitRGBLE, p.largeur, p.hauteur, rangee, octets, p.parts, noyau);
        EXPECT_EQ(copieur.noyau(), noyau);
        EXPECT_LE(copieur.parts(), p.parts);
        Octets sortie(octets + 8, temoin);
        for (int fois = 0; fois < 3; ++fois) {  // les mêmes ouvriers pour plusieurs images
            std::fill(sortie.begin(), sortie.end(), temoin);
            copieur.copier(sortie.data(), entree.data());
            ASSERT_EQ(Octets(sortie.begin(), sortie.begin() + long(octets)), attendu) << empaquetage::nom(noyau);
            for (size_t i = octets; i < sortie.size(); ++i) ASSERT_EQ(sortie[i], temoin);
        }
    }
}

TEST_P(ImagesEntieres, CopieSimplePartagee) {
    const Partage p = GetParam();
    for (uint32_t pixel : {uint32_t(bmdFormat10BitYUV), uint32_t(bmdFormat8BitYUV)}) {
        const int32_t rangee = pixel == bmdFormat10BitYUV ? int32_t((p.largeur + 47) / 48 * 128) : int32_t(p.largeur * 2);
        const size_t octets = size_t(rangee) * size_t(p.hauteur);
        const Octets entree = hasard(octets, unsigned(octets));
        Copieur copieur(pixel, p.largeur, p.hauteur, rangee, octets, p.parts);
        Octets sortie(octets + 8, temoin);
        copieur.copier(sortie.data(), entree.data());
        EXPECT_EQ(Octets(sortie.begin(), sortie.begin() + long(octets)), entree);
        for (size_t i = octets; i < sortie.size(); ++i) ASSERT_EQ(sortie[i], temoin);
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, ImagesEntieres,
                         ::testing::Values(Partage{64, 1, 1}, Partage{64, 1, 4}, Partage{33, 7, 2}, Partage{720, 13, 4},
                                           Partage{1281, 9, 3}, Partage{1920, 61, 2}, Partage{256, 1201, 2},
                                           Partage{130, 31, 5}));

// Deux fils copient en même temps avec le même Copieur (récepteur et FIXE) : l'un prend les
// ouvriers, l'autre travaille seul ; les deux images sont justes.
TEST(Copieur, CopiesSimultanees) {
    const int64_t largeur = 400, hauteur = 60;
    const int32_t rangee = int32_t(largeur * 36 / 8);
    const size_t octets = size_t(rangee) * hauteur;
    Copieur copieur(bmdFormat12BitRGBLE, largeur, hauteur, rangee, octets, 3);
    const Octets a = hasard(size_t(6 * largeur * hauteur), 1), b = hasard(size_t(6 * largeur * hauteur), 2);
    const Octets ra = reference(a, largeur, hauteur, rangee), rb = reference(b, largeur, hauteur, rangee);
    Octets sa(octets), sb(octets);
    bool justeA = true, justeB = true;
    std::thread autre([&] {
        for (int i = 0; i < 50; ++i) {
            copieur.copier(sb.data(), b.data());
            justeB = justeB && sb == rb;
        }
    });
    for (int i = 0; i < 50; ++i) {
        copieur.copier(sa.data(), a.data());
        justeA = justeA && sa == ra;
    }
    autre.join();
    EXPECT_TRUE(justeA);
    EXPECT_TRUE(justeB);
}

}  // namespace

namespace {

// Une image UHD avec le partage par défaut (plusieurs fils au-delà de 1200 rangées) : quand
// copier rend la main, chaque rangée est écrite, identique au même noyau sur un seul fil (les
// noyaux sont comparés à la référence plus haut ; ici c'est le partage qui est en cause).
TEST(Copieur, UhdPartageeParDefaut) {
    const int64_t largeur = 3840, hauteur = 2160;
    const int32_t rangee = int32_t(largeur * 36 / 8);
    const size_t octets = size_t(rangee) * hauteur;
    const Octets entree = hasard(size_t(6 * largeur * hauteur), 99);
    Octets attendu(octets);
    empaquetage::rangees(empaquetage::meilleur(), attendu.data(), entree.data(), largeur, rangee, 0, hauteur, false);
    Copieur copieur(bmdFormat12BitRGBLE, largeur, hauteur, rangee, octets);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GE(copieur.parts(), 2);
    }
    Octets sortie(octets, temoin);
    copieur.copier(sortie.data(), entree.data());
    EXPECT_TRUE(sortie == attendu);
}

}  // namespace

namespace {

// Une image reçue par tranches : les octets de l'entrée arrivent dans l'ordre, par morceaux
// de la taille que Tranches demande ; le résultat est celui de la référence, que le Copieur ait
// des ouvriers ou non, que la dernière tranche soit pleine ou non, et même quand une autre
// copie se sert des ouvriers au même moment. Une lecture qui échoue au milieu d'une tranche
// rend false après que toutes les tranches d'avant ont été écrites, et rien au-delà.
struct Decoupe {
    int64_t largeur, hauteur;
    int parts;
    size_t octetsVises;
};

void PrintTo(const Decoupe& d, std::ostream* os) { *os << d.largeur << "x" << d.hauteur << "_" << d.parts << "fils"; }

class ParTranches : public ::testing::TestWithParam<Decoupe> {};

TEST_P(ParTranches, CommeLaReference) {
    const Decoupe p = GetParam();
    const int32_t rangee = int32_t(p.largeur * 36 / 8);
    const size_t octets = size_t(rangee) * size_t(p.hauteur), entreeOctets = size_t(6 * p.largeur * p.hauteur);
    const Octets entree = hasard(entreeOctets, unsigned(p.hauteur + p.parts));
    const Octets attendu = reference(entree, p.largeur, p.hauteur, rangee);
    for (Noyau noyau : noyauxDisponibles()) {
        Copieur copieur(bmdFormat12BitRGBLE, p.largeur, p.hauteur, rangee, octets, p.parts, noyau);
        Tranches tranches(copieur, p.octetsVises);
        ASSERT_TRUE(tranches.pret());
        for (bool ouvriersPris : {false, true}) {
            Octets sortie(octets, temoin);
            size_t lus = 0;
            std::vector<size_t> demandes;
            auto lire = [&](unsigned char* t, size_t n) {
                demandes.push_back(n);
                std::memcpy(t, entree.data() + lus, n);
                lus += n;
                return true;
            };
            if (ouvriersPris) {
                // Une autre copie tient les ouvriers pendant toute l'image : tout se fait sur ce fil.
                Octets autre(octets);
                std::thread copie([&] { for (int i = 0; i < 3; ++i) copieur.copier(autre.data(), entree.data()); });
                ASSERT_TRUE(tranches.remplir(sortie.data(), lire));
                copie.join();
                EXPECT_TRUE(autre == attendu);
            } else {
                ASSERT_TRUE(tranches.remplir(sortie.data(), lire));
            }
            EXPECT_EQ(lus, entreeOctets);
            for (size_t n : demandes) EXPECT_EQ(n % size_t(6 * p.largeur), 0u) << "rangées entières";
            EXPECT_LE(demandes.front(), size_t(tranches.rangeesParTranche() * 6 * p.largeur));
            // Plusieurs tranches dès que l'image dépasse largement ce qui est visé.
            if (entreeOctets > 4 * size_t(p.parts) * std::max(p.octetsVises, size_t(6 * p.largeur))) {
                EXPECT_GT(demandes.size(), 1u);
            }
            EXPECT_TRUE(sortie == attendu) << empaquetage::nom(noyau) << (ouvriersPris ? " ouvriers pris" : "");
        }

        // Coupée au milieu de la troisième tranche (ou de la dernière) : les tranches entières
        // d'avant sont écrites, la suite n'est pas touchée.
        const int64_t parTranche = tranches.rangeesParTranche();
        const int64_t entieres = std::min<int64_t>(2, (p.hauteur - 1) / parTranche);
        Octets sortie(octets, temoin);
        int appels = 0;
        size_t lus = 0;
        const bool fini = tranches.remplir(sortie.data(), [&](unsigned char* t, size_t n) {
            if (appels++ == entieres) return false;
            std::memcpy(t, entree.data() + lus, n);
            lus += n;
            return true;
        });
        EXPECT_FALSE(fini);
        const size_t ecrits = size_t(entieres * parTranche) * size_t(rangee);
        EXPECT_TRUE(std::equal(sortie.begin(), sortie.begin() + long(ecrits), attendu.begin()));
        EXPECT_TRUE(std::all_of(sortie.begin() + long(ecrits), sortie.end(), [](unsigned char o) { return o == temoin; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Decoupes, ParTranches,
                         ::testing::Values(Decoupe{64, 4, 1, 1 << 18}, Decoupe{65, 9, 1, 800}, Decoupe{96, 1304, 2, 1 << 14},
                                           Decoupe{130, 301, 3, 4000}, Decoupe{1920, 33, 4, 1 << 18},
                                           Decoupe{33, 17, 2, 1}));

}  // namespace
