// Le journal de la carte virtuelle, l'enregistrement des images à l'antenne et les
// empreintes : ce que les tests de bout en bout liront pour savoir ce qui est passé.
#include "soutien/carte.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace soutien::carte;

// Relies on ordered_json keeping the keys as they stand in the line; a plain json would sort them
// and hide a change of order.
std::vector<std::string> cles(const ordered_json& ligne) {
    std::vector<std::string> r;
    for (auto it = ligne.begin(); it != ligne.end(); ++it) r.push_back(it.key());
    return r;
}

std::string crc(const void* octets, size_t taille) {
    // Eight hexadecimal digits and the final zero. Short values are padded, so 0x1a2b becomes
    // 00001a2b, and the comparison with the journal is made on text.
    char s[9];
    std::snprintf(s, sizeof s, "%08lx", crc32(0L, static_cast<const Bytef*>(octets), (uInt) taille));
    return s;
}

// Puts a journal, a test mode and an enabled output on top of SortieEssai, whose folder, card,
// output and callback are used by every test below.
class CarteJournal : public SortieEssai {
protected:
    // The order matters: the installation must be in place before the card is fetched, and the
    // output enabled before anything is scheduled. A fatal assertion leaves this function alone,
    // so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void ouvrir(const json& reglages = json::object()) {
        json inst = {{"journal", dossier.chemin("journal.jsonl").string()}, {"cartes", {{{"modes", {modeEssai()}}}}}};
        // update replaces whole top-level keys: a caller that passes "cartes" must therefore
        // repeat the test mode, or the card would lose it.
        inst.update(reglages);
        installer(dossier, inst);
        appareil = carte();
        s = sortie(appareil.get());
        ASSERT_TRUE(s);
        bool accepte = false;
        s->DoesSupportVideoMode(0, code("essa"), bmdFormat10BitYUV, bmdNoVideoOutputConversion, 0, nullptr, &accepte);
        ASSERT_TRUE(accepte);
        ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
        ASSERT_EQ(s->SetScheduledFrameCompletionCallback(&rappel), S_OK);
    }
    Ref<IDeckLinkMutableVideoFrame_v14_2_1> image(uint8_t remplissage) {
        Ref<IDeckLinkMutableVideoFrame_v14_2_1> im;
        EXPECT_EQ(s->CreateVideoFrame(largeurEssai, hauteurEssai, rangeeEssai, bmdFormat10BitYUV, 0, im.adresse()), S_OK);
        void* octets = nullptr;
        im->GetBytes(&octets);
        // Byte i is the fill plus i, modulo 256: from 10 it runs 10, 11, up to 255, then 0. Two
        // different fills differ at every byte, so images cannot be confused by content or
        // checksum.
        for (long i = 0; i < rangeeEssai * hauteurEssai; ++i) static_cast<uint8_t*>(octets)[i] = (uint8_t) (remplissage + i);
        return im;
    }
    // Rereads the journal from its beginning at each call, so the result includes lines left by an
    // earlier opening in the same test. An empty ev keeps every line.
    std::vector<ordered_json> lignes(const std::string& ev = {}) {
        std::vector<ordered_json> r;
        std::ifstream f(dossier.chemin("journal.jsonl"));
        for (std::string l; std::getline(f, l);) {
            auto j = ordered_json::parse(l);
            if (ev.empty() || j["ev"] == ev) r.push_back(j);
        }
        return r;
    }
};

