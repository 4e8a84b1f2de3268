// La couleur de bout en bout : COUL et sa ligne `couleur`, puis ce que la carte lit des images
// (le `meta` du journal) : nue ou enveloppée, espace, EOTF, valeurs HDR selon leurs bits.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210

const char* nomsReels[12] = {"rougeX", "rougeY", "vertX", "vertY", "bleuX", "bleuY",
                             "blancX", "blancY", "maxi",  "mini",  "maxCll", "maxFall"};
const double reelsHdr[12] = {0.708, 0.292, 0.17, 0.797, 0.131, 0.046, 0.3127, 0.329, 1000, 0.005, 1200, 400};

std::string coul(uint32_t espace, uint32_t eotf, uint32_t drapeaux, double maxi = 1000) {
    std::string s;
    for (uint32_t v : {espace, eotf, drapeaux, 0u})
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    for (int k = 0; k < 12; ++k) {
        const auto v = std::bit_cast<uint64_t>(k == 8 ? maxi : reelsHdr[k]);
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return message("COUL", 0, s);
}

struct CasCouleur {
    const char* nom;
    uint32_t espace, eotf, drapeaux;
    double maxi;
    json evenement;  // la ligne couleur attendue
    json meta;       // null : l'image part nue ; sinon espace et eotf lus par la carte
    int valeurs;     // 0 aucune, 1 les dix de l'écran de matriçage, 2 maxCll et maxFall, 3 toutes
};
void PrintTo(const CasCouleur& c, std::ostream* os) { *os << c.nom; }

json ev(uint32_t espace, uint32_t eotf, json maxi, bool annonce) {
    return {{"ev", "couleur"}, {"espace", espace}, {"eotf", eotf}, {"maxi", maxi}, {"annonce", annonce}};
}

class Couleurs : public testing::TestWithParam<CasCouleur> {};

// COUL puis FIXE : la ligne couleur, puis ce que la carte lit de l'image fixe.
TEST_P(Couleurs, LigneEtMeta) {
    const auto& cas = GetParam();
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(coul(cas.espace, cas.eotf, cas.drapeaux, cas.maxi) + message("FIXE", 0, imageUnie(octets, 1))));
    ASSERT_TRUE(p.attendre("fixe"));
    EXPECT_EQ(p.terminer(), 0);
    // Toutes les lignes restent du JSON valable, quelles que soient les valeurs.
    for (auto& l : p.lignes()) EXPECT_FALSE(json::parse(l, nullptr, false).is_discarded()) << l;
    const auto lignes = p.evenements("couleur");
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0], cas.evenement);

    const auto fixe = inst.journal("fixe");
    ASSERT_EQ(fixe.size(), 1u);
    const json& meta = fixe[0]["meta"];
    if (cas.meta.is_null()) {
        EXPECT_TRUE(meta.is_null()) << meta.dump();
        return;
    }
    ASSERT_TRUE(meta.is_object()) << fixe[0].dump();
    EXPECT_EQ(meta["espace"], cas.meta["espace"]);
    EXPECT_EQ(meta["eotf"], cas.meta["eotf"]);
    EXPECT_TRUE(meta["drapeaux"].get<uint32_t>() & 2u) << "bmdFrameContainsHDRMetadata";
    for (int k = 0; k < 12; ++k) {
        const bool valide = (cas.valeurs & (k < 10 ? 1 : 2)) != 0;
        const double attendu = k == 8 ? cas.maxi : reelsHdr[k];
        if (!std::isfinite(attendu)) continue;  // le journal n'a pas d'écriture pour lui
        ASSERT_EQ(meta.contains(nomsReels[k]), valide) << nomsReels[k] << " " << meta.dump();
        if (valide) {
            EXPECT_DOUBLE_EQ(meta[nomsReels[k]].get<double>(), attendu) << nomsReels[k];
        }
    }
}

const double infini = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cas, Couleurs,
    testing::Values(
        CasCouleur{"hdr10", 2020, 2, 3, 1000, ev(2020, 2, 1000, true), {{"espace", "2020"}, {"eotf", 2}}, 3},
        CasCouleur{"sans_drapeaux", 2020, 2, 0, 1000, ev(2020, 2, 0, true), {{"espace", "2020"}, {"eotf", 2}}, 0},
        CasCouleur{"seulement_cll", 2020, 2, 2, 1000, ev(2020, 2, 0, true), {{"espace", "2020"}, {"eotf", 2}}, 2},
        CasCouleur{"bt601", 601, 0, 0, 1000, ev(601, 0, 0, true), {{"espace", "r601"}, {"eotf", 0}}, 0},
        CasCouleur{"hlg_709", 709, 3, 1, 1000, ev(709, 3, 1000, true), {{"espace", "r709"}, {"eotf", 3}}, 1},
        CasCouleur{"inconnus_ramenes", 1234, 9, 3, 1000, ev(709, 0, 1000, false), nullptr, 0},
        CasCouleur{"defaut_avec_valeurs", 709, 0, 1, 4000, ev(709, 0, 4000, false), nullptr, 0},
        CasCouleur{"maxi_infini", 2020, 2, 1, infini, ev(2020, 2, nullptr, true), {{"espace", "2020"}, {"eotf", 2}},
                   1}));

// Images planifiées : une image remise avant COUL reste nue même si elle passe après ; celles
// remises ensuite portent la description, encore après un nouveau PART ; revenu au défaut, les
// mêmes images de la carte repartent nues.
TEST(CouleurPlanifiee, ChaqueRemisePrendLaDescriptionDuMoment) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--avance", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    auto img = [](int n) { return message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n))); };
    // Un départ différé de 200 ms : toutes les images sont sur la carte avant leur heure.
    const std::string part = entier64(200'000);
    // Chaque séance est vidée seulement quand la carte a rendu ses images : la carte ne lit les
    // métadonnées que des images qui passent à l'antenne.
    ASSERT_TRUE(p.ecrire(img(0) + img(1) + coul(2020, 2, 3) + message("PART", 0, part) + img(2) + img(3)));
    ASSERT_TRUE(attendreRendues(p, 4));
    ASSERT_TRUE(p.ecrire(message("VIDE", 0) + message("PART", 10, part) + img(10) + img(11)));
    ASSERT_TRUE(attendreRendues(p, 6));
    ASSERT_TRUE(p.ecrire(message("VIDE", 0) + coul(709, 0, 0) + message("PART", 20, part)));
    std::string suite;
    for (int n = 20; n < 28; ++n) suite += img(n);  // toute la réserve, donc les images déjà enveloppées
    ASSERT_TRUE(p.ecrire(suite));
    ASSERT_TRUE(attendreRendues(p, 14));
    ASSERT_TRUE(p.ecrire(message("VIDE", 0)));
    EXPECT_EQ(p.terminer(), 0);
    int nues = 0, enveloppees = 0;
    const auto images = inst.journal("image");
    EXPECT_EQ(images.size(), 14u);
    for (auto& i : images) {
        if (i["antenne"].is_null()) continue;  // jamais à l'antenne (perdue sur une machine chargée) : rien de lu
        const int64_t n = i["temps"].get<int64_t>() / 100;
        if (n < 2 || n >= 20) {
            EXPECT_TRUE(i["meta"].is_null()) << i.dump();
            ++nues;
        } else {
            ASSERT_TRUE(i["meta"].is_object()) << i.dump();
            EXPECT_EQ(i["meta"]["espace"], "2020");
            EXPECT_EQ(i["meta"]["maxi"], 1000);
            ++enveloppees;
        }
    }
    EXPECT_GE(nues, 8);
    EXPECT_GE(enveloppees, 3);
}

}  // namespace
