// Le flux de commande mal formé : chaque message inutilisable est dit par une ligne `erreur`
// (ou ignoré quand c'est la règle), sa charge est consommée, et le message suivant est lu
// correctement. La fin de l'entrée au milieu d'un message finit proprement.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210

std::string couleur(uint32_t espace, size_t taille) {
    std::string s(taille, '\0');
    for (int i = 0; i < 4 && static_cast<size_t>(i) < taille; ++i) s[i] = static_cast<char>((espace >> (8 * i)) & 0xFF);
    return s;
}

// Un événement attendu : son nom, et pour une erreur son texte.
struct Attendu {
    std::string ev, quoi;
};

std::vector<Attendu> vus(Processus& p) {
    std::vector<Attendu> r;
    for (auto& e : sansEtat(p.evenements())) r.push_back({e["ev"], e.value("quoi", "")});
    return r;
}

std::string texte(const std::vector<Attendu>& v) {
    std::string s;
    for (auto& a : v) s += a.ev + (a.quoi.empty() ? "" : "(" + a.quoi + ")") + " ";
    return s;
}

struct CasFlux {
    const char* nom;
    std::string flux;
    std::vector<Attendu> attendus;  // entre pret et la sonde
    json pannes = json::object();
};
void PrintTo(const CasFlux& c, std::ostream* os) { *os << c.nom; }

class Flux : public testing::TestWithParam<CasFlux> {};