TEST_F(CarteJournal, ChaqueEvenementAvecSesClesDansLOrdre) {
    // Taken as a raw count, because the journal's instants are compared directly with it: they
    // must come from the same clock in the same unit.
    const int64_t debut = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"empreintes", true}}));
    ASSERT_EQ(s->EnableAudioOutput(48000, 32, 8, 2), S_OK);
    // Eight voices of 100 samples, interleaved: 800 values of four bytes, and the checksum further
    // down covers all 3200 bytes.
    std::vector<int32_t> son(8 * 100, 3);
    uint32_t pris = 0;
    // Dû dans deux secondes : l'arrêt le trouve encore dans le tampon, sans rien de joué.
    ASSERT_EQ(s->ScheduleAudioSamples(son.data(), 100, 40, 20, &pris), S_OK);
    auto a = image(1), b = image(2);
    // On a scale of 20, a duration of 1 lasts 50 ms, so the two images are due at 0 and 50 ms.
    ASSERT_EQ(s->ScheduleVideoFrame(a.get(), 0, 1, 20), S_OK);
    ASSERT_EQ(s->ScheduleVideoFrame(b.get(), 1, 1, 20), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    // Both completions must arrive before the stop; an image still waiting at that moment would be
    // journalled as "videe" and not "completee".
    ASSERT_TRUE(rappel.attendre(2));
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    // Shown outside scheduled playback, this image gives a "fixe" line instead of an "image" line.
    ASSERT_EQ(s->DisplayVideoFrameSync(a.get()), S_OK);
    ASSERT_EQ(s->DisableAudioOutput(), S_OK);
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    s.reset();
    // Read after the output has been released, so that every instant written until then falls
    // between the two bounds.
    const int64_t fin = std::chrono::steady_clock::now().time_since_epoch().count();

    // One entry per journal line, in the order of the calls above. The three keys common to every
    // line are left out here and put in front during the comparison.
    const std::vector<std::pair<std::string, std::vector<std::string>>> attendus = {
        {"sortie", {"mode", "pixel"}},
        {"son", {"voies"}},
        {"echantillons", {"temps", "echelle", "nombre", "pris", "crc"}},
        {"planifiee", {"temps", "duree", "echelle", "ordre"}},
        {"planifiee", {"temps", "duree", "echelle", "ordre"}},
        {"depart", {"temps", "echelle", "resultat"}},
        {"image", {"temps", "duree", "echelle", "resultat", "antenne", "meta", "crc", "ordre"}},
        {"image", {"temps", "duree", "echelle", "resultat", "antenne", "meta", "crc", "ordre"}},
        {"arret", {"temps"}},
        {"sonAntenne", {"temps", "echelle", "nombre", "antenne", "joues", "sautes"}},
        {"fixe", {"meta", "crc"}},
        {"finSon", {}},
        {"finSortie", {"tenues"}},
    };
    const auto l = lignes();
    ASSERT_EQ(l.size(), attendus.size());
    for (size_t i = 0; i < l.size(); ++i) {
        SCOPED_TRACE(l[i].dump());
        std::vector<std::string> k = {"ev", "carte", "instant"};
        k.insert(k.end(), attendus[i].second.begin(), attendus[i].second.end());
        EXPECT_EQ(l[i]["ev"], attendus[i].first);
        // Compares the names and their order at once: a missing, extra or moved key fails.
        EXPECT_EQ(cles(l[i]), k);
        EXPECT_EQ(l[i]["carte"], 0);
        EXPECT_GE(l[i]["instant"].get<int64_t>(), debut);
        EXPECT_LE(l[i]["instant"].get<int64_t>(), fin);
    }
    EXPECT_EQ(l[0]["mode"], "essa");
    EXPECT_EQ(l[0]["pixel"], "v210");
    EXPECT_EQ(l[1]["voies"], 8);
    EXPECT_EQ(l[2]["temps"], 40);
    EXPECT_EQ(l[2]["echelle"], 20);
    EXPECT_EQ(l[2]["nombre"], 100);
    EXPECT_EQ(l[2]["pris"], 100);
    EXPECT_EQ(l[2]["crc"], crc(son.data(), son.size() * 4));
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(l[3 + k]["temps"], k);
        EXPECT_EQ(l[3 + k]["duree"], 1);
        EXPECT_EQ(l[3 + k]["echelle"], 20);
        EXPECT_EQ(l[3 + k]["ordre"], k);
    }
    EXPECT_EQ(l[5]["resultat"], 0);
    EXPECT_EQ(l[6]["resultat"], "completee");
    EXPECT_EQ(l[6]["duree"], 1);
    EXPECT_EQ(l[6]["echelle"], 20);
    EXPECT_TRUE(l[6]["meta"].is_null()) << "les images de la carte n'offrent pas de métadonnées";
    EXPECT_EQ(l[6]["ordre"], 0);
    EXPECT_EQ(l[7]["temps"], 1);
    EXPECT_EQ(l[7]["ordre"], 1);
    // Sound never reached: the line repeats the time and count of the request, with no broadcast
    // instant and nothing played or skipped.
    EXPECT_EQ(l[9]["temps"], 40);
    EXPECT_EQ(l[9]["echelle"], 20);
    EXPECT_EQ(l[9]["nombre"], 100);
    EXPECT_TRUE(l[9]["antenne"].is_null());
    EXPECT_EQ(l[9]["joues"], 0);
    EXPECT_EQ(l[9]["sautes"], 0);
    EXPECT_EQ(l[12]["tenues"], 0) << "toutes les images rendues à la fin de la sortie";
    // Départ refusé (déjà arrêtée, sortie éteinte) : noté avec son code.
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    // This start asks for speed 2.0, where the accepted one asked for 1.0.
    EXPECT_NE(s->StartScheduledPlayback(0, 20, 2.0), S_OK);
    const auto departs = lignes("depart");
    // The journal still holds the start from the first opening, so the refused one comes second.
    ASSERT_EQ(departs.size(), 2u);
    EXPECT_NE(departs[1]["resultat"], 0);
}

