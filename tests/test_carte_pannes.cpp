// Les pannes de la carte virtuelle : chacune fait échouer son appel, et rien d'autre, avec
// une ligne `refus` au journal.
#include "soutien/carte.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using nlohmann::json;
using namespace soutien::carte;
using namespace std::chrono_literals;

// Runs a virtual card with chosen faults and checks each fault both by what the calls return and
// by the journal. A test first calls `ouvrir`, which describes one card with its `pannes`, opens
// it and leaves its output in `s`; `image` works only after that. The tests then act through `s`
// and `rappel`, and read the refusals back with `refus`. The journal path, the device and the
// output are shared through the fixture, so a test that reopens the card replaces them.
class CartePannes : public SortieEssai {
public:
    // The ASSERTs here only leave `ouvrir`, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test too. `pannes` must be a JSON object, even an empty one: `value` throws on a null.
    void ouvrir(const json& pannes, bool activer = true) {
        installer(dossier, {{"journal", dossier.chemin("journal.jsonl").string()},
                            {"cartes", {{{"modes", {modeEssai()}}, {"pannes", pannes}}}}});
        appareil = carte();
        s = sortie(appareil.get());
        ASSERT_TRUE(s);
        if (activer) {
            ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
        }
        const HRESULT pose = s->SetScheduledFrameCompletionCallback(&rappel);
        // With the `rappel` fault this first attempt is meant to fail, so its result is left
        // unchecked and the test makes its own attempt.
        if (!pannes.value("rappel", false)) {
            ASSERT_EQ(pose, S_OK);
        }
    }
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that gives back a
    // value; on failure the reference comes back as it stands.
    Ref<IDeckLinkMutableVideoFrame_v14_2_1> image() {
        Ref<IDeckLinkMutableVideoFrame_v14_2_1> im;
        EXPECT_EQ(s->CreateVideoFrame(largeurEssai, hauteurEssai, rangeeEssai, bmdFormat10BitYUV, 0, im.adresse()), S_OK);
        return im;
    }
    // Reads the whole journal again at each call, so the result is a running total, not what is
    // new since the last call.
    std::vector<json> refus() {
        std::vector<json> r;
        for (auto& l : soutien::lireJournal(dossier.chemin("journal.jsonl")))
            if (l["ev"] == "refus") r.push_back(l);
        return r;
    }
};

// Les pannes d'un seul appel : il échoue avec sa ligne ; sans la panne, il réussit.
TEST_F(CartePannes, ChaquePanneFaitEchouerSonAppel) {
    struct Cas {
        json panne;
        const char* appel;
        // False when the action itself must be the one to enable the output.
        bool activer;
        // Takes the fixture as a parameter and reads `t.s` when run, since the card is reopened
        // between runs of the table.
        std::function<HRESULT(CartePannes&)> action;
    };
    const Cas cas[] = {
        {{{"sortiePrise", true}}, "EnableVideoOutput", false,
         [](CartePannes& t) { return t.s->EnableVideoOutput(code("essa"), 0); }},
        {{{"son", true}}, "EnableAudioOutput", true, [](CartePannes& t) { return t.s->EnableAudioOutput(48000, 32, 2, 2); }},
        {{{"horloge", true}}, "GetScheduledStreamTime", true,
         [](CartePannes& t) {
             BMDTimeValue v = 0;
             return t.s->GetScheduledStreamTime(20, &v, nullptr);
         }},
        {{{"fixe", true}}, "DisplayVideoFrameSync", true,
         [](CartePannes& t) { return t.s->DisplayVideoFrameSync(t.image().get()); }},
        {{{"depart", {0}}}, "StartScheduledPlayback", true,
         [](CartePannes& t) { return t.s->StartScheduledPlayback(0, 20, 1.0); }},
        // Retirer le rappel marche toujours : seul en poser un échoue.
        {{{"rappel", true}}, "SetScheduledFrameCompletionCallback", true,
         [](CartePannes& t) {
             EXPECT_EQ(t.s->SetScheduledFrameCompletionCallback(nullptr), S_OK);
             return t.s->SetScheduledFrameCompletionCallback(&t.rappel);
         }},
        {{{"memoire", 0}}, "CreateVideoFrame", true,
         [](CartePannes& t) {
             IDeckLinkMutableVideoFrame_v14_2_1* im = nullptr;
             const HRESULT r = t.s->CreateVideoFrame(largeurEssai, hauteurEssai, rangeeEssai, bmdFormat10BitYUV, 0, &im);
             // In the run without the fault an image is created, and this raw pointer has no `Ref`
             // to release it.
             if (im) im->Release();
             return r;
         }},
    };
    for (const Cas& k : cas) {
        SCOPED_TRACE(k.appel);
        // The run without the fault comes first as a control: it shows that the call succeeds in
        // the same conditions.
        for (bool enPanne : {false, true}) {
            // Closes the previous run by hand, because the framework only does it once, after the
            // whole test. The first pass comes here before any `ouvrir`.
            TearDown();
            ASSERT_NO_FATAL_FAILURE(ouvrir(enPanne ? k.panne : json::object(), k.activer));
            // Counted after `ouvrir`, which with the `rappel` fault has already met one refusal of
            // its own.
            const size_t avant = refus().size();
            const HRESULT r = k.action(*this);
            EXPECT_EQ(r != S_OK, enPanne);
            const auto apres = refus();
            // Exactly one more line with the fault, none without. Being an ASSERT, it also guards
            // `back()` below against an empty list.
            ASSERT_EQ(apres.size(), avant + (enPanne ? 1 : 0));
            if (enPanne) {
                EXPECT_EQ(apres.back()["appel"], k.appel);
                EXPECT_TRUE(apres.back()["raison"].is_string());
            }
            if (enPanne && std::string(k.appel) == "EnableAudioOutput") {
                // Le reste marche : la vidéo est là.
                uint32_t n = 1;
                EXPECT_EQ(s->GetBufferedVideoFrameCount(&n), S_OK);
            }
        }
    }
}

