// Le son de la carte virtuelle sur sa propre ligne de temps : chaque bloc joue à son temps
// du flux, le tampon ne compte que ce qui n'a pas encore joué, et le journal dit quand
// chaque bloc est passé à l'antenne (sonAntenne), à comparer aux instants des images.
#include "soutien/carte.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using nlohmann::json;
using namespace soutien::carte;
using namespace std::chrono_literals;

constexpr int64_t msParSeconde = 1000;
constexpr uint32_t voies = 2;

class CarteSon : public SortieEssai {
protected:
    // Une carte à 20 images par seconde, son sur deux voies ; une image de la carte.
    void SetUp() override {
        installer(dossier, {{"journal", dossier.chemin("journal.jsonl").string()}, {"cartes", {{{"modes", {modeEssai()}}}}}});
        appareil = carte();
        s = sortie(appareil.get());
        ASSERT_TRUE(s);
        ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
        ASSERT_EQ(s->SetScheduledFrameCompletionCallback(&rappel), S_OK);
        ASSERT_EQ(s->EnableAudioOutput(48000, 32, voies, 2), S_OK);
        ASSERT_EQ(s->CreateVideoFrame(largeurEssai, hauteurEssai, rangeeEssai, bmdFormat10BitYUV, 0, image.adresse()),
                  S_OK);
    }
    // Un bloc de `trames` trames au temps `ms` (en millisecondes du flux) ; rend les trames prises.
    uint32_t bloc(int64_t ms, uint32_t trames) {
        std::vector<int32_t> son(static_cast<size_t>(trames) * voies, 7);
        uint32_t pris = 0;
        EXPECT_EQ(s->ScheduleAudioSamples(son.data(), trames, ms, msParSeconde, &pris), S_OK);
        return pris;
    }
    uint32_t tampon() {
        uint32_t n = 0;
        EXPECT_EQ(s->GetBufferedAudioSampleFrameCount(&n), S_OK);
        return n;
    }
    // Quatre images aux instants 0 à 3 du flux, puis le départ.
    void partir() {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(s->ScheduleVideoFrame(image.get(), k, 1, 20), S_OK);
        ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
        ASSERT_TRUE(rappel.attendre(1));
    }
    std::vector<json> journal(const std::string& ev) {
        std::vector<json> r;
        for (auto& l : soutien::lireJournal(dossier.chemin("journal.jsonl")))
            if (l["ev"] == ev) r.push_back(l);
        return r;
    }
    // L'instant du départ de la lecture, d'après une image passée à l'heure : le créneau k
    // commence k × 50 ms après le départ. (Sur une machine très chargée, le fil d'horloge
    // peut sauter les premiers créneaux : l'image y passe alors en retard.)
    int64_t departLecture() {
        for (const auto& i : journal("image"))
            if (i["resultat"] == "completee") return i["antenne"].get<int64_t>() - i["temps"].get<int64_t>() * 50000000;
        ADD_FAILURE() << "aucune image à l'heure";
        return 0;
    }
    // Attend que `n` blocs aient leur ligne sonAntenne.
    std::vector<json> attendreBlocs(size_t n, std::chrono::milliseconds delai = 10s) {
        const auto limite = std::chrono::steady_clock::now() + delai;
        for (;;) {
            auto b = journal("sonAntenne");
            if (b.size() >= n || std::chrono::steady_clock::now() > limite) return b;
            std::this_thread::sleep_for(10ms);
        }
    }
    Ref<IDeckLinkMutableVideoFrame_v14_2_1> image;
};

// Des blocs confiés avant un départ qui ne les atteint qu'une seconde plus tard, séparés
// d'un silence : rien ne s'écoule avant leur heure, chacun passe à l'antenne exactement à
// son temps du flux, et le tampon ne compte que ce qui reste à jouer.
TEST_F(CarteSon, LesBlocsJouentASonTempsDuFluxAvecLeurSilence) {
    EXPECT_EQ(bloc(1000, 4800), 4800u);  // [1,0 s ; 1,1 s)
    EXPECT_EQ(bloc(1500, 2400), 2400u);  // [1,5 s ; 1,55 s), après 0,4 s de silence
    EXPECT_EQ(tampon(), 7200u);
    ASSERT_NO_FATAL_FAILURE(partir());
    // Pendant l'avance (moins d'une seconde de flux sur toute machine raisonnable), le tampon
    // reste plein : la carte ne joue pas un son qui n'est pas dû.
    const auto depuis = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const uint32_t pendantAvance = tampon();
    if (std::chrono::steady_clock::now() - depuis < 900ms) {
        EXPECT_EQ(pendantAvance, 7200u);
    }
    const auto blocs = attendreBlocs(2);
    ASSERT_EQ(blocs.size(), 2u);
    EXPECT_EQ(tampon(), 0u);
    const int64_t t0 = departLecture();
    const int64_t attendus[] = {1000000000, 1500000000};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(blocs[i].dump());
        EXPECT_EQ(blocs[i]["antenne"].get<int64_t>() - t0, attendus[i]);
        EXPECT_EQ(blocs[i]["joues"], blocs[i]["nombre"]);
        EXPECT_EQ(blocs[i]["sautes"], 0);
        // Noté une fois joué en entier, au plus tard au créneau qui suit sa dernière trame.
        EXPECT_GE(blocs[i]["instant"].get<int64_t>(),
                  blocs[i]["antenne"].get<int64_t>() + blocs[i]["nombre"].get<int64_t>() * 1000000000 / 48000);
    }
}

