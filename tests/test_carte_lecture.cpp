// La lecture programmée de la carte virtuelle : créneaux sur l'horloge monotone, résultats
// des achèvements, ordre, comptes de références, arrêt, temps du flux, son.
//
// Le mode d'essai passe une image toutes les 50 ms ; l'essai qui veut chaque image à l'heure
// prend un mode à 4 images par seconde (250 ms), qu'un fil de la carte retardé par une
// machine chargée ne manque pas. Les résultats attendus ne dépendent pas de la charge de la
// machine : les images sont mises en file avant le départ, ou assez en avance, et les
// instants d'antenne du journal sont les échéances elles-mêmes.
#include "soutien/carte.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using nlohmann::json;
using namespace soutien::carte;
using namespace std::chrono_literals;


// Nanoseconds of the monotonic clock. The tests read it just before and just after a call, so the
// unknown instant at which the card acts is bracketed by two known ones.
int64_t maintenantNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each test calls ouvrir itself, because the faults, the number of images and the frame rate vary.
// An image is known by its index in `images`, and indexDe turns the pointers handed to the
// callback back into that index.
class CarteLecture : public ::testing::Test {
protected:
    // `echelle` : images par seconde du mode d'essai (20 par défaut), l'échelle des images.
    void ouvrir(const json& pannes = json::object(), int nombre = 6, int64_t echelle = 20) {
        journal = dossier.chemin("journal.jsonl");
        echelle_ = echelle;
        json c = {{"modes", {modeEssai("essa", 1, echelle)}}};
        // The key is added only when faults are given, so an ordinary test installs a
        // configuration without it.
        if (!pannes.empty()) c["pannes"] = pannes;
        installer(dossier, {{"journal", journal.string()}, {"cartes", {c}}});
        appareil = carte();
        s = sortie(appareil.get());
        // A failed ASSERT in here leaves only this helper, not the test. That is why the callers
        // wrap ouvrir in ASSERT_NO_FATAL_FAILURE: otherwise they would go on with a null output.
        ASSERT_TRUE(s);
        ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
        ASSERT_EQ(s->SetScheduledFrameCompletionCallback(&rappel), S_OK);
        for (int i = 0; i < nombre; ++i) {
            Ref<IDeckLinkMutableVideoFrame_v14_2_1> im;
            ASSERT_EQ(s->CreateVideoFrame(largeurEssai, hauteurEssai, rangeeEssai, bmdFormat10BitYUV, 0, im.adresse()),
                      S_OK);
            images.push_back(std::move(im));
        }
    }
    // `s` is null when a test has given up its output itself, and then there is nothing to switch
    // off. Otherwise the callback goes first, so the completions flushed by the extinction no
    // longer reach `rappel` or the test locals its `pendant` may have captured.
    void TearDown() override {
        if (s) {
            s->SetScheduledFrameCompletionCallback(nullptr);
            s->DisableVideoOutput();
        }
        // Images, then output, then card: the references are dropped in the reverse order of their
        // acquisition.
        images.clear();
        s.reset();
        appareil.reset();
    }
    // The time `n` counts periods of the opened mode and the duration is one period. At 20 images
    // per second, n = 3 means 150 ms of stream time; at 4, it means 750 ms.
    HRESULT planifier(int i, int64_t n) { return s->ScheduleVideoFrame(images[i].get(), n, 1, echelle_); }
    // Compares addresses, so it works only while `images` still holds the images. An image created
    // elsewhere gives -1.
    int indexDe(IDeckLinkVideoFrame_v14_2_1* image) {
        for (size_t i = 0; i < images.size(); ++i)
            if (images[i].get() == image) return (int) i;
        return -1;
    }
    // The odd starting value shows up a call that returns S_OK without writing its result: it
    // would otherwise pass for an empty queue.
    uint32_t tampon() {
        uint32_t n = 12345;
        EXPECT_EQ(s->GetBufferedVideoFrameCount(&n), S_OK);
        return n;
    }
    // Reads the journal again at each call, which lets a test poll it until an event appears. The
    // lines keep the order of the journal.
    std::vector<json> lignes(const std::string& ev) {
        std::vector<json> r;
        for (auto& l : soutien::lireJournal(journal))
            if (l["ev"] == ev) r.push_back(l);
        return r;
    }
    // Les achèvements reçus, en (index d'image, résultat).
    std::vector<std::pair<int, BMDOutputFrameCompletionResult>> recus() {
        // Keeps the order of reception, since most comparisons bear on the order as much as on the
        // results.
        std::vector<std::pair<int, BMDOutputFrameCompletionResult>> r;
        for (auto& a : rappel.achevements()) r.push_back({indexDe(a.image), a.resultat});
        return r;
    }

    soutien::Dossier dossier;
    RappelCompteur rappel;  // déclaré avant la sortie : il lui survit
    std::filesystem::path journal;
    Ref<IDeckLink> appareil;
    Ref<IDeckLinkOutput_v14_2_1> s;
    std::vector<Ref<IDeckLinkMutableVideoFrame_v14_2_1>> images;
    int64_t echelle_ = 20;
};

