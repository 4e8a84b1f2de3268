// Les départs lointains : une image qui attend une image libre attend aussi longtemps que la
// carte tient des images à venir, quel que soit le délai de PART ; le parent qui raccroche
// l'entrée coupe cette attente ; et les images qu'un arrêt a laissées à la carte ne comptent
// pas dans l'avance de la séance suivante.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210
constexpr int64_t duree = 100;   // modes rapides : duree 100

std::vector<std::string> erreurs(Processus& p) {
    std::vector<std::string> r;
    for (auto& e : p.evenements("erreur")) r.push_back(e["quoi"]);
    return r;
}

// Un départ dans 70 secondes (au-delà de toute borne fixe d'une minute) avec 100 images,
// douze fois la réserve : chaque image attend sa place et passe, la première à l'échéance.
// Dure environ 75 secondes.
TEST(DepartsLointains, SoixanteDixSecondesToutesLesImagesPassent) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--avance", "4"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    constexpr int images = 100;
    std::string flux = message("PART", 0, entier64(70'000'000));
    for (int n = 0; n < images; ++n) flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
    const int64_t envoi = maintenantNs();
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreRendues(p, images, 150s));
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);

    EXPECT_TRUE(erreurs(p).empty()) << p.sortieBrute();
    const auto journal = inst.journal("image");
    ASSERT_EQ(journal.size(), size_t(images));
    for (int n = 0; n < images; ++n) {
        EXPECT_EQ(journal[n]["temps"], n * duree);
        EXPECT_NE(journal[n]["resultat"], "videe") << n;
    }
    ASSERT_TRUE(journal[0]["antenne"].is_number());
    const double ecart = (journal[0]["antenne"].get<int64_t>() - envoi) / 1e9 - 70.0;
    EXPECT_LT(std::abs(ecart), 1.0) << "secondes d'écart à l'échéance";
}

// Pendant qu'une image attend un départ dans une minute, la séance finit quand même aussitôt,
// au lieu d'attendre l'échéance (les images remises rendues, vidées) :
//   - le parent ferme l'entrée : l'attente cesse, l'image est refusée, ce qui restait dans le
//     tuyau est lu sans plus attendre, puis vient la fin de l'entrée ;
//   - un signal de fin : la séance finit là, rien de plus n'est lu.
struct FinPendantLAttente {
    const char* nom;
    int signal;  // 0 : l'entrée fermée
    std::vector<std::string> evenements;
    int refusees;
};
void PrintTo(const FinPendantLAttente& c, std::ostream* os) { *os << c.nom; }

class DepartsLointainsFin : public ::testing::TestWithParam<FinPendantLAttente> {};

TEST_P(DepartsLointainsFin, CoupeLAttente) {
    const auto& c = GetParam();
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--avance", "4"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0, entier64(60'000'000));
    for (int n = 0; n < 10; ++n) flux += message("IMG ", n, imageUnie(octets, 3));
    ASSERT_TRUE(p.ecrire(flux + message("COUL", 0, std::string(112, '\0'))));
    ASSERT_TRUE(p.attendre("lecture"));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["envoyees"] == 8; }));
    const auto debut = std::chrono::steady_clock::now();
    if (c.signal) {
        ASSERT_EQ(::kill(p.pid(), c.signal), 0);
        ASSERT_TRUE(p.attendre("fin", 20s));
    } else {
        p.fermerEntree();
    }
    EXPECT_EQ(p.terminer(40s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 20s);
    EXPECT_EQ(noms(sansEtat(p.evenements())), c.evenements);
    EXPECT_EQ(erreurs(p), std::vector<std::string>(c.refusees, "image refusée : aucune image libre"));
    const auto journal = inst.journal("image");
    ASSERT_EQ(journal.size(), 8u);
    for (auto& i : journal) EXPECT_EQ(i["resultat"], "videe");
}

const FinPendantLAttente finsPendantLAttente[] = {
    {"EntreeFermee", 0, {"pret", "lecture", "erreur", "erreur", "couleur", "fin"}, 2},
    {"SIGTERM", SIGTERM, {"pret", "lecture", "fin"}, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, DepartsLointainsFin, ::testing::ValuesIn(finsPendantLAttente),
                         [](const auto& info) { return std::string(info.param.nom); });

// Une carte lente rend ses images 2,5 s après leur créneau, vidage compris : l'arrêt de la
// première séance (VIDE) n'attend que 2 s et lui laisse toute la réserve. Les images de la
// seconde séance attendent leur retour au lieu d'être refusées, et la carte ne part qu'avec
// `avance` images de la séance en file (avant, les huit images restées à la carte faisaient
// partir la seconde séance sans aucune des siennes, qui arrivaient ensuite en retard).
TEST(DepartsLointains, LesImagesLaisseesParUnArretNeComptentPasDansLAvance) {
    Installation inst(json{{"pannes", {{"lent", 2500}}}});
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--avance", "4"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    ASSERT_TRUE(p.ecrire(flux + message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    flux = message("PART", 100);
    for (int n = 100; n < 106; ++n) flux += message("IMG ", n, imageUnie(octets, 2));
    ASSERT_TRUE(p.ecrire(flux));
    auto seconde = [&] {
        std::vector<json> r;
        for (auto& i : inst.journal("image"))
            if (i["temps"] >= 100 * duree) r.push_back(i);
        return r;
    };
    const auto limite = std::chrono::steady_clock::now() + 30s;
    while (seconde().size() < 6 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);

    EXPECT_TRUE(erreurs(p).empty()) << p.sortieBrute();
    const auto images = seconde();
    ASSERT_EQ(images.size(), 6u);
    for (size_t k = 0; k < images.size(); ++k) {
        EXPECT_EQ(images[k]["temps"], (100 + int64_t(k)) * duree);
        EXPECT_NE(images[k]["resultat"], "videe") << k;
    }
    // La seconde séance part de son image 100, et seulement une fois ses quatre premières images
    // remises à la carte (le journal les note dans l'ordre).
    int remisesAvantDepart = -1, departs = 0;
    for (auto& l : inst.journal()) {
        if (l["ev"] == "depart" && ++departs == 2) {
            EXPECT_EQ(l["temps"], 100 * duree);
            remisesAvantDepart = 0;
            for (auto& m : inst.journal())
                if (m["ev"] == "planifiee" && m["temps"] >= 100 * duree && m["instant"] <= l["instant"]) ++remisesAvantDepart;
        }
    }
    EXPECT_EQ(departs, 2);
    EXPECT_GE(remisesAvantDepart, 4);
    EXPECT_EQ(p.evenements("lecture").size(), 2u);
}

}  // namespace