// `ordre` nomme l'image acceptée : seuls les appels acceptés en prennent un (ni la panne ni
// la mauvaise image), il repart de 0 à chaque activation, et la ligne `image` de
// l'achèvement porte celui de l'image même que le rappel rend, qu'elle ait été montrée,
// perdue ou vidée.
TEST_F(CarteJournal, OrdreDeLImageAccepteeRetrouveASonAchevement) {
    // The fault counts calls from 0: {1} refuses the second call to ScheduleVideoFrame, although
    // its image is valid.
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"cartes", {{{"modes", {modeEssai()}}, {"pannes", {{"refuse", {1}}}}}}}}));
    struct Appel {
        int64_t temps;
        bool bonne;   // l'image va au mode
        int64_t ordre;  // -1 : appel refusé
    };
    // Deux images au temps 0 : la première est perdue ; celle du temps 1000 attend l'arrêt.
    const Appel appels[] = {{0, true, 0}, {0, true, -1}, {0, true, 1}, {1, false, -1}, {1, true, 2}, {1000, true, 3}};
    std::vector<Ref<IDeckLinkMutableVideoFrame_v14_2_1>> images;
    std::map<int64_t, IDeckLinkVideoFrame_v14_2_1*> parOrdre;
    for (const auto& a : appels) {
        Ref<IDeckLinkMutableVideoFrame_v14_2_1> im;
        // Creating an image one line too tall succeeds; it is the scheduling that refuses it.
        ASSERT_EQ(s->CreateVideoFrame(largeurEssai, a.bonne ? hauteurEssai : hauteurEssai + 1, rangeeEssai,
                                      bmdFormat10BitYUV, 0, im.adresse()),
                  S_OK);
        EXPECT_EQ(s->ScheduleVideoFrame(im.get(), a.temps, 1, 20) == S_OK, a.ordre >= 0) << a.temps;
        // These plain pointers stay valid because images keeps a reference to every image until
        // the end of the test.
        if (a.ordre >= 0) parOrdre[a.ordre] = im.get();
        images.push_back(std::move(im));
    }
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    // Three and not four: time 1000 on a scale of 20 is 50 seconds away, so the last image comes
    // back through the stop.
    ASSERT_TRUE(rappel.attendre(3));
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    // Seconde activation : l'ordre repart de 0.
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);
    ASSERT_EQ(s->EnableVideoOutput(code("essa"), 0), S_OK);
    // Playback is not started this time: disabling the output is enough to return the waiting
    // image.
    ASSERT_EQ(s->ScheduleVideoFrame(images[0].get(), 7, 1, 20), S_OK);
    ASSERT_EQ(s->DisableVideoOutput(), S_OK);

    const auto planifiees = lignes("planifiee");
    const auto l = lignes("image");
    const auto a = rappel.achevements();
    // Four accepted calls and one from the second activation make five; the refused ones leave
    // neither a scheduling line nor a completion.
    ASSERT_EQ(planifiees.size(), 5u);
    ASSERT_EQ(l.size(), 5u);
    ASSERT_EQ(a.size(), 5u);
    int64_t ordre = 0;
    // Walks the accepted calls alone, so that ordre follows the journal lines while the refused
    // calls are passed over.
    for (const auto& ap : appels) {
        if (ap.ordre < 0) continue;
        EXPECT_EQ(planifiees[ordre]["ordre"], ordre);
        EXPECT_EQ(planifiees[ordre]["temps"], ap.temps);
        ++ordre;
    }
    EXPECT_EQ(planifiees[4]["ordre"], 0);
    EXPECT_EQ(planifiees[4]["temps"], 7);
    std::set<int64_t> revenus;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(l[i].dump());
        // Completions are matched by the rank they carry, not by their position. Journal line i
        // and callback i must, however, concern the same image.
        const int64_t o = l[i]["ordre"].get<int64_t>();
        ASSERT_TRUE(parOrdre.count(o));
        EXPECT_TRUE(revenus.insert(o).second) << "un seul achèvement par image acceptée";
        EXPECT_EQ(l[i]["temps"], planifiees[o]["temps"]);
        EXPECT_EQ(a[i].image, parOrdre[o]) << "l'ordre du journal est celui de l'image rendue au rappel";
    }
    EXPECT_EQ(revenus.size(), 4u);
    EXPECT_EQ(l[3]["ordre"], 3);
    EXPECT_EQ(l[3]["resultat"], "videe");
    EXPECT_EQ(l[4]["ordre"], 0);
    EXPECT_EQ(l[4]["temps"], 7);
    EXPECT_EQ(l[4]["resultat"], "videe");
    EXPECT_EQ(a[4].image, static_cast<IDeckLinkVideoFrame_v14_2_1*>(images[0].get()));
    const auto fins = lignes("finSortie");
    // One line for each time the output was disabled, with no image still held.
    ASSERT_EQ(fins.size(), 2u);
    for (const auto& f : fins) EXPECT_EQ(f["tenues"], 0);
}

