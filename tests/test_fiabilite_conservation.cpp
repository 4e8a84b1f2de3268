// La vérification de conservation elle-même : sur une lecture bien tenue elle ne trouve rien,
// et chaque faute qu'elle doit voir (image perdue de vue, image revenue deux fois ou sans
// avoir été acceptée, ordre répété, compteur faux, carte non rendue ou qui tient encore une
// image, image revenue après la sortie, ligne illisible, fin absente ou répétée) la fait
// parler. Sans cela, les essais de bout en bout qui s'en servent pourraient
// passer sur une lecture qui perd des images.
#include "soutien/conservation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace soutien;
using nlohmann::json;

namespace {

// Dans la lecture type, l'image du temps n est la n-ième acceptée : ordre n.
json image(int64_t temps, const char* resultat, bool antenne = true, int64_t ordre = -1) {
    json j = {{"ev", "image"}, {"carte", 0},           {"instant", 1000 + temps}, {"temps", temps},
              {"duree", 1},    {"echelle", 250},       {"resultat", resultat}};
    j["antenne"] = antenne ? json(900 + temps) : json(nullptr);
    j["meta"] = nullptr;
    j["ordre"] = ordre < 0 ? temps : ordre;
    return j;
}

json planifiee(int64_t temps) {
    return {{"ev", "planifiee"}, {"carte", 0}, {"instant", 500 + temps}, {"temps", temps},
            {"duree", 1},        {"echelle", 250}, {"ordre", temps}};
}

json ev(const char* nom) { return {{"ev", nom}, {"carte", 0}, {"instant", 1}}; }

json finSortie(int64_t tenues = 0) {
    json j = ev("finSortie");
    j["tenues"] = tenues;
    return j;
}

// Une lecture bien tenue : quatre images acceptées, trois montrées (une en retard), une vidée.
struct Lecture {
    std::vector<std::string> sortie = {
        R"({"ev":"pret","largeur":48})",
        R"({"ev":"lecture","seance":1})",
        R"({"ev":"vide"})",
        R"({"ev":"etat","seance":1,"lecture":false,"image":-1,"lu":0,"tampon":0,"tamponSon":0,"envoyees":4,"affichees":3,"enRetard":1,"perdues":0,"position":-1})",
        R"({"ev":"fin"})",
    };
    std::vector<json> journal = {ev("sortie"),          ev("son"),
                                 planifiee(0),          planifiee(1),
                                 planifiee(2),          planifiee(3),
                                 ev("depart"),          image(0, "completee"),
                                 image(1, "retard"),    image(2, "completee"),
                                 ev("arret"),           image(3, "videe", false),
                                 ev("finSon"),          finSortie()};
    Attendu attendu{{0, 1, 2, 3}};

