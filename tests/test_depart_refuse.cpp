// Une carte qui refuse de partir ne retient pas le flux de commande : `lecture` vient quand
// même, précédée de l'erreur du départ refusé, et aucune image de la séance ne peut plus
// revenir avant l'arrêt. Une image qui attend alors une image libre est refusée dans la borne
// ordinaire, quelle que soit l'heure de la séance sur la ligne de temps (ici 100 s plus loin
// que l'horloge arrêtée de la carte) ; VIDE et FIN sont lus dans la foulée, et les images
// remises reviennent toutes, vidées.
#include "soutien/conservation.hpp"
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace soutien;
using nlohmann::json;

std::vector<std::string> resume(Processus& p) {
    std::vector<std::string> r;
    for (auto& e : sansEtat(p.evenements()))
        r.push_back(e["ev"] == "erreur" ? "erreur:" + e["quoi"].get<std::string>() : e["ev"].get<std::string>());
    return r;
}

// PART 2500 et neuf images en PAL (25 images par seconde) : la réserve (avance 4 + 4) prend les
// huit premières, la neuvième n'a pas de place. Tout est écrit d'un coup, FIN compris : la
// séance entière tient en quelques secondes, où l'horloge de la carte arrêtée (à 0) la
// faisait attendre l'image 2500, à 100 s.
TEST(DepartRefuse, LaSeanceNeRetientPasLeFlux) {
    Installation inst(json{{"modes", nullptr}, {"pannes", {{"depart", {0}}}}});
    Processus p({"joue", "--mode", "pal ", "--voies", "0", "--avance", "4"}, inst.environnement());
    const auto pret = p.attendre("pret");
    ASSERT_TRUE(pret);
    const size_t octets = (*pret)["octets"];
    std::string flux = message("PART", 2500);
    for (int n = 2500; n < 2509; ++n) flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
    flux += message("VIDE", 0) + message("FIN ", 0);
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.ecrire(flux));
    // 40 s : largement assez sur une machine chargée, bien moins que les 100 s de l'échéance.
    EXPECT_EQ(p.terminer(40s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 20s);

    EXPECT_EQ(resume(p), (std::vector<std::string>{"pret", "erreur:départ de la lecture refusé par la carte", "lecture",
                                                   "erreur:image refusée : aucune image libre", "vide", "fin"}));
    // Un seul départ refusé, sans nouvel essai : le suivant est celui de l'arrêt, qui fait
    // rendre les huit images remises.
    const auto departs = inst.journal("depart");
    ASSERT_EQ(departs.size(), 2u);
    EXPECT_NE(departs[0]["resultat"], 0);
    EXPECT_EQ(departs[0]["temps"], 2500 * 1000);
    EXPECT_EQ(departs[1]["resultat"], 0);
    const auto images = inst.journal("image");
    EXPECT_EQ(images.size(), 8u);
    for (auto& i : images) EXPECT_EQ(i["resultat"], "videe") << i.dump();
    Attendu attendu;
    for (int64_t n = 2500; n < 2508; ++n) attendu.tempsEnvoyes.push_back(n * 1000);
    attendu.compteurs = false;  // FIN suit VIDE sans attendre de ligne d'état
    const auto fautes = verifierConservation(p.lignes(), inst.journal(), attendu);
    EXPECT_TRUE(fautes.empty()) << testing::PrintToString(fautes);
}

}  // namespace