TEST_F(CarteLecture, SuiteDImagesALHeureDansLOrdreSurLeFilDuPiloteReferencesRendues) {
    // At 4 images per second the period is 1,000,000,000 / 4 = 250,000,000 ns. ouvrir receives the
    // same rate, so planifier counts in these periods too.
    constexpr int64_t echelle = 4, periodeNs = 1'000'000'000 / echelle;
    ASSERT_NO_FATAL_FAILURE(ouvrir(json::object(), 6, echelle));
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(planifier(i, 100 + i), S_OK);
        // One reference belongs to `images`, the other to the queue of the card.
        EXPECT_EQ(compte(images[i].get()), 2u) << "la carte tient une référence sur chaque image en file";
    }
    EXPECT_EQ(tampon(), 6u);
    bool enMarche = true;
    ASSERT_EQ(s->IsScheduledPlaybackRunning(&enMarche), S_OK);
    EXPECT_FALSE(enMarche);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(rappel.achevements().empty()) << "à l'arrêt, les images attendent le départ";

    // The departure time 100 is that of image 0, so the first slot already has its image and none
    // of the six is late.
    ASSERT_EQ(s->StartScheduledPlayback(100, echelle, 1.0), S_OK);
    ASSERT_EQ(s->IsScheduledPlaybackRunning(&enMarche), S_OK);
    EXPECT_TRUE(enMarche);
    ASSERT_TRUE(rappel.attendre(6));
    const auto a = rappel.achevements();
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(indexDe(a[i].image), (int) i);
        EXPECT_EQ(a[i].resultat, bmdOutputFrameCompleted);
        EXPECT_NE(a[i].fil, std::this_thread::get_id());
        EXPECT_EQ(a[i].fil, a[0].fil) << "un seul fil de livraison";
    }
    EXPECT_EQ(tampon(), 0u);

    // Échéances absolues : chaque image passe exactement une période après la précédente.
    const auto imagesJournal = lignes("image");
    ASSERT_EQ(imagesJournal.size(), 6u);
    // The instant of the first image serves as origin. It may fall after the departure, but by
    // less than one period, as the two bounds below require.
    const int64_t premiere = imagesJournal[0]["antenne"].get<int64_t>();
    const int64_t depart = lignes("depart").at(0)["instant"].get<int64_t>();
    EXPECT_GE(premiere, depart);
    EXPECT_LT(premiere, depart + periodeNs);
    for (size_t i = 0; i < imagesJournal.size(); ++i) {
        EXPECT_EQ(imagesJournal[i]["temps"], 100 + (int) i);
        EXPECT_EQ(imagesJournal[i]["resultat"], "completee");
        // The equality is exact, without tolerance: image 3 must be at 3 x 250,000,000 =
        // 750,000,000 ns from the first. An error that built up from slot to slot would show here.
        EXPECT_EQ(imagesJournal[i]["antenne"].get<int64_t>() - premiere, (int64_t) i * periodeNs);
        // `instant` is when the line was recorded, so it has only a lower bound: image 0 cannot
        // complete before 250 ms after it went on air, but a loaded machine may deliver it later.
        EXPECT_GE(imagesJournal[i]["instant"].get<int64_t>(), premiere + (int64_t) (i + 1) * periodeNs)
            << "une image s'achève à la fin de son créneau";
    }

    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    // The queue was already empty, so the stop adds its signal and no further completion.
    EXPECT_EQ(rappel.achevements().size(), 6u);
    EXPECT_EQ(rappel.arrets(), 1);
    // Le signal d'arrêt vient après que chaque image achevée a été rendue.
    for (auto& im : images) EXPECT_EQ(compte(im.get()), 1u);
}

