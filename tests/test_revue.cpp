// Relecture : l'attente d'une image libre sur le flux de commande.
//
// Deux défauts qu'a eus cette attente bornée (l'attente d'une image libre de la boucle de
// commande), gardés ici pour qu'ils ne reviennent pas :
//
//   AttenteImageLibre.ImagesLointainesAttendentLeurRetour : la lecture tourne, mais toutes les
//     images de la réserve sont planifiées loin en avant (3 s). La carte les rendra ; l'image
//     suivante doit attendre ce retour, et non être refusée au bout de 2 s (« image refusée :
//     aucune image libre ») : l'attente compte l'instant où la carte rendra ses images, pas
//     seulement l'échéance du PART.
//
//   AttenteImageLibre.ReservePleineAvantPartPuisPart : la réserve est remplie avant tout PART
//     (images planifiées, lecture non lancée), puis PART arrive. L'image suivante ne trouve pas
//     d'image libre : l'attente lance la lecture (la carte tient assez d'images et le départ est
//     demandé), au lieu de refuser cette image et toutes les suivantes.
//
// Les deux essais ne regardent que ce que voit le parent (lignes d'événement) ; ils laissent
// des marges larges (l'attente qui doit aboutir dure environ 3 s).
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octetsV210 = 1024;  // 64 × 4 en v210 (mode "rapi" : 250 images par seconde)

std::string resumeErreurs(Processus& p) {
    std::string r;
    for (auto& e : p.evenements("erreur")) r += e.value("quoi", "") + "\n";
    return r;
}

// Attend une ligne d'état dont `envoyees` vaut au moins `voulu`, ou la première erreur ; rend le
// dernier `envoyees` vu.
int64_t attendreEnvoyees(Processus& p, int64_t voulu, std::chrono::seconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    int64_t vu = -1;
    while (std::chrono::steady_clock::now() < limite) {
        auto e = p.attendre("etat", 5s);
        if (!e) break;
        vu = (*e).value("envoyees", int64_t(-1));
        if (vu >= voulu || !p.evenements("erreur").empty()) break;
    }
    return vu;
}

// Lecture lancée à l'image 0, puis six images (toute la réserve : avance 2 + 4) numérotées à
// partir de 750, soit 3 s plus tard à 250 images par seconde. La septième image lointaine n'a
// de place qu'au retour de l'image 750 : elle doit l'attendre et passer, sans refus.
TEST(AttenteImageLibre, ImagesLointainesAttendentLeurRetour) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--avance", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0) + message("IMG ", 0, imageUnie(octetsV210, 1));
    for (int n = 750; n <= 756; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 2));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(p.attendre("lecture"));

    const int64_t envoyees = attendreEnvoyees(p, 8, 30s);
    p.ecrire(message("VIDE", 0) + message("FIN ", 0));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_TRUE(p.evenements("erreur").empty()) << resumeErreurs(p);
    EXPECT_EQ(envoyees, 8) << "les huit images devaient toutes être acceptées";
}

// Six images avant tout PART remplissent la réserve (avance 2) ; puis PART, puis d'autres
// images. La carte tient déjà deux images et plus : la lecture doit démarrer.
TEST(AttenteImageLibre, ReservePleineAvantPartPuisPart) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--avance", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux;
    for (int n = 0; n < 6; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 1));
    flux += message("PART", 0);
    for (int n = 6; n < 9; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 2));
    ASSERT_TRUE(p.ecrire(flux));

    const auto lecture = p.attendre("lecture", 10s);
    p.ecrire(message("VIDE", 0) + message("FIN ", 0));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_TRUE(lecture.has_value()) << "PART et une réserve pleine sur la carte : la lecture doit démarrer\n"
                                     << resumeErreurs(p);
}

}  // namespace