// Un bloc dont le début est déjà passé quand il arrive joue sa fin, chaque trame à son heure ;
// un bloc tout entier passé ne joue pas ; un arrêt fige ce qui a joué et vide le tampon.
TEST_F(CarteSon, UnBlocEnRetardJoueSaFinEtLArretSoldeLeReste) {
    ASSERT_NO_FATAL_FAILURE(partir());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(bloc(0, 100), 100u);       // [0 ; 2 ms) : passé
    EXPECT_EQ(bloc(0, 48000 * 30), 96000u);  // [0 ; 30 s) : deux secondes prises, le début passé
    const auto lignes = attendreBlocs(1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_TRUE(lignes[0]["antenne"].is_null());
    EXPECT_EQ(lignes[0]["joues"], 0);
    EXPECT_EQ(lignes[0]["sautes"], 100);

    const int64_t t0 = departLecture();
    const auto echantillons = journal("echantillons");
    ASSERT_EQ(echantillons.size(), 2u);
    const int64_t remise = echantillons[1]["instant"].get<int64_t>();
    std::this_thread::sleep_for(200ms);
    const uint32_t reste = tampon();
    EXPECT_GT(reste, 0u);
    EXPECT_LT(reste, 96000u - 48000u / 10);  // au moins 0,2 s sautée puis 0,2 s jouée
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    EXPECT_EQ(tampon(), 0u);

    const auto blocs = journal("sonAntenne");
    ASSERT_EQ(blocs.size(), 2u);
    const json& b = blocs[1];
    SCOPED_TRACE(b.dump());
    const int64_t sautes = b["sautes"], joues = b["joues"];
    EXPECT_EQ(b["nombre"], 96000);
    // Sautées : les trames d'avant la remise ; la première jouée passe à son propre instant.
    EXPECT_GE(sautes, 48000 / 5);
    EXPECT_EQ(b["antenne"].get<int64_t>(), t0 + (sautes * 1000000000 + 47999) / 48000);
    EXPECT_LE(b["antenne"].get<int64_t>(), remise + 1000000);
    EXPECT_GT(joues, 0);
    EXPECT_LT(sautes + joues, 96000);
    EXPECT_EQ(journal("arret").size(), 1u);
}

// Vider le tampon pendant la lecture : les blocs en cours et à venir sont notés avec ce qui
// en a joué ; ceux qui arrivent ensuite jouent à leur heure.
TEST_F(CarteSon, LeVidageSoldeLesBlocsEtLaSuiteJoue) {
    ASSERT_NO_FATAL_FAILURE(partir());
    const uint32_t deux = bloc(60000, 4800);  // dans une minute
    ASSERT_EQ(deux, 4800u);
    ASSERT_EQ(s->FlushBufferedAudioSamples(), S_OK);
    EXPECT_EQ(tampon(), 0u);
    auto blocs = journal("sonAntenne");
    ASSERT_EQ(blocs.size(), 1u);
    EXPECT_TRUE(blocs[0]["antenne"].is_null());
    EXPECT_EQ(blocs[0]["joues"], 0);
    // Un bloc une demi-seconde plus loin que le temps présent joue ensuite, en entier.
    BMDTimeValue present = 0;
    ASSERT_EQ(s->GetScheduledStreamTime(msParSeconde, &present, nullptr), S_OK);
    EXPECT_EQ(bloc(present + 500, 480), 480u);
    blocs = attendreBlocs(2);
    ASSERT_EQ(blocs.size(), 2u);
    EXPECT_EQ(blocs[1]["joues"], 480);
    EXPECT_EQ(blocs[1]["antenne"].get<int64_t>() - departLecture(), (present + 500) * 1000000);
}

}  // namespace