// Images mises en file à l'arrêt, puis départ à S : le premier créneau trouve déjà des
// images passées. Résultats et ordre des achèvements sont entièrement déterminés.
TEST_F(CarteLecture, ImagesPasseesEnRetardOuPerdues) {
    // One scenario: the departure time with its scale, the images in the order they are confided,
    // and the completions expected in the order they must arrive. The indices in `attendus` are
    // ranks in `images`, not times.
    struct Cas {
        const char* quoi;
        int64_t depart, echelleDepart;
        std::vector<std::pair<int64_t, int64_t>> images;  // (temps, échelle), durée d'une période
        std::vector<std::pair<int, BMDOutputFrameCompletionResult>> attendus;
    };
    // In the second case, times 1, 0, 2 are confided in that order and the departure is at 10: the
    // losses come by display time, hence index 1 before index 0, and index 2 passes late. In the
    // last case, 5/10, 20/40 are both 0.5 s, and 22/40 and 24/40 follow by 50 ms each.
    const Cas cas[] = {
        {"passées et une due : la due passe, les autres sont perdues",
         10, 20, {{0, 20}, {1, 20}, {2, 20}, {10, 20}, {11, 20}},
         {{0, bmdOutputFrameDropped}, {1, bmdOutputFrameDropped}, {2, bmdOutputFrameDropped},
          {3, bmdOutputFrameCompleted}, {4, bmdOutputFrameCompleted}}},
        {"passées seules : la dernière passe en retard", 10, 20, {{1, 20}, {0, 20}, {2, 20}},
         {{1, bmdOutputFrameDropped}, {0, bmdOutputFrameDropped}, {2, bmdOutputFrameDisplayedLate}}},
        {"en retard puis un trou : l'image reste à l'antenne jusqu'à la suivante", 10, 20, {{2, 20}, {13, 20}},
         {{0, bmdOutputFrameDisplayedLate}, {1, bmdOutputFrameCompleted}}},
        {"deux images au même temps : la dernière confiée passe", 0, 20, {{0, 20}, {0, 20}, {1, 20}},
         {{0, bmdOutputFrameDropped}, {1, bmdOutputFrameCompleted}, {2, bmdOutputFrameCompleted}}},
        {"autres échelles de temps", 5, 10, {{20, 40}, {22, 40}, {24, 40}},
         {{0, bmdOutputFrameCompleted}, {1, bmdOutputFrameCompleted}, {2, bmdOutputFrameCompleted}}},
    };
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    for (const Cas& k : cas) {
        SCOPED_TRACE(k.quoi);
        // A fresh counter for each case: the completions and the stop signal of the previous one
        // must not satisfy the waits below.
        RappelCompteur local;
        ASSERT_EQ(s->SetScheduledFrameCompletionCallback(&local), S_OK);
        // The duration is the scale divided by 20, that is one 50 ms period in whatever scale the
        // case uses: 1 at scale 20, 2 at scale 40. The images can serve again from one case to the
        // next because each case ends with an empty queue.
        for (size_t i = 0; i < k.images.size(); ++i)
            ASSERT_EQ(s->ScheduleVideoFrame(images[i].get(), k.images[i].first, k.images[i].second / 20,
                                            k.images[i].second),
                      S_OK);
        ASSERT_EQ(s->StartScheduledPlayback(k.depart, k.echelleDepart, 1.0), S_OK);
        ASSERT_TRUE(local.attendre(k.attendus.size()));
        std::vector<std::pair<int, BMDOutputFrameCompletionResult>> r;
        for (auto& a : local.achevements()) r.push_back({indexDe(a.image), a.resultat});
        EXPECT_EQ(r, k.attendus);
        ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
        ASSERT_TRUE(local.attendreArret());
        EXPECT_EQ(local.achevements().size(), k.attendus.size());
        EXPECT_EQ(tampon(), 0u);
        ASSERT_EQ(s->SetScheduledFrameCompletionCallback(nullptr), S_OK);  // avant que `local` ne parte
    }
    // Le journal : une image perdue n'a jamais été à l'antenne.
    for (auto& l : lignes("image")) {
        // The equality holds both ways: a lost image has no on-air instant, and an image shown on
        // time or late must have one.
        EXPECT_EQ(l["antenne"].is_null(), l["resultat"] == "perdue") << l;
    }
}

TEST_F(CarteLecture, ImageConfieeApresSonCreneauPendantLaLecture) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    BMDTimeValue t = 0;
    // Waits on the stream time itself rather than for a fixed delay. At t = 3, at least 150 ms
    // have passed since the departure, while slot 1 ended at 100 ms, so image 0 is surely late
    // when it is confided.
    do {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(s->GetScheduledStreamTime(20, &t, nullptr), S_OK);
    } while (t < 3);
    ASSERT_EQ(planifier(0, 1), S_OK);  // son créneau est passé, rien d'autre n'est dû
    ASSERT_TRUE(rappel.attendre(1));
    EXPECT_EQ(rappel.achevements()[0].resultat, bmdOutputFrameDisplayedLate);
}