// Après le message essayé, une sonde : une image valable puis VIDE. Si le flux était décalé
// d'un seul octet, la sonde serait lue de travers et ses événements manqueraient.
TEST_P(Flux, ResteEnPhase) {
    const auto& cas = GetParam();
    json carte = json::object();
    if (!cas.pannes.empty()) carte["pannes"] = cas.pannes;
    Installation inst(carte);
    Processus p({"joue", "--mode", "rapi", "--voies", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(cas.flux + message("IMG ", 7, imageUnie(octets, 0x42)) + message("VIDE", 0) +
                         message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);
    std::vector<Attendu> attendus{{"pret", ""}};
    attendus.insert(attendus.end(), cas.attendus.begin(), cas.attendus.end());
    attendus.push_back({"vide", ""});
    attendus.push_back({"fin", ""});
    EXPECT_EQ(texte(vus(p)), texte(attendus));
    // La sonde est bien passée par la carte : son image, au temps 7 × 100.
    const auto images = inst.journal("image");
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.back()["temps"], 700);
}

const Attendu erreurTaille{"erreur", "image de mauvaise taille"};
const Attendu horsLigne{"erreur", "image refusée : numéro d'image hors de la ligne de temps"};

INSTANTIATE_TEST_SUITE_P(
    Cas, Flux,
    testing::Values(
        CasFlux{"img_un_octet_de_moins", message("IMG ", 0, imageUnie(octets - 1, 1)), {erreurTaille}},
        CasFlux{"img_un_octet_de_plus", message("IMG ", 0, imageUnie(octets + 1, 1)), {erreurTaille}},
        CasFlux{"img_vide", message("IMG ", 0), {erreurTaille}},
        CasFlux{"img_hors_ligne_de_temps", message("IMG ", INT64_MAX, imageUnie(octets, 1)), {horsLigne}},
        CasFlux{"img_tres_negative", message("IMG ", INT64_MIN / 50, imageUnie(octets, 1)), {horsLigne}},
        CasFlux{"img_refusee_par_la_carte",
                message("IMG ", 0, imageUnie(octets, 1)),
                {{"erreur", "image refusée par la carte"}},
                {{"refuse", {0}}}},
        CasFlux{"fixe_mauvaise_taille", message("FIXE", 0, imageUnie(octets - 24, 1)),
                {{"erreur", "image fixe de mauvaise taille"}}},
        CasFlux{"coul_111", message("COUL", 0, couleur(2020, 111)), {{"erreur", "couleur de mauvaise taille"}}},
        CasFlux{"coul_vide", message("COUL", 0), {{"erreur", "couleur de mauvaise taille"}}},
        CasFlux{"coul_200", message("COUL", 0, couleur(709, 200)), {{"couleur", ""}}},
        CasFlux{"inconnu_ABCD", message("ABCD", 0, "12345"), {{"erreur", "message inconnu : ABCD"}}},
        CasFlux{"inconnu_zeros", message(std::string(4, '\0').c_str(), 0, "xy") , {{"erreur", "message inconnu : "}}},
        CasFlux{"inconnu_fin_minuscule", message("fin ", 0, std::string(70000, 'z')),
                {{"erreur", "message inconnu : fin "}}},
        CasFlux{"part_charge_de_4", message("PART", 0, "abcd"), {}},
        CasFlux{"saut_et_rept_avec_charge", message("SAUT", 1, "abc") + message("REPT", 2, std::string(10, 'r')), {}},
        CasFlux{"vide_avec_charge", message("VIDE", 0, "1234567"), {{"vide", ""}}},
        CasFlux{"son_hors_ligne_de_temps", message("SON ", INT64_MAX, std::string(16, '\0')),
                {{"erreur", "son refusé : numéro d'image hors de la ligne de temps"}}},
        // Dix secondes de son stéréo sont acceptées ; une trame de plus est refusée. La carte
        // virtuelle n'en tient que deux secondes : le reste est perdu, et cela est dit.
        CasFlux{"son_trop_grand", message("SON ", 0, std::string(480001 * 8, '\0')),
                {{"erreur", "son refusé : bloc trop grand"}}},
        CasFlux{"son_dix_secondes", message("SON ", 0, std::string(480000 * 8, '\0')),
                {{"erreur", "son pris en partie par la carte : trames perdues 384000 sur 480000"}}}));

// L'entrée qui finit au milieu d'un message : ni blocage ni ligne en trop, `fin` et le statut 0.
struct CasCoupe {
    const char* nom;
    std::string flux;
    std::vector<Attendu> attendus;
};
void PrintTo(const CasCoupe& c, std::ostream* os) { *os << c.nom; }
class Coupe : public testing::TestWithParam<CasCoupe> {};

TEST_P(Coupe, FinitProprement) {
    const auto& cas = GetParam();
    Installation inst;
    Processus p({"joue", "--mode", "rapi"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    p.ecrire(cas.flux);
    EXPECT_EQ(p.terminer(), 0);
    std::vector<Attendu> attendus{{"pret", ""}};
    attendus.insert(attendus.end(), cas.attendus.begin(), cas.attendus.end());
    attendus.push_back({"fin", ""});
    EXPECT_EQ(texte(vus(p)), texte(attendus));
}

INSTANTIATE_TEST_SUITE_P(
    Cas, Coupe,
    testing::Values(
        CasCoupe{"entete_de_10_octets", message("VIDE", 0).substr(0, 10), {}},
        CasCoupe{"image_coupee", message("IMG ", 0, imageUnie(octets, 1)).substr(0, 500), {}},
        CasCoupe{"part_coupe", message("PART", 0, entier64(5)).substr(0, 20), {}},
        CasCoupe{"couleur_coupee", message("COUL", 0, couleur(2020, 112)).substr(0, 100), {}},
        CasCoupe{"couleur_enorme_coupee", entete("COUL", 0xFFFFFFFFu, 0) + couleur(2020, 112) + "reste", {}},
        CasCoupe{"son_coupe", message("SON ", 0, std::string(800, '\0')).substr(0, 400), {}},
        // VIDE s'achève même quand sa charge (ignorée) est coupée.
        CasCoupe{"vide_a_charge_coupee", entete("VIDE", 100, 0) + "abc", {{"vide", ""}}},
        CasCoupe{"image_de_4_gio_annoncee", entete("IMG ", 0xFFFFFFFFu, 0) + "peu", {erreurTaille}},
        // Après FIN rien n'est lu, pas même un message qui ferait une erreur.
        CasCoupe{"fin_puis_octets", message("FIN ", 0) + message("IMG ", 0, "x") + message("VIDE", 0), {}}));

}  // namespace