    // La ligne `ev` du journal portant cet ordre (ou la première `ev` sans ordre).
    std::vector<json>::iterator ligne(const char* quoi, int64_t ordre = -1) {
        for (auto it = journal.begin(); it != journal.end(); ++it)
            if ((*it)["ev"] == quoi && (ordre < 0 || (*it)["ordre"] == ordre)) return it;
        throw std::runtime_error(std::string("pas de ligne ") + quoi + " d'ordre " + std::to_string(ordre));
    }
};

TEST(Conservation, UneLectureBienTenueNeDonneAucuneFaute) {
    Lecture l;
    EXPECT_TRUE(verifierConservation(l.sortie, l.journal, l.attendu).empty());
}

struct Alteration {
    const char* nom;
    std::function<void(Lecture&)> alterer;
    const char* faute;  // un morceau du texte de la faute attendue
};

void PrintTo(const Alteration& a, std::ostream* os) { *os << a.nom; }

class FauteVue : public ::testing::TestWithParam<Alteration> {};

TEST_P(FauteVue, LaVerificationLaSignale) {
    Lecture l;
    GetParam().alterer(l);
    const auto fautes = verifierConservation(l.sortie, l.journal, l.attendu);
    std::string toutes;
    for (const auto& f : fautes) toutes += f + "\n";
    EXPECT_NE(toutes.find(GetParam().faute), std::string::npos) << "fautes trouvées :\n" << toutes;
}

INSTANTIATE_TEST_SUITE_P(
    Alterations, FauteVue,
    ::testing::Values(
        Alteration{"image_jamais_revenue", [](Lecture& l) { l.journal.erase(l.ligne("image", 3)); }, "envoyees"},
        Alteration{"image_revenue_deux_fois",
                   [](Lecture& l) { l.journal.insert(l.ligne("image", 1), image(0, "perdue", false)); },
                   "revenue 2 fois"},
        Alteration{"image_jamais_envoyee", [](Lecture& l) { l.attendu.tempsEnvoyes = {0, 1, 2, 9}; }, "temps 3"},
        Alteration{"compteur_affichees_faux", [](Lecture& l) { *l.ligne("image", 2) = image(2, "perdue", false); },
                   "affichees"},
        Alteration{"compteur_retard_faux", [](Lecture& l) { *l.ligne("image", 1) = image(1, "completee"); }, "enRetard"},
        // Image par image, par l'ordre. Sans les temps envoyés, le compte des lignes `image`
        // reste juste quand un ordre revient à la place d'un autre : seule la correspondance
        // des ordres le voit.
        Alteration{"achevement_manquant_par_ordre", [](Lecture& l) { l.journal.erase(l.ligne("image", 3)); },
                   "planifiée jamais revenue, ordre 3"},
        Alteration{"ordre_revenu_deux_fois",
                   [](Lecture& l) {
                       l.attendu.tempsEnvoyes.clear();
                       *l.ligne("image", 3) = image(2, "videe", false);
                   },
                   "ordre 2 (carte 0, sortie 1) revenue 2 fois"},
        Alteration{"image_sans_planifiee",
                   [](Lecture& l) {
                       l.attendu.tempsEnvoyes.clear();
                       (*l.ligne("image", 3))["ordre"] = 9;
                   },
                   "sans planifiee, ordre 9"},
        Alteration{"ordre_revenu_a_un_autre_temps",
                   [](Lecture& l) {
                       l.attendu.tempsEnvoyes.clear();
                       (*l.ligne("image", 3))["temps"] = 4;
                   },
                   "revenue au temps 4, planifiée au temps 3"},
        Alteration{"ordre_planifie_deux_fois", [](Lecture& l) { l.journal.insert(l.ligne("planifiee", 2), planifiee(1)); },
                   "ordre 1 (carte 0, sortie 1) planifiée 2 fois"},
        Alteration{"planifiee_manquante", [](Lecture& l) { l.journal.erase(l.ligne("planifiee", 3)); },
                   "planifiee contre envoyees"},
        Alteration{"image_sans_ordre", [](Lecture& l) { l.ligne("image", 0)->erase("ordre"); }, "image sans ordre"},
        Alteration{"carte_tient_une_reference", [](Lecture& l) { l.journal.back() = finSortie(1); }, "tenues"},
        Alteration{"fin_de_sortie_sans_tenues", [](Lecture& l) { l.journal.back().erase("tenues"); }, "tenues"},
        Alteration{"carte_tient_encore_des_images",
                   [](Lecture& l) {
                       auto& e = l.sortie[3];
                       e.replace(e.find("\"tampon\":0"), 10, "\"tampon\":2");
                   },
                   "tampon"},
        Alteration{"sortie_jamais_rendue", [](Lecture& l) { l.journal.pop_back(); }, "sortie de la carte"},
        Alteration{"son_jamais_rendu", [](Lecture& l) { l.journal.erase(l.ligne("finSon")); }, "son de la carte"},
        Alteration{"image_apres_la_sortie", [](Lecture& l) { l.journal.push_back(image(7, "videe", false)); },
                   "après la fin de la sortie"},
        Alteration{"image_montree_sans_antenne", [](Lecture& l) { *l.ligne("image", 0) = image(0, "completee", false); },
                   "sans instant d'antenne"},
        Alteration{"resultat_inconnu", [](Lecture& l) { (*l.ligne("image", 0))["resultat"] = "egaree"; },
                   "résultat inconnu"},
        Alteration{"ligne_illisible", [](Lecture& l) { l.sortie.insert(l.sortie.begin() + 1, "{\"ev\":\"erreur\",\"quoi\":\"\xff\"}"); },
                   "pas un événement JSON"},
        Alteration{"fin_absente", [](Lecture& l) { l.sortie.pop_back(); }, "fin écrit 0 fois"},
        Alteration{"fin_repetee", [](Lecture& l) { l.sortie.push_back(R"({"ev":"fin"})"); }, "fin écrit 2 fois"},
        Alteration{"aucune_ligne_etat", [](Lecture& l) { l.sortie.erase(l.sortie.begin() + 3); }, "aucune ligne etat"}),
    [](const ::testing::TestParamInfo<Alteration>& info) { return std::string(info.param.nom); });

// Entrée coupée, sans ligne définitive : les compteurs ne sont pas comparés, mais une ligne etat
// qui compte plus que le journal reste une faute.
TEST(Conservation, SansLigneDefinitiveUnCompteurEnTropResteUneFaute) {
    Lecture l;
    l.attendu.compteurs = false;
    l.sortie.erase(l.sortie.begin() + 3);
    EXPECT_TRUE(verifierConservation(l.sortie, l.journal, l.attendu).empty());
    l.sortie.insert(l.sortie.begin() + 1,
                    R"({"ev":"etat","seance":1,"lecture":true,"image":0,"lu":0,"tampon":0,"tamponSon":0,"envoyees":9,"affichees":1,"enRetard":0,"perdues":0,"position":0})");
    EXPECT_FALSE(verifierConservation(l.sortie, l.journal, l.attendu).empty());
}

}  // namespace