TEST_F(CarteLecture, ArretVideLesImagesEnOrdreDAffichagePuisSignaleLArret) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    ASSERT_EQ(planifier(0, 0), S_OK);
    ASSERT_EQ(planifier(1, 1), S_OK);
    // Confiées dans le désordre, loin devant.
    ASSERT_EQ(planifier(2, 40), S_OK);
    // Times 38, 39 and 40 lie about two seconds after the departure, far beyond the stop requested
    // after the first completion. These three images therefore cannot reach the air.
    ASSERT_EQ(planifier(3, 38), S_OK);
    ASSERT_EQ(planifier(4, 39), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    // The first completion comes at the end of slot 0. Stopping only then makes the result of
    // image 0 certain and puts image 1 in its slot.
    ASSERT_TRUE(rappel.attendre(1));
    BMDTimeValue arretA = -1;
    // The time of the stop is asked for in scale 1000, while the mode counts in twentieths of a
    // second; the two are compared further down.
    ASSERT_EQ(s->StopScheduledPlayback(0, &arretA, 1000), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    const auto r = recus();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(rappel.avantArret(), 5u) << "l'arrêt est signalé après tous les achèvements";
    EXPECT_EQ(r[0], std::make_pair(0, (BMDOutputFrameCompletionResult) bmdOutputFrameCompleted));
    // L'image 1 est à l'antenne quand l'arrêt vient (vidée), ou s'est achevée juste avant
    // sur une machine très chargée.
    EXPECT_EQ(r[1].first, 1);
    EXPECT_TRUE(r[1].second == bmdOutputFrameFlushed || r[1].second == bmdOutputFrameCompleted) << r[1].second;
    // From the third completion on, nothing depends on the moment of the stop, so the rest is
    // compared whole: index 3 (time 38), index 4 (time 39), index 2 (time 40).
    const std::vector<std::pair<int, BMDOutputFrameCompletionResult>> fin(r.begin() + 2, r.end());
    EXPECT_EQ(fin, (std::vector<std::pair<int, BMDOutputFrameCompletionResult>>{
                       {3, bmdOutputFrameFlushed}, {4, bmdOutputFrameFlushed}, {2, bmdOutputFrameFlushed}}))
        << "vidées dans l'ordre d'affichage, non dans celui où elles ont été confiées";
    EXPECT_EQ(tampon(), 0u);
    for (auto& im : images) EXPECT_EQ(compte(im.get()), 1u);
    bool enMarche = true;
    s->IsScheduledPlaybackRunning(&enMarche);
    EXPECT_FALSE(enMarche);
    // Le temps d'arrêt donné, et celui du journal (dans l'échelle du mode).
    const auto arret = lignes("arret");
    ASSERT_EQ(arret.size(), 1u);
    // One period is 50 units at scale 1000, and the stop follows the end of slot 0, hence at least
    // 50. The journal holds whole periods: a stop at 57 gives 57 / 50 = 1.
    EXPECT_GE(arretA, 50);
    EXPECT_EQ(arret[0]["temps"].get<int64_t>(), arretA / 50);
    EXPECT_NE(s->StopScheduledPlayback(0, nullptr, 0), S_OK) << "déjà arrêtée";
}

TEST_F(CarteLecture, DepartSuiviAussitotDUnArretRendTouteLaFileVidee) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    // The times are 100 to 103 and the departure is at 0, so the nearest image is five seconds
    // away. However slowly the stop follows, no image is due, and the four come back flushed by
    // display time, not in the order 3, 1, 2, 0.
    for (int i : {3, 1, 2, 0}) ASSERT_EQ(planifier(i, 100 + i), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    EXPECT_EQ(recus(), (std::vector<std::pair<int, BMDOutputFrameCompletionResult>>{{0, bmdOutputFrameFlushed},
                                                                                    {1, bmdOutputFrameFlushed},
                                                                                    {2, bmdOutputFrameFlushed},
                                                                                    {3, bmdOutputFrameFlushed}}));
    for (auto& l : lignes("image")) {
        EXPECT_EQ(l["resultat"], "videe");
        EXPECT_TRUE(l["antenne"].is_null());
    }
}

TEST_F(CarteLecture, TempsDuFluxSuitLHorlogeMonotone) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    BMDTimeValue t = -1;
    double vitesse = -1;
    // Before any departure the call succeeds and gives time 0 and speed 0. The starting values of
    // -1 prove that both were written.
    ASSERT_EQ(s->GetScheduledStreamTime(20, &t, &vitesse), S_OK);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(vitesse, 0.0);
    // The departure happens somewhere inside the call, between `avantDepart` and `apresDepart`.
    // Both are kept to build the two bounds below.
    const int64_t avantDepart = maintenantNs();
    ASSERT_EQ(s->StartScheduledPlayback(1000, 20, 1.0), S_OK);  // 50 s
    const int64_t apresDepart = maintenantNs();
    std::this_thread::sleep_for(120ms);
    // The same instant is read in three scales: the 50 s of departure are worth 50,000, 4,500,000
    // and 1,000 units.
    for (BMDTimeScale echelle : {(BMDTimeScale) 1000, (BMDTimeScale) 90000, (BMDTimeScale) 20}) {
        const int64_t avant = maintenantNs();
        ASSERT_EQ(s->GetScheduledStreamTime(echelle, &t, &vitesse), S_OK);
        const int64_t apres = maintenantNs();
        EXPECT_EQ(vitesse, 1.0);
        // Bornes exactes : le temps écoulé depuis le départ, vu des deux côtés des appels.
        const double bas = 50.0 * echelle + (double) (avant - apresDepart) * echelle / 1e9;
        // The shortest possible elapsed time runs from after the departure to before the reading,
        // the longest from before the departure to after the reading. With 120 ms elapsed, scale
        // 1000 gives 50,120 and scale 20 gives 1,002.4, which a whole number cannot hold: hence
        // the margin of one unit on each side.
        const double haut = 50.0 * echelle + (double) (apres - avantDepart) * echelle / 1e9;
        EXPECT_GE((double) t, std::floor(bas) - 1) << echelle;
        EXPECT_LE((double) t, haut + 1) << echelle;
    }
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    BMDTimeValue fige = 0, encore = 0;
    ASSERT_EQ(s->GetScheduledStreamTime(1000, &fige, &vitesse), S_OK);
    // At scale 1000, a clock still running would advance by about 30 units during this pause,
    // enough to make the two readings differ.
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(s->GetScheduledStreamTime(1000, &encore, nullptr), S_OK);
    EXPECT_EQ(fige, encore) << "à l'arrêt, le temps du flux ne bouge plus";
    EXPECT_EQ(vitesse, 0.0);
    // The pointer for the time is required, whereas the one for the speed may be null, as in the
    // second reading above.
    EXPECT_EQ(s->GetScheduledStreamTime(1000, nullptr, nullptr), E_POINTER);
}

