// La tenue de compte du rappel de fin d'image : compteurs, retour des images dans l'ordre,
// enveloppes ramenées à leur image, réveil des attentes.
#include "joue/etat.hpp"

#include "soutien/fausse_image.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using soutien::FausseImage;

class RappelEssai : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> garde(E.verrou);
        E.libres.clear();
        E.origines.clear();
        E.enVol = 0;
    }
    void TearDown() override { SetUp(); }

    struct Compteurs {
        int64_t affichees, enRetard, perdues, videes;
    };
    static Compteurs lire() { return {E.affichees.load(), E.enRetard.load(), E.perdues.load(), E.videes.load()}; }

    Rappel rappel{1000};
};

struct CasResultat {
    BMDOutputFrameCompletionResult resultat;
    int64_t affichees, enRetard, perdues, videes;
};

void PrintTo(const CasResultat& c, std::ostream* os) { *os << "resultat " << c.resultat; }

class ResultatEssai : public RappelEssai, public testing::WithParamInterface<CasResultat> {};

TEST_P(ResultatEssai, CompteLeResultatEtRendLImage) {
    const auto cas = GetParam();
    FausseImage image;
    E.enVol = 1;
    const auto avant = lire();
    EXPECT_EQ(rappel.ScheduledFrameCompleted(&image, cas.resultat), S_OK);
    const auto apres = lire();
    EXPECT_EQ(apres.affichees - avant.affichees, cas.affichees);
    EXPECT_EQ(apres.enRetard - avant.enRetard, cas.enRetard);
    EXPECT_EQ(apres.perdues - avant.perdues, cas.perdues);
    EXPECT_EQ(apres.videes - avant.videes, cas.videes);
    std::lock_guard<std::mutex> garde(E.verrou);
    EXPECT_EQ(E.enVol, 0);
    ASSERT_EQ(E.libres.size(), 1u);
    EXPECT_EQ(E.libres.front(), &image);
}

INSTANTIATE_TEST_SUITE_P(Resultats, ResultatEssai,
                         testing::Values(CasResultat{bmdOutputFrameCompleted, 1, 0, 0, 0},
                                         CasResultat{bmdOutputFrameDisplayedLate, 1, 1, 0, 0},
                                         CasResultat{bmdOutputFrameDropped, 0, 0, 1, 0},
                                         CasResultat{bmdOutputFrameFlushed, 0, 0, 0, 1},
                                         CasResultat{7, 0, 0, 0, 1}));

// Une enveloppe qui revient rend l'image qu'elle enveloppe ; une image nue se rend elle-même.
// L'ordre de retour est celui des fins (premier rendu, premier repris), derrière les images
// déjà libres.
TEST_F(RappelEssai, EnveloppesRameneesEtOrdreDesRetours) {
    FausseImage dejaLibre, a, b, c, enveloppeDeB;
    E.libres.push_back(&dejaLibre);
    E.origines[&enveloppeDeB] = &b;
    E.enVol = 3;
    rappel.ScheduledFrameCompleted(&c, bmdOutputFrameCompleted);
    rappel.ScheduledFrameCompleted(&a, bmdOutputFrameFlushed);
    rappel.ScheduledFrameCompleted(&enveloppeDeB, bmdOutputFrameDropped);
    std::lock_guard<std::mutex> garde(E.verrou);
    EXPECT_EQ(E.enVol, 0);
    const std::deque<IDeckLinkMutableVideoFrame_v14_2_1*> attendu{&dejaLibre, &c, &a, &b};
    EXPECT_EQ(E.libres, attendu);
    EXPECT_EQ(E.origines.size(), 1u) << "le rappel ne retire pas l'enveloppe : elle resservira";
}

TEST_F(RappelEssai, InterfacesEtComptes) {
    void* sortie = &rappel;
    EXPECT_EQ(rappel.QueryInterface(CFUUIDGetUUIDBytes(IUnknownUUID), &sortie), E_NOINTERFACE);
    EXPECT_EQ(sortie, nullptr);
    EXPECT_EQ(rappel.QueryInterface(IID_IDeckLinkVideoOutputCallback_v14_2_1, nullptr), E_NOINTERFACE);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rappel.AddRef(), 1u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rappel.Release(), 1u);
    FausseImage image;
    E.enVol = 1;
    EXPECT_EQ(rappel.ScheduledFrameCompleted(&image, bmdOutputFrameCompleted), S_OK) << "toujours utilisable";
}

// La fin de la lecture réveille une attente sans qu'aucune image ne revienne : l'attente
// revérifie sa condition (ici devenue vraie sans notification de qui l'a changée).
TEST_F(RappelEssai, LaFinDeLectureReveilleLesAttentes) {
    bool fini = false;
    std::promise<void> enAttente;
    auto attente = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> garde(E.verrou);
        enAttente.set_value();
        E.reveil.wait(garde, [&] { return fini; });
    });
    enAttente.get_future().wait();
    {
        std::lock_guard<std::mutex> garde(E.verrou);  // l'attente est entrée dans wait()
        fini = true;
    }
    // Sans ce réveil l'attente dormirait jusqu'à une notification qui ne vient jamais.
    std::future_status etat = std::future_status::timeout;
    for (int i = 0; i < 100 && etat != std::future_status::ready; ++i) {
        EXPECT_EQ(rappel.ScheduledPlaybackHasStopped(), S_OK);
        etat = attente.wait_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(etat, std::future_status::ready);
    E.reveil.notify_all();  // un échec ne doit pas laisser le fil d'attente bloquer la fin de l'essai
    std::lock_guard<std::mutex> garde(E.verrou);
    EXPECT_TRUE(E.libres.empty());
}

}  // namespace