TEST_F(CartePannes, MemoireLaisseCreerNImages) {
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"memoire", 3}}, false));
    // All five references live through the loop, so no image is given back while the limit is
    // being tested.
    std::vector<Ref<IDeckLinkMutableVideoFrame_v14_2_1>> images(5);
    std::vector<bool> reussies;
    // Rows of 256 bytes: v210 pads to groups of 48 pixels in 128 bytes, so 64 pixels take two
    // groups.
    for (auto& im : images)
        reussies.push_back(s->CreateVideoFrame(64, 2, 256, bmdFormat10BitYUV, 0, im.adresse()) == S_OK);
    EXPECT_EQ(reussies, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_FALSE(images[3]);
    EXPECT_EQ(refus().size(), 2u);
}

TEST_F(CartePannes, RefuseLesAppelsDeCesRangsDepuisLActivation) {
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"refuse", {1, 3}}}));
    auto im = image();
    // Schedules the same image five times, at times 100 to 104, and notes which calls were
    // accepted: calls 0 to 4 of the activation.
    auto essais = [&] {
        std::vector<bool> r;
        for (int i = 0; i < 5; ++i) r.push_back(s->ScheduleVideoFrame(im.get(), 100 + i, 1, 20) == S_OK);
        return r;
    };
    const std::vector<bool> attendu = {true, false, true, false, true};
    EXPECT_EQ(essais(), attendu);
    uint32_t n = 0;
    s->GetBufferedVideoFrameCount(&n);
    EXPECT_EQ(n, 3u);
    // One reference held by the test and three by the queued entries: a refused call keeps none.
    EXPECT_EQ(compte(im.get()), 4u);
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
    // Had the ranks run on, these calls would be 5 to 9 and all would pass.
    EXPECT_EQ(essais(), attendu) << "les rangs repartent de 0 à chaque activation";
    const auto r = refus();
    ASSERT_EQ(r.size(), 4u);
    for (auto& l : r) EXPECT_EQ(l["appel"], "ScheduleVideoFrame");
}

// Les rangs des départs comptent chaque appel depuis l'activation, même un départ refusé.
TEST_F(CartePannes, DepartRefuseLesAppelsDeCesRangsDepuisLActivation) {
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"depart", {1}}}));
    EXPECT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    EXPECT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    // Second start, so rank 1. The stop in between does not count, otherwise this start would be
    // rank 2 and succeed.
    EXPECT_NE(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    // Starts at true so that a call that wrote nothing would be caught.
    bool enMarche = true;
    s->IsScheduledPlaybackRunning(&enMarche);
    EXPECT_FALSE(enMarche);
    EXPECT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
    EXPECT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK) << "les rangs repartent de 0 à chaque activation";
    EXPECT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    // Rank 1 again after the new activation; without the restart it would be rank 4 and accepted.
    EXPECT_NE(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    EXPECT_EQ(refus().size(), 2u);
}

