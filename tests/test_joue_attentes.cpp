// Aucune attente sans borne : une image qui ne trouve pas d'image libre est refusée (dite, sa
// charge consommée, le flux en phase) au lieu de figer la boucle ; VIDE, FIN et la fin de
// l'entrée sont honorés même quand la carte ne rend plus rien ; et une séance au départ différé
// attend que la carte rende ses images au lieu de refuser.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210
const std::string aucuneLibre = "image refusée : aucune image libre";

std::vector<std::string> resume(Processus& p) {
    std::vector<std::string> r;
    for (auto& e : sansEtat(p.evenements())) r.push_back(e["ev"] == "erreur" ? "erreur:" + e["quoi"].get<std::string>() : e["ev"].get<std::string>());
    return r;
}

// Sans PART, la carte ne rend rien : au-delà de la réserve (avance + 4), les images sont
// refusées sur-le-champ ; VIDE rend la réserve, et la séance suivante joue normalement.
TEST(Attentes, PlusDImagesQueLaReserveSansPart) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--avance", "4"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux;
    for (int n = 0; n < 11; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    flux += message("VIDE", 0) + message("PART", 50);
    for (int n = 50; n < 54; ++n) flux += message("IMG ", n, imageUnie(octets, 2));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(p.attendre("lecture"));
    p.ecrire(message("FIN ", 0));
    EXPECT_EQ(p.terminer(), 0);
    const std::vector<std::string> attendu{"pret", "erreur:" + aucuneLibre, "erreur:" + aucuneLibre,
                                           "erreur:" + aucuneLibre, "vide", "lecture", "fin"};
    EXPECT_EQ(resume(p), attendu);
    // Les huit premières images ont été rendues vidées, les quatre de la seconde séance jouées.
    const auto images = inst.journal("image");
    ASSERT_EQ(images.size(), 12u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(images[i]["resultat"], "videe");
    for (size_t i = 8; i < 12; ++i) EXPECT_EQ(images[i]["temps"], 100 * (50 + int(i) - 8));
}

// Une carte figée accepte les images mais n'en rend aucune : la première image sans place
// attend un temps borné puis est refusée, les suivantes aussitôt ; VIDE puis FIN finissent.
TEST(Attentes, CarteFigee) {
    Installation inst(json{{"pannes", {{"gelee", true}}}});
    Processus p({"joue", "--mode", "rapi", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 12; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    flux += message("VIDE", 0) + message("FIN ", 0);
    ASSERT_TRUE(p.ecrire(flux));
    EXPECT_EQ(p.terminer(60s), 0);
    const std::vector<std::string> attendu{"pret",
                                           "lecture",
                                           "erreur:" + aucuneLibre,
                                           "erreur:" + aucuneLibre,
                                           "erreur:" + aucuneLibre,
                                           "erreur:" + aucuneLibre,
                                           "vide",
                                           "fin"};
    EXPECT_EQ(resume(p), attendu);
    EXPECT_EQ(p.evenements("etat").back()["envoyees"], 8);
}

// PART avec un délai d'une seconde et plus d'images que la réserve : la carte ne rend rien avant
// l'échéance, les images en trop l'attendent et passent toutes, sans refus.
TEST(Attentes, DepartDiffereAttendLesImagesRendues) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--avance", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0, entier64(1'000'000));
    for (int n = 0; n < 10; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    ASSERT_TRUE(p.ecrire(flux));
    const auto limite = std::chrono::steady_clock::now() + 30s;
    std::optional<json> e;
    do e = p.attendre("etat", 5s);
    while (e && (*e)["envoyees"] != 10 && std::chrono::steady_clock::now() < limite);
    p.ecrire(message("VIDE", 0));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_TRUE(p.evenements("erreur").empty()) << p.sortieBrute();
    EXPECT_EQ(inst.journal("image").size(), 10u);
}

}  // namespace
