// Les lignes limitées : la décision (première ligne tout de suite, puis une par période, les
// tues comptées et dites par la suivante), et ErreurLimitee jusqu'à la sortie, solde compris.
#include "joue/limite.hpp"
#include "sortie.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

TEST(Cadence, UneLigneParPeriodeEtLesTuesComptees) {
    struct Pas {
        std::chrono::milliseconds quand;
        bool passe;
        uint64_t tues;  // dites par la ligne quand elle passe
    };
    const Pas pas[] = {
        {0ms, true, 0},     {1ms, false, 0},    {500ms, false, 0}, {999ms, false, 0},
        {1000ms, true, 3},  {1001ms, false, 0}, {5000ms, true, 1},  // une longue pause : rien de tu entre-temps
        {6000ms, true, 0},
    };
    Cadence cadence(1s);
    const Cadence::Instant origine{};
    for (const Pas& p : pas) {
        uint64_t tues = 99;
        EXPECT_EQ(cadence.passer(origine + p.quand, &tues), p.passe) << p.quand.count() << " ms";
        if (p.passe) {
            EXPECT_EQ(tues, p.tues) << p.quand.count() << " ms";
        }
    }
    uint64_t tues = 0;
    EXPECT_FALSE(cadence.passer(origine + 6500ms, &tues));
    EXPECT_EQ(cadence.prendreTues(), 1u);
    EXPECT_EQ(cadence.prendreTues(), 0u);
}

TEST(ErreurLimitee, LesTuesSontDitesParLaSuivanteOuAuSolde) {
    EXPECT_EQ(avecTues("panne", 0), "panne");
    EXPECT_EQ(avecTues("panne", 2), "panne (et 2 de plus, tues depuis la ligne précédente)");

    testing::internal::CaptureStdout();
    {
        ErreurLimitee limite(1h);
        limite.dire("a");
        limite.dire("b");
        limite.dire("c");
        limite.solder();
        limite.solder();  // rien de plus à dire
        ErreurLimitee muette(1h);
        muette.dire("seule");
        muette.solder();
    }
    attendreSortie(std::chrono::seconds(10));  // `dire` ne fait que mettre la ligne en file
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"ev\":\"erreur\",\"quoi\":\"a\"}\n"
              "{\"ev\":\"erreur\",\"quoi\":\"c (et 1 de plus, tues depuis la ligne précédente)\"}\n"
              "{\"ev\":\"erreur\",\"quoi\":\"seule\"}\n");
}

}  // namespace