TEST_F(CarteLecture, LeRappelPeutRappelerLaSortieEtRemettreSonImageEnFile) {
    ASSERT_NO_FATAL_FAILURE(ouvrir(json::object(), 4));
    // Comme le programme : chaque image achevée repart quatre créneaux plus loin.
    std::map<IDeckLinkVideoFrame_v14_2_1*, int64_t> temps;
    // Atomic because the callback increments it on the delivery thread while the test reads it on
    // its own.
    std::atomic<int> remises{0};
    // Les images encore en file s'achèvent après la fin du test : le rappel, qui lit les deux
    // valeurs ci-dessus, est retiré avant qu'elles ne disparaissent (le retrait attend la
    // livraison en cours).
    struct Retrait {
        // A plain pointer is enough: the fixture keeps its reference until TearDown, which runs
        // after this object is destroyed.
        IDeckLinkOutput_v14_2_1* s;
        ~Retrait() { s->SetScheduledFrameCompletionCallback(nullptr); }
    } retrait{s.get()};
    rappel.pendant = [&](IDeckLinkVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult) {
        uint32_t n = 0;
        // The result is not used. The call is there to show that the output can be queried from
        // inside its own callback without blocking.
        s->GetBufferedVideoFrameCount(&n);
        if (remises < 8) {
            // Adding 4 keeps the sequence without gap or overlap: image 0 goes from slot 0 to 4,
            // then 8. It completes at 50 ms and slot 4 begins at 200 ms, which leaves about 150 ms
            // to put it back in the queue.
            temps[image] += 4;
            if (s->ScheduleVideoFrame(image, temps[image], 1, 20) == S_OK) ++remises;
        }
    };
    for (int i = 0; i < 4; ++i) {
        // The table is filled before the departure. Once playback runs, only the callback touches
        // it, so it needs no lock.
        temps[images[i].get()] = i;
        ASSERT_EQ(planifier(i, i), S_OK);
    }
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    // Four images confided here plus eight put back by the callback make twelve completions, in
    // the cycle 0, 1, 2, 3 checked below.
    ASSERT_TRUE(rappel.attendre(12));
    const auto a = rappel.achevements();
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(indexDe(a[i].image), (int) (i % 4));
        EXPECT_EQ(a[i].resultat, bmdOutputFrameCompleted);
    }
    EXPECT_EQ(remises.load(), 8);
}

TEST_F(CarteLecture, PlusAucunRappelApresLeRetraitMemeDepuisLeRappel) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    for (int i = 0; i < 6; ++i) ASSERT_EQ(planifier(i, i), S_OK);
    // Retiré depuis le rappel lui-même : pas d'interblocage, plus rien ensuite.
    std::atomic<bool> retire{false};
    rappel.pendant = [&](IDeckLinkVideoFrame_v14_2_1*, BMDOutputFrameCompletionResult) {
        // The exchange lets only the first passage through, so the callback would be removed once
        // even if it were called again.
        if (!retire.exchange(true)) {
            EXPECT_EQ(s->SetScheduledFrameCompletionCallback(nullptr), S_OK);
        }
    };
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_TRUE(rappel.attendre(1));
    while (tampon() > 0) std::this_thread::sleep_for(20ms);  // les autres s'achèvent sans rappel
    // Removing the callback does not interrupt playback: one completion is received, yet the
    // journal has its six images.
    EXPECT_EQ(rappel.achevements().size(), 1u);
    EXPECT_EQ(lignes("image").size(), 6u);

    // Retiré depuis un autre fil pendant la lecture : aucun rappel après le retour.
    RappelCompteur second;
    ASSERT_EQ(s->SetScheduledFrameCompletionCallback(&second), S_OK);
    // Playback is still running and its first six slots end at 300 ms. Times 20 to 25 start at one
    // second, so these images are confided ahead of their slots.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(planifier(i, 20 + i), S_OK);
    ASSERT_TRUE(second.attendre(1));
    ASSERT_EQ(s->SetScheduledFrameCompletionCallback(nullptr), S_OK);
    // Taken once the removal has returned, since a delivery in progress may still be counted
    // before that. The 200 ms that follow cover four periods, during which the remaining images go
    // on completing.
    const size_t auRetrait = second.achevements().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.achevements().size(), auRetrait);
    // `second` lives on the stack of the test: the card must hold no reference on it when it is
    // destroyed.
    EXPECT_EQ(second.compte_.load(), 0u) << "la carte rend sa référence sur le rappel retiré";
}