// Une image du programme (enveloppe) vue par QueryInterface : ses valeurs vont au journal.
TEST_F(CarteJournal, MetadonneesDUneImageEnveloppe) {
    // What the envelope announces, and what the journal must show for it. A value missing from
    // valeurs must be missing from the line too, not written as zero.
    struct Cas {
        int64_t espace;
        const char* texte;
        std::map<BMDDeckLinkFrameMetadataID, double> valeurs;
        ordered_json attendu;
    };
    // Three amounts of metadata: two values, none, then all twelve. The expected keys follow the
    // order in which the journal writes them, not the order of the map.
    const Cas cas[] = {
        {bmdColorspaceRec2020, "2020",
         {{bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance, 1000},
          {bmdDeckLinkFrameMetadataHDRMaximumContentLightLevel, 400.5}},
         {{"maxi", 1000.0}, {"maxCll", 400.5}}},
        {bmdColorspaceRec601, "r601", {}, ordered_json::object()},
        {bmdColorspaceRec709, "r709",
         {{bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedX, 0.708},
          {bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedY, 0.292},
          {bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenX, 0.17},
          {bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenY, 0.797},
          {bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueX, 0.131},
          {bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueY, 0.046},
          {bmdDeckLinkFrameMetadataHDRWhitePointX, 0.3127},
          {bmdDeckLinkFrameMetadataHDRWhitePointY, 0.329},
          {bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance, 1000},
          {bmdDeckLinkFrameMetadataHDRMinDisplayMasteringLuminance, 0.0001},
          {bmdDeckLinkFrameMetadataHDRMaximumContentLightLevel, 1000},
          {bmdDeckLinkFrameMetadataHDRMaximumFrameAverageLightLevel, 400}},
         {{"rougeX", 0.708}, {"rougeY", 0.292}, {"vertX", 0.17}, {"vertY", 0.797}, {"bleuX", 0.131},
          {"bleuY", 0.046}, {"blancX", 0.3127}, {"blancY", 0.329}, {"maxi", 1000.0}, {"mini", 0.0001},
          {"maxCll", 1000.0}, {"maxFall", 400.0}}},
    };
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    auto carteImage = image(0);
    // The driver receives the address of each envelope. Holding them by unique_ptr lets the vector
    // grow without moving the objects themselves.
    std::vector<std::unique_ptr<ImageEnveloppe>> enveloppes;
    for (size_t i = 0; i < std::size(cas); ++i) {
        auto e = std::make_unique<ImageEnveloppe>(carteImage.get());
        e->espace = cas[i].espace;
        // A different value for each image, from 1 to 3, so that metadata attached to the wrong
        // image would be seen.
        e->eotf = (int64_t) i + 1;
        e->valeurs = cas[i].valeurs;
        ASSERT_EQ(s->ScheduleVideoFrame(e.get(), (int64_t) i, 1, 20), S_OK);
        // The one reference is the driver's; it must be back to 0 after the completion, while the
        // unique_ptr still keeps the object alive.
        EXPECT_EQ(e->compte_.load(), 1);
        enveloppes.push_back(std::move(e));
    }
    ASSERT_EQ(s->StartScheduledPlayback(0, 20, 1.0), S_OK);
    ASSERT_TRUE(rappel.attendre(std::size(cas)));
    // The first envelope is shown again as a still, to check that the "fixe" line carries metadata
    // as well.
    ASSERT_EQ(s->DisplayVideoFrameSync(enveloppes[0].get()), S_OK);
    ASSERT_EQ(s->StopScheduledPlayback(0, nullptr, 0), S_OK);
    ASSERT_TRUE(rappel.attendreArret());
    const auto a = rappel.achevements();
    const auto l = lignes("image");
    ASSERT_EQ(l.size(), std::size(cas));
    for (size_t i = 0; i < std::size(cas); ++i) {
        SCOPED_TRACE(cas[i].texte);
        EXPECT_EQ(a[i].image, static_cast<IDeckLinkVideoFrame_v14_2_1*>(enveloppes[i].get()))
            << "l'achèvement rend l'objet confié, non l'image qu'il enveloppe";
        EXPECT_EQ(enveloppes[i]->compte_.load(), 0) << "références rendues, métadonnées comprises";
        EXPECT_GE(enveloppes[i]->demandesMeta.load(), 1);
        ordered_json meta = {{"espace", cas[i].texte}, {"eotf", (int64_t) i + 1}, {"drapeaux", 2}};
        for (auto it = cas[i].attendu.begin(); it != cas[i].attendu.end(); ++it) meta[it.key()] = it.value();
        // Comparing the texts also checks the key order and the kind of number: 1000.0 and 1000
        // are equal as values but are not written alike.
        EXPECT_EQ(l[i]["meta"].dump(), meta.dump());
    }
    const auto fixe = lignes("fixe");
    ASSERT_EQ(fixe.size(), 1u);
    EXPECT_EQ(fixe[0]["meta"]["espace"], "2020");
    EXPECT_EQ(fixe[0]["meta"]["maxi"], 1000.0);
}