// La carte ne prend qu'une partie d'un bloc de son, le dit dans le compte rendu à l'appelant et
// au journal ; un bloc assez petit est pris entier, sans ligne `refus`.
TEST_F(CartePannes, SonCourtPrendAuPlusNTrames) {
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"sonCourt", 3}}));
    ASSERT_EQ(s->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType32bitInteger, 2, bmdAudioOutputStreamTimestamped), S_OK);
    std::vector<int32_t> bloc(2 * 10, 7);
    uint32_t pris = 0;
    // A block cut short still returns S_OK: only `pris` tells the caller that 3 of the 10 frames
    // went in.
    EXPECT_EQ(s->ScheduleAudioSamples(bloc.data(), 10, 0, 48000, &pris), S_OK);
    EXPECT_EQ(pris, 3u);
    EXPECT_EQ(s->ScheduleAudioSamples(bloc.data(), 2, 10, 48000, &pris), S_OK);
    EXPECT_EQ(pris, 2u);
    uint32_t enFile = 0;
    s->GetBufferedAudioSampleFrameCount(&enFile);
    // 3 + 2 frames; playback never starts, so none has been consumed.
    EXPECT_EQ(enFile, 5u);
    const auto r = refus();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["appel"], "ScheduleAudioSamples");
    std::vector<json> blocs;
    for (auto& l : soutien::lireJournal(dossier.chemin("journal.jsonl")))
        if (l["ev"] == "echantillons") blocs.push_back(l);
    ASSERT_EQ(blocs.size(), 2u);
    EXPECT_EQ(blocs[0]["nombre"], 10);
    EXPECT_EQ(blocs[0]["pris"], 3);
    s->DisableAudioOutput();
}

TEST_F(CartePannes, GeleeGardeTout) {
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"gelee", true}}));
    auto a = image(), b = image();
    ASSERT_EQ(s->ScheduleVideoFrame(a.get(), 0, 1, 20), S_OK);
    ASSERT_EQ(s->ScheduleVideoFrame(b.get(), 1, 1, 20), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    // Two images at 20 per second last 100 ms, so 250 ms would be enough to show both on a card
    // that is not frozen.
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    EXPECT_TRUE(rappel.achevements().empty()) << "ni montrées, ni achevées, ni vidées";
    uint32_t n = 0;
    s->GetBufferedVideoFrameCount(&n);
    EXPECT_EQ(n, 2u);
    // The test's reference plus the queue's: stopping has not released the image.
    EXPECT_EQ(compte(a.get()), 2u);
    // L'extinction rend tout, avec les achèvements.
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    // Read without waiting, so the completions must have been delivered before
    // `DisableVideoOutput` returned.
    const auto r = rappel.achevements();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].image, a.get());
    EXPECT_EQ(r[0].resultat, bmdOutputFrameFlushed);
    EXPECT_EQ(r[1].resultat, bmdOutputFrameFlushed);
    EXPECT_EQ(compte(a.get()), 1u);
    EXPECT_EQ(compte(b.get()), 1u);
    // Drops the output while `a` and `b` are still held; left to the fixture, it would outlive
    // these locals.
    s.reset();
}

TEST_F(CartePannes, LentRetardeChaqueAchevement) {
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"lent", 300}}));
    auto a = image(), b = image();
    ASSERT_EQ(s->ScheduleVideoFrame(a.get(), 0, 1, 20), S_OK);
    ASSERT_EQ(s->ScheduleVideoFrame(b.get(), 1, 1, 20), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_TRUE(rappel.attendre(2));
    const auto l = soutien::lireJournal(dossier.chemin("journal.jsonl"));
    int vues = 0;
    for (auto& e : l) {
        if (e["ev"] != "image") continue;
        ++vues;
        // Times are in nanoseconds, and one image lasts 1/20 s, or 50,000,000. An image on air at
        // 1,000 ms ends at 1,050 and may not be completed before 1,350.
        const int64_t finAntenne = e["antenne"].get<int64_t>() + 50'000'000;
        // Only a lower bound, so extra delay on a busy machine does not fail it.
        EXPECT_GE(e["instant"].get<int64_t>() - finAntenne, 300'000'000) << e;
        EXPECT_EQ(e["resultat"], "completee");
    }
    // Without this count, a journal with no `image` line would pass the loop unchecked.
    EXPECT_EQ(vues, 2);
}

}  // namespace