// Le programme peut rendre la sortie depuis son rappel : la carte s'éteint sur son propre
// fil de livraison sans s'attendre elle-même.
TEST_F(CarteLecture, DerniereReferenceDeLaSortieRendueDepuisLeRappel) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    ASSERT_EQ(planifier(0, 0), S_OK);
    // Time 1000 is 50 s away, so this image is still in the queue when the callback lets the
    // output go, and must come back flushed.
    ASSERT_EQ(planifier(1, 1000), S_OK);
    // The fixture gives up its two references without releasing them. The callback must release
    // them in its place, and TearDown finds `s` null and does not touch the output.
    IDeckLinkOutput_v14_2_1* brute = s.lacher();
    IDeckLink* carteBrute = appareil.lacher();
    std::atomic<bool> fait{false};
    rappel.pendant = [&](IDeckLinkVideoFrame_v14_2_1*, BMDOutputFrameCompletionResult) {
        // The flushing of image 1 calls this function a second time. Without this guard it would
        // release references the test no longer owns.
        if (fait.exchange(true)) return;
        brute->Release();
        carteBrute->Release();  // la dernière référence : la sortie s'éteint ici
    };
    // Le test garde une référence sur la sortie jusqu'au départ.
    ASSERT_EQ(brute->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    const auto r = recus();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], std::make_pair(0, (BMDOutputFrameCompletionResult) bmdOutputFrameCompleted));
    EXPECT_EQ(r[1], std::make_pair(1, (BMDOutputFrameCompletionResult) bmdOutputFrameFlushed));
    // The stop signal may arrive before the extinction is over, and the output can no longer be
    // questioned. The test therefore polls what remains visible, for at most 500 x 10 ms = 5 s in
    // each loop.
    for (int essai = 0; essai < 500 && compte(images[0].get()) != 1; ++essai) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(compte(images[0].get()), 1u);
    EXPECT_EQ(compte(images[1].get()), 1u);
    for (int essai = 0; essai < 500 && lignes("finSortie").empty(); ++essai) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lignes("finSortie").size(), 1u);
    // La carte rend sa référence sur le rappel une fois sorti de lui : c'est ce qui dit au
    // programme qu'il peut le détruire.
    for (int essai = 0; essai < 500 && rappel.compte_.load() != 0; ++essai) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rappel.compte_.load(), 0u);
}

TEST_F(CarteLecture, ExtinctionDeLaSortieVideEtRendLesImages) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(planifier(i, 50 + i), S_OK);  // jamais démarrée
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    // No wait is needed before reading: DisableVideoOutput returns only after the completions have
    // been delivered.
    const auto r = recus();
    EXPECT_EQ(r, (std::vector<std::pair<int, BMDOutputFrameCompletionResult>>{
                     {0, bmdOutputFrameFlushed}, {1, bmdOutputFrameFlushed}, {2, bmdOutputFrameFlushed}}))
        << "les achèvements sont rendus avant le retour";
    for (auto& im : images) EXPECT_EQ(compte(im.get()), 1u);
    EXPECT_NE(planifier(0, 0), S_OK) << "sortie éteinte";
    EXPECT_NE(s->StartScheduledPlayback(0, 20, 1.0), S_OK);

    // La sortie se reprend après l'extinction, mais pas deux fois, ni dans un mode inconnu.
    EXPECT_NE(s->EnableVideoOutput(code("zzzz"), 0), S_OK);
    ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
    EXPECT_NE(s->EnableVideoOutput(code("essa"), 0), S_OK);
    auto autre = sortie(carte().get());  // un autre objet pour la même carte
    ASSERT_TRUE(autre);
    // The mode is held for the card, not for the object: a second object is refused as long as the
    // first has its output enabled, and accepted after the extinction below.
    EXPECT_NE(autre->EnableVideoOutput(code("essa"), 0), S_OK);
    // Extinction pendant la lecture : arrêt, achèvements vidés et signal d'arrêt.
    ASSERT_EQ(planifier(0, 0), S_OK);
    ASSERT_EQ(planifier(1, 1000), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    // Three completions from the first extinction plus these two. Image 0 may be completed or
    // flushed depending on the moment, so only the last one, image 1 at 50 s, has its result
    // checked.
    EXPECT_EQ(rappel.achevements().size(), 5u);
    EXPECT_EQ(rappel.achevements().back().resultat, bmdOutputFrameFlushed);
    // A single signal in the whole test: the first extinction, with playback not started, flushed
    // its images without sending one.
    EXPECT_EQ(rappel.arrets(), 1);
    EXPECT_EQ(autre->EnableVideoOutput(code("essa"), 0), S_OK) << "libérée par l'extinction";
    EXPECT_EQ(autre->DisableVideoOutput(), S_OK);
    // Two openings by `s` and one by `autre`. The refused attempts leave no "sortie" line.
    EXPECT_EQ(lignes("sortie").size(), 3u);
    EXPECT_EQ(lignes("finSortie").size(), 3u);
    s.reset();
}