TEST_F(CarteJournal, EmpreintesEtEnregistrementDesImagesALAntenne) {
    const auto chemin = dossier.chemin("antenne.raw");
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"empreintes", true}, {"enregistrement", chemin.string()}}));
    std::vector<Ref<IDeckLinkMutableVideoFrame_v14_2_1>> im;
    // Fills 0, 10, 20 and 30 give four distinct contents.
    for (uint8_t i = 0; i < 4; ++i) im.push_back(image((uint8_t) (10 * i)));
    // Copies the whole raster, padding included, as both the checksum and the recording cover
    // complete rows.
    auto octetsDe = [](IDeckLinkVideoFrame_v14_2_1* f) {
        void* p = nullptr;
        f->GetBytes(&p);
        return std::string(static_cast<const char*>(p), (size_t) rangeeEssai * hauteurEssai);
    };
    // Image 0 perdue (passée, une autre est due), puis 2, 1 et 3 à l'heure.
    ASSERT_EQ(s->ScheduleVideoFrame(im[0].get(), 4, 1, 20), S_OK);
    // Scheduled as 0, 2, 1, 3, so the expected order is that of the times and cannot be mistaken
    // for the order of creation.
    ASSERT_EQ(s->ScheduleVideoFrame(im[2].get(), 5, 1, 20), S_OK);
    ASSERT_EQ(s->ScheduleVideoFrame(im[1].get(), 6, 1, 20), S_OK);
    ASSERT_EQ(s->ScheduleVideoFrame(im[3].get(), 7, 1, 20), S_OK);
    // Playback begins at 5, when the image of time 4 and duration 1 has just ended and that of
    // time 5 is due: hence the loss.
    ASSERT_EQ(s->StartScheduledPlayback(5, 20, 1.0), S_OK);
    ASSERT_TRUE(rappel.attendre(4));
    ASSERT_EQ(s->DisplayVideoFrameSync(im[0].get()), S_OK);
    const auto l = lignes("image");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0]["resultat"], "perdue");
    EXPECT_TRUE(l[0]["crc"].is_null()) << "jamais à l'antenne : pas d'empreinte";
    const int ordre[] = {2, 1, 3};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(l[k + 1]["crc"], crc(octetsDe(im[ordre[k]].get()).data(), rangeeEssai * hauteurEssai));
    EXPECT_EQ(lignes("fixe").at(0)["crc"], crc(octetsDe(im[0].get()).data(), rangeeEssai * hauteurEssai));
    // Image 0 comes last because of its display as a still; its lost passage wrote nothing.
    EXPECT_EQ(soutien::lireFichier(chemin),
              octetsDe(im[2].get()) + octetsDe(im[1].get()) + octetsDe(im[3].get()) + octetsDe(im[0].get()))
        << "les octets de chaque image à l'antenne, une fois, dans l'ordre de l'antenne";
}

