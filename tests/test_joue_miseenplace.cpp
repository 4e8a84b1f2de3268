// Mise en place et démontage de `joue`, par le vrai programme sur la carte virtuelle : les
// valeurs de `pret`, chaque échec avec son texte et son statut, et ce que la carte a vu.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace soutien;
using nlohmann::json;

struct CasPret {
    const char* nom;
    std::vector<std::string> options;
    long largeur, hauteur;
    int rangee;
    size_t octets, octetsEntree;
    bool port;
    long long duree, echelle;
    int voies, avance;
    const char* mode;
    const char* pixel;
    int notes = 0;  // lignes `note` avant `pret` : les valeurs que la mise en place ramène
};

void PrintTo(const CasPret& c, std::ostream* os) { *os << c.nom; }

class Pret : public testing::TestWithParam<CasPret> {};

TEST_P(Pret, ValeursEtCarte) {
    const auto& cas = GetParam();
    Installation inst(json{{"modes", nullptr}});
    std::vector<std::string> args{"joue"};
    args.insert(args.end(), cas.options.begin(), cas.options.end());
    const auto r = executer(args, inst.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;
    const auto evs = evenementsDe(r.sortie);
    auto utiles = sansEtat(evs);
    std::vector<std::string> attendusNoms(static_cast<size_t>(cas.notes), "note");
    attendusNoms.insert(attendusNoms.end(), {"pret", "fin"});
    ASSERT_EQ(noms(utiles), attendusNoms) << r.sortie;
    utiles.erase(utiles.begin(), utiles.begin() + cas.notes);
    const json& p = utiles[0];
    EXPECT_EQ(p.size(), 13u) << p.dump();
    EXPECT_EQ(p["largeur"], cas.largeur);
    EXPECT_EQ(p["hauteur"], cas.hauteur);
    EXPECT_EQ(p["rangee"], cas.rangee);
    EXPECT_EQ(p["octets"], cas.octets);
    EXPECT_EQ(p["octetsEntree"], cas.octetsEntree);
    EXPECT_EQ(p["port"].get<int>() != 0, cas.port);
    EXPECT_EQ(p["duree"], cas.duree);
    EXPECT_EQ(p["echelle"], cas.echelle);
    EXPECT_EQ(p["voies"], cas.voies);
    EXPECT_EQ(p["avance"], cas.avance);
    EXPECT_EQ(p["coul"], true);
    EXPECT_EQ(p["etiquette"], true);
    // L'ordre des clés est celui que le parent connaît.
    const std::string lignePret = r.sortie.substr(r.sortie.find("{\"ev\":\"pret\""));
    EXPECT_EQ(cles(lignePret.substr(0, lignePret.find('\n'))),
              (std::vector<std::string>{"ev", "largeur", "hauteur", "rangee", "octets", "octetsEntree", "port", "duree",
                                        "echelle", "voies", "avance", "coul", "etiquette"}));

    // La carte : sortie ouverte dans ce mode et ce format, son seulement s'il est demandé, tout
    // rendu au démontage.
    const auto journal = inst.journal();
    std::vector<std::string> vus;
    for (auto& j : journal)
        if (j["ev"] == "sortie" || j["ev"] == "son" || j["ev"] == "finSon" || j["ev"] == "finSortie")
            vus.push_back(j["ev"]);
    std::vector<std::string> attendus{"sortie"};
    if (cas.voies) attendus.push_back("son");
    if (cas.voies) attendus.push_back("finSon");
    attendus.push_back("finSortie");
    EXPECT_EQ(vus, attendus);
    const auto sortie = inst.journal("sortie");
    ASSERT_EQ(sortie.size(), 1u);
    EXPECT_EQ(sortie[0]["mode"], cas.mode);
    EXPECT_EQ(sortie[0]["pixel"], cas.pixel);
    if (cas.voies) {
        EXPECT_EQ(inst.journal("son").at(0)["voies"], cas.voies);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cas, Pret,
    testing::Values(
        CasPret{"defauts", {}, 1920, 1080, 5120, 5529600, 5529600, false, 1000, 25000, 2, 4, "Hp25", "v210"},
        CasPret{"v210_1280_voies5_avance1", {"--mode", "hp50", "--voies", "5", "--avance", "1"}, 1280, 720, 3456,
                2488320, 2488320, false, 1000, 50000, 2, 2, "hp50", "v210", 2},
        CasPret{"2vuy_pal_sans_son_avance40", {"--mode", "pal ", "--pixel", "2vuy", "--voies", "0", "--avance", "40"},
                720, 576, 1440, 829440, 829440, false, 1000, 25000, 0, 16, "pal ", "2vuy", 1},
        CasPret{"v210_720_voies16", {"--mode", "ntsc", "--voies", "16", "--avance", "3"}, 720, 486, 1920, 933120,
                933120, false, 1001, 30000, 16, 3, "ntsc", "v210"},
        CasPret{"r12l_force_la_porte", {"--pixel", "R12L"}, 1920, 1080, 8640, 9331200, 12441600, true, 1000, 25000, 2,
                4, "Hp25", "R12L"},
        CasPret{"tcp_demande_voies8", {"--entree", "tcp", "--mode", "hp60", "--voies", "8"}, 1280, 720, 3456, 2488320,
                2488320, true, 1000, 60000, 8, 4, "hp60", "v210"}));

// --- Échecs de la mise en place ---

struct CasEchec {
    const char* nom;
    json carte;   // clés de la carte
    json racine;  // clés du haut
    std::vector<std::string> options;
    int statut;
    std::string texte;
    std::vector<std::string> notes = {};  // le texte des notes qui précèdent l'erreur
};

void PrintTo(const CasEchec& c, std::ostream* os) { *os << c.nom; }

class Echec : public testing::TestWithParam<CasEchec> {};

TEST_P(Echec, TexteEtStatut) {
    const auto& cas = GetParam();
    json carte = cas.carte;
    carte["modes"] = nullptr;
    Installation inst(carte, cas.racine);
    std::vector<std::string> args{"joue"};
    args.insert(args.end(), cas.options.begin(), cas.options.end());
    const auto r = executer(args, inst.environnement());
    EXPECT_EQ(r.statut, cas.statut) << r.sortie;
    // Rien d'autre que l'erreur (et les notes de la ligne de commande) : ni pret, ni fin, ni
    // ligne d'état.
    std::string notes;
    for (const auto& n : cas.notes) notes += json({{"ev", "note"}, {"quoi", n}}).dump() + "\n";
    EXPECT_EQ(r.sortie, notes + "{\"ev\":\"erreur\",\"quoi\":" + json(cas.texte).dump() + "}\n");
    // Ce qui a été ouvert a été rendu.
    EXPECT_EQ(inst.journal("sortie").size(), inst.journal("finSortie").size());
}

INSTANTIATE_TEST_SUITE_P(
    Cas, Echec,
    testing::Values(
        CasEchec{"pilote_absent", json::object(), {{"pilote", false}}, {}, 3, "pilote Desktop Video absent"},
        CasEchec{"carte_1_sur_1", json::object(), json::object(), {"--carte", "1"}, 4, "carte introuvable"},
        CasEchec{"carte_moins_1", json::object(), json::object(), {"--carte", "-1"}, 4, "carte introuvable"},
        CasEchec{"sans_interface_de_sortie", {{"interface", false}}, json::object(), {}, 5,
                 "cette carte ne sait pas sortir d'image, ou le pilote est trop ancien"},
        CasEchec{"mode_inconnu", json::object(), json::object(), {"--mode", "Hq99"}, 6,
                 "format inconnu de la carte : Hq99"},
        CasEchec{"mode_sans_ce_pixel", json::object(), json::object(), {"--mode", "pal ", "--pixel", "R12L"}, 7,
                 "la carte ne sort pas pal  en R12L"},
        CasEchec{"pixel_inconnu", json::object(), json::object(), {"--pixel", "abcd"}, 7,
                 "la carte ne sort pas Hp25 en abcd"},
        CasEchec{"sortie_prise", {{"pannes", {{"sortiePrise", true}}}}, json::object(), {}, 8,
                 "la sortie est déjà prise (un autre logiciel ?)"},
        // La réserve fait avance + 4 images : une de moins ne suffit pas.
        CasEchec{"memoire_avance_4", {{"pannes", {{"memoire", 7}}}}, json::object(), {}, 9,
                 "mémoire de la carte insuffisante"},
        CasEchec{"memoire_avance_ramenee_a_2", {{"pannes", {{"memoire", 5}}}}, json::object(), {"--avance", "1"}, 9,
                 "mémoire de la carte insuffisante", {"option --avance : 1 ramené à 2 (de 2 à 16)"}},
        CasEchec{"memoire_avance_ramenee_a_16", {{"pannes", {{"memoire", 19}}}}, json::object(),
                 {"--avance", "40", "--mode", "pal "}, 9, "mémoire de la carte insuffisante",
                 {"option --avance : 40 ramené à 16 (de 2 à 16)"}}));

// Juste assez de mémoire pour la réserve : pas d'image fixe, et FIXE est refusé ensuite ; la
// lecture continue.
TEST(MiseEnPlace, ReserveSansImageFixe) {
    Installation inst(json{{"pannes", {{"memoire", 6}}}});
    Processus p({"joue", "--mode", "rapi", "--avance", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    p.ecrire(message("FIXE", 0, imageUnie(1024, 7)) + message("VIDE", 0));
    auto e = p.attendre("erreur");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["quoi"], "image fixe de mauvaise taille");
    EXPECT_TRUE(p.attendre("vide"));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_TRUE(inst.journal("fixe").empty());
}

// Une carte qui refuse le son : la note avant pret, pret avec 0 voie, et ni son ni fin de son.
TEST(MiseEnPlace, SonRefuse) {
    Installation inst(json{{"pannes", {{"son", true}}}});
    const auto r = executer({"joue", "--mode", "rapi", "--voies", "8"}, inst.environnement(), message("FIN ", 0));
    EXPECT_EQ(r.statut, 0);
    const auto utiles = sansEtat(evenementsDe(r.sortie));
    ASSERT_EQ(noms(utiles), (std::vector<std::string>{"note", "pret", "fin"})) << r.sortie;
    EXPECT_EQ(r.sortie.rfind("{\"ev\":\"note\",\"quoi\":\"son embarqué refusé par la carte\"}\n", 0), 0u);
    EXPECT_EQ(utiles[1]["voies"], 0);
    EXPECT_TRUE(inst.journal("son").empty());
    EXPECT_TRUE(inst.journal("finSon").empty());
    EXPECT_EQ(inst.journal("finSortie").size(), 1u);
}

}  // namespace