TEST_F(CarteLecture, ImageQuiNeVaPasAuModeRefuseeSansReferenceGardee) {
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    // Images that the output agrees to create but that do not suit the mode. The refusal is
    // expected when they are scheduled or displayed, not at creation.
    struct Cas {
        const char* quoi;
        int32_t largeur, hauteur, rangee;
        BMDPixelFormat pixel;
    };
    const Cas cas[] = {
        {"largeur", largeurEssai + 48, hauteurEssai, 384, bmdFormat10BitYUV},
        {"hauteur", largeurEssai, hauteurEssai + 1, rangeeEssai, bmdFormat10BitYUV},
        {"format absent du mode", largeurEssai, hauteurEssai, 288, bmdFormat12BitRGBLE},
        {"rangée", largeurEssai, hauteurEssai, rangeeEssai + 4, bmdFormat10BitYUV},
        {"rangée 2vuy", largeurEssai, hauteurEssai, 256, bmdFormat8BitYUV},
    };
    for (const Cas& k : cas) {
        SCOPED_TRACE(k.quoi);
        Ref<IDeckLinkMutableVideoFrame_v14_2_1> im;
        ASSERT_EQ(s->CreateVideoFrame(k.largeur, k.hauteur, k.rangee, k.pixel, 0, im.adresse()), S_OK);
        EXPECT_NE(s->ScheduleVideoFrame(im.get(), 0, 1, 20), S_OK);
        EXPECT_NE(s->DisplayVideoFrameSync(im.get()), S_OK);
        // A refusal must leave the count as it was: a reference kept by mistake would keep the
        // image alive with no completion to give it back.
        EXPECT_EQ(compte(im.get()), 1u);
    }
    EXPECT_EQ(tampon(), 0u);
    const auto refus = lignes("refus");
    // Each of the five cases is refused twice, once by each call, hence ten lines.
    ASSERT_EQ(refus.size(), 2 * std::size(cas));
    for (auto& l : refus) {
        EXPECT_TRUE(l["appel"] == "ScheduleVideoFrame" || l["appel"] == "DisplayVideoFrameSync") << l;
        EXPECT_TRUE(l["raison"].is_string());
    }
    // Les bonnes images de l'autre format du mode passent.
    Ref<IDeckLinkMutableVideoFrame_v14_2_1> bonne;
    // In this format two bytes per pixel make the row, whereas the case refused above has a row of
    // 256 bytes.
    ASSERT_EQ(s->CreateVideoFrame(largeurEssai, hauteurEssai, largeurEssai * 2, bmdFormat8BitYUV, 0, bonne.adresse()),
              S_OK);
    EXPECT_EQ(s->ScheduleVideoFrame(bonne.get(), 0, 1, 20), S_OK);
    EXPECT_EQ(s->DisplayVideoFrameSync(bonne.get()), S_OK);
}

TEST_F(CarteLecture, ImagesCreeesNullesEtGrandeReserve8K) {
    ASSERT_NO_FATAL_FAILURE(ouvrir(json::object(), 0));
    Ref<IDeckLinkMutableVideoFrame_v14_2_1> petite;
    // The row length and the flags are given by the caller and must be returned unchanged by the
    // image.
    ASSERT_EQ(s->CreateVideoFrame(64, 3, 300, bmdFormat10BitYUV, bmdFrameFlagFlipVertical, petite.adresse()), S_OK);
    EXPECT_EQ(petite->GetWidth(), 64);
    EXPECT_EQ(petite->GetHeight(), 3);
    EXPECT_EQ(petite->GetRowBytes(), 300);
    EXPECT_EQ(petite->GetPixelFormat(), (BMDPixelFormat) bmdFormat10BitYUV);
    EXPECT_EQ(petite->GetFlags(), (BMDFrameFlags) bmdFrameFlagFlipVertical);
    ASSERT_EQ(petite->SetFlags(0), S_OK);
    EXPECT_EQ(petite->GetFlags(), 0u);
    void* octets = nullptr;
    ASSERT_EQ(petite->GetBytes(&octets), S_OK);
    const auto* p = static_cast<const uint8_t*>(octets);
    // 3 rows of 300 bytes make 900 bytes, padding included, and a new image must have them at
    // zero.
    EXPECT_TRUE(std::all_of(p, p + 900, [](uint8_t o) { return o == 0; }));
    EXPECT_NE(s->CreateVideoFrame(0, 3, 300, bmdFormat10BitYUV, 0, petite.adresse()), S_OK);
    EXPECT_EQ(s->CreateVideoFrame(64, 3, 300, bmdFormat10BitYUV, 0, nullptr), E_POINTER);

    // Vingt images 8K R12L (149 Mo chacune) : des pages nulles, pas 3 Go écrits.
    const int32_t largeur = 7680, hauteur = 4320, rangee = 7680 / 8 * 36;
    std::vector<Ref<IDeckLinkMutableVideoFrame_v14_2_1>> reserve(20);
    for (auto& im : reserve) {
        ASSERT_EQ(s->CreateVideoFrame(largeur, hauteur, rangee, bmdFormat12BitRGBLE, 0, im.adresse()), S_OK);
        ASSERT_EQ(im->GetBytes(&octets), S_OK);
        const auto* q = static_cast<const uint8_t*>(octets);
        EXPECT_EQ(q[0] | q[(size_t) rangee * hauteur - 1] | q[(size_t) rangee * hauteur / 2], 0);
    }
}