// `enregistrees` : seules les images confiées de ces rangs, et seulement si elles passent à
// l'antenne ; ni les perdues ni les images fixes.
TEST_F(CarteJournal, EnregistrementDesSeulsRangsChoisis) {
    const auto chemin = dossier.chemin("antenne.raw");
    // Rank 0 is chosen on purpose although it will be lost, and rank 1 is left out although it
    // will be shown: neither condition is enough alone.
    ASSERT_NO_FATAL_FAILURE(ouvrir({{"enregistrement", chemin.string()}, {"enregistrees", {0, 2, 3}}}));
    std::vector<Ref<IDeckLinkMutableVideoFrame_v14_2_1>> im;
    for (uint8_t i = 0; i < 4; ++i) im.push_back(image((uint8_t) (10 * i)));
    // Rang 0 perdu (passé, une autre est due), rangs 1, 2 et 3 à l'heure.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(s->ScheduleVideoFrame(im[i].get(), 4 + i, 1, 20), S_OK);
    ASSERT_EQ(s->StartScheduledPlayback(5, 20, 1.0), S_OK);
    ASSERT_TRUE(rappel.attendre(4));
    // Shows as a still the image whose rank was chosen: it must stay out of the file all the same.
    ASSERT_EQ(s->DisplayVideoFrameSync(im[0].get()), S_OK);
    ASSERT_EQ(lignes("image").at(0)["resultat"], "perdue");
    void* p2 = nullptr;
    void* p3 = nullptr;
    im[2]->GetBytes(&p2);
    im[3]->GetBytes(&p3);
    const size_t taille = (size_t) rangeeEssai * hauteurEssai;
    // Four images were shown, counting the still, yet two rasters are expected, one after the
    // other with nothing between them.
    EXPECT_EQ(soutien::lireFichier(chemin), std::string(static_cast<const char*>(p2), taille) + std::string(static_cast<const char*>(p3), taille))
        << "les rangs 2 et 3 seulement";
}

TEST_F(CarteJournal, DeuxCartesChacuneSaSortieEtSonIndex) {
    // Written directly, since ouvrir takes the first card alone. Each card has one mode that the
    // other lacks, which shows whose table an output consults.
    installer(dossier, {{"journal", dossier.chemin("journal.jsonl").string()},
                        {"cartes", {{{"modes", {modeEssai()}}}, {{"modes", {modeEssai("autr")}}}}}});
    auto premiere = carte(0), seconde = carte(1);
    auto s0 = sortie(premiere.get()), s1 = sortie(seconde.get());
    ASSERT_TRUE(s0 && s1);
    EXPECT_NE(s1->EnableVideoOutput(code("essa"), 0), S_OK) << "mode de l'autre carte";
    // The second card is enabled first, so an index that merely followed the order of activation
    // would be wrong.
    ASSERT_EQ(s1->EnableVideoOutput(code("autr"), 0), S_OK);
    ASSERT_EQ(s0->EnableVideoOutput(code("essa"), 0), S_OK) << "chaque carte a sa propre sortie";
    ASSERT_EQ(s1->DisableVideoOutput(), S_OK);
    ASSERT_EQ(s0->DisableVideoOutput(), S_OK);
    std::vector<std::pair<std::string, int>> vus;
    for (auto& l : lignes()) vus.push_back({l["ev"].get<std::string>(), l["carte"].get<int>()});
    // Four lines for five calls: the refused activation is not journalled. The others appear in
    // call order with the index of their own card.
    EXPECT_EQ(vus, (std::vector<std::pair<std::string, int>>{
                       {"sortie", 1}, {"sortie", 0}, {"finSortie", 1}, {"finSortie", 0}}));
    EXPECT_EQ(lignes().at(0)["mode"], "autr");
}

}  // namespace