TEST_F(CarteLecture, SonDuBonFormatTamponDeDeuxSecondesQuiSEcouleEnLecture) {
    ASSERT_NO_FATAL_FAILURE(ouvrir(json::object(), 0));
    struct Format {
        BMDAudioSampleRate frequence;
        BMDAudioSampleType type;
        uint32_t voies;
        BMDAudioOutputStreamType flux;
        bool accepte;
    };
    // Accepted here: 48,000 Hz, 32 bits, 2, 8 or 16 channels, stream type 2. Each refused row
    // departs from an accepted one by a single value.
    const Format formats[] = {
        {48000, 32, 2, 2, true},  {48000, 32, 8, 2, true},  {48000, 32, 16, 2, true}, {44100, 32, 2, 2, false},
        {48000, 16, 2, 2, false}, {48000, 32, 6, 2, false}, {48000, 32, 2, 0, false}, {48000, 32, 0, 2, false},
    };
    for (const Format& f : formats) {
        const HRESULT r = s->EnableAudioOutput(f.frequence, f.type, f.voies, f.flux);
        EXPECT_EQ(r == S_OK, f.accepte) << f.frequence << " " << f.type << " " << f.voies << " " << f.flux;
        if (r == S_OK) {
            // The sound is switched off after each success, since enabling it while it is running
            // is refused, as the check after the loop shows.
            EXPECT_EQ(s->DisableAudioOutput(), S_OK);
        }
    }
    ASSERT_EQ(s->EnableAudioOutput(48000, 32, 2, 2), S_OK);
    EXPECT_NE(s->EnableAudioOutput(48000, 32, 2, 2), S_OK) << "déjà en marche";
    // The counts passed to the card are in sample frames, one sample per channel: 60,000 frames of
    // two channels need 120,000 integers.
    std::vector<int32_t> bloc(2 * 60000, 7);
    uint32_t pris = 0, niveau = 0;
    ASSERT_EQ(s->ScheduleAudioSamples(bloc.data(), 60000, 0, 48000, &pris), S_OK);
    EXPECT_EQ(pris, 60000u);
    // The second block starts at frame 60,000, right after the first. Two seconds at 48,000 Hz
    // make 96,000 frames, so only 36,000 still fit; `pris` tells the caller how many were taken.
    ASSERT_EQ(s->ScheduleAudioSamples(bloc.data(), 60000, 60000, 48000, &pris), S_OK);
    EXPECT_EQ(pris, 96000u - 60000u) << "au-delà de deux secondes, la carte en prend moins";
    ASSERT_EQ(s->GetBufferedAudioSampleFrameCount(&niveau), S_OK);
    EXPECT_EQ(niveau, 96000u);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(s->GetBufferedAudioSampleFrameCount(&niveau), S_OK);
    EXPECT_EQ(niveau, 96000u) << "rien ne s'écoule à l'arrêt";

    const int64_t avant = maintenantNs();
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    const int64_t apres = maintenantNs();
    std::this_thread::sleep_for(200ms);
    const int64_t lectureAvant = maintenantNs();
    ASSERT_EQ(s->GetBufferedAudioSampleFrameCount(&niveau), S_OK);
    const int64_t lectureApres = maintenantNs();
    // Same bracketing as for the stream time: the departure and the reading each lie between two
    // instants. For 200 ms elapsed, 48,000 x 0.2 = 9,600 frames have gone and the level is near
    // 86,400.
    const double ecoulesMin = (double) (lectureAvant - apres) * 48000 / 1e9;
    const double ecoulesMax = (double) (lectureApres - avant) * 48000 / 1e9;
    EXPECT_LE((double) niveau, 96000 - ecoulesMin + 1);
    EXPECT_GE((double) niveau, 96000 - ecoulesMax - 1);
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    // The stop alone is not relied on to empty the buffer; the level is checked at zero only after
    // this call.
    ASSERT_EQ(s->FlushBufferedAudioSamples(), S_OK);
    ASSERT_EQ(s->GetBufferedAudioSampleFrameCount(&niveau), S_OK);
    EXPECT_EQ(niveau, 0u);
    ASSERT_EQ(s->DisableAudioOutput(), S_OK);
    EXPECT_NE(s->ScheduleAudioSamples(bloc.data(), 10, 0, 48000, &pris), S_OK) << "son éteint";
}

}  // namespace
