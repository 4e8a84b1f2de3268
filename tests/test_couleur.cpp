// La description de couleur : lecture et normalisation d'une charge de COUL, la ligne
// `couleur`, les réponses de l'enveloppe au pilote, et le choix entre image nue et enveloppe.
#include "joue/couleur.hpp"
#include "joue/joue.hpp"
#include "sortie.hpp"

#include "soutien/fausse_image.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using soutien::FausseImage;

// Une charge de COUL, petit-boutiste, comme le parent l'écrit.
std::string charge(uint32_t espace, uint32_t eotf, uint32_t drapeaux, const double (&reels)[12]) {
    // Lays out 112 bytes: four 32-bit words (space, EOTF, flags, the reserved word), then the
    // twelve doubles in the caller's order. Bytes are produced by shifting, so the result doesn't
    // depend on the host's own byte order.
    std::string s;
    auto mot = [&](uint32_t v) {
        // Lowest byte first: 2020 is 0x07E4, so it is written E4 07 00 00.
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    mot(espace);
    mot(eotf);
    mot(drapeaux);
    mot(0xDEADBEEF);  // réservé : sans effet
    for (double r : reels) {
        // Works on the bit pattern rather than the number, so that NaN, infinities and -0.0 reach
        // the reader unchanged.
        const auto v = std::bit_cast<uint64_t>(r);
        for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    }
    return s;
}

// Goes through `lireCouleur` instead of filling the structure directly, so the tests below receive
// a description that is already normalised. Only `maxi`, the ninth real, varies; the other reals
// are the values that the GetFloat test expects back.
Couleur couleurDe(uint32_t espace, uint32_t eotf, uint32_t drapeaux, double maxi = 1000) {
    const double reels[12] = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290, maxi, 0.0001, 1200, 400};
    const std::string s = charge(espace, eotf, drapeaux, reels);
    return lireCouleur(reinterpret_cast<const unsigned char*>(s.data()));
}

TEST(LireCouleur, ChampsEtReelsExacts) {
    // Values picked to expose any loss: 1e-300 and 1e300 don't fit in a float, and -0.0 equals 0.0
    // under ==, which is why the comparison below is made on bits.
    const double reels[12] = {0.708, -0.0, 1e-300, 3.5, 1e300, 0.046, 0.3127, 0.329, 4000, 0.005, 1e6, 123.25};
    const std::string s = charge(2020, 2, 3, reels);
    const Couleur c = lireCouleur(reinterpret_cast<const unsigned char*>(s.data()));
    EXPECT_EQ(c.espace, 2020u);
    EXPECT_EQ(c.eotf, 2u);
    EXPECT_EQ(c.drapeaux, 3u);
    // Listed in payload order, so index i here matches index i of `reels`; two swapped fields in
    // the reader would show up as two failing indices.
    const double lus[12] = {c.rougeX, c.rougeY, c.vertX, c.vertY, c.bleuX, c.bleuY,
                            c.blancX, c.blancY, c.maxi,  c.mini,  c.maxCll, c.maxFall};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>(lus[i]), std::bit_cast<uint64_t>(reels[i])) << "réel " << i;
}

// The first pair is what the payload carries, the second what must remain after reading.
struct CasNormalisation {
    uint32_t espace, eotf, espaceGarde, eotfGarde;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, instead of
// dumping its raw bytes.
void PrintTo(const CasNormalisation& c, std::ostream* os) { *os << c.espace << "/" << c.eotf; }

class Normalisation : public testing::TestWithParam<CasNormalisation> {};

TEST_P(Normalisation, EspaceEtEotf) {
    const auto cas = GetParam();
    const Couleur c = couleurDe(cas.espace, cas.eotf, 1);
    EXPECT_EQ(c.espace, cas.espaceGarde);
    EXPECT_EQ(c.eotf, cas.eotfGarde);
}

// Spaces 601, 709 and 2020 are kept and others become 709. EOTF 7 is kept while 8, 9 and
// 0xFFFFFFFF become 0, so the boundary lies between 7 and 8.
INSTANTIATE_TEST_SUITE_P(Cas, Normalisation,
                         testing::Values(CasNormalisation{601, 0, 601, 0}, CasNormalisation{709, 3, 709, 3},
                                         CasNormalisation{2020, 7, 2020, 7}, CasNormalisation{1234, 9, 709, 0},
                                         CasNormalisation{0, 8, 709, 0}, CasNormalisation{2021, 0xFFFFFFFF, 709, 0}));

// Inputs first, then the values expected in the JSON. `maxiLu` is a json value rather than a
// double because the expected answer can be null.
struct CasLigne {
    const char* nom;
    uint32_t espace, eotf, drapeaux;
    double maxi;
    uint32_t espaceLu, eotfLu;
    nlohmann::json maxiLu;
    bool annonce;
};

void PrintTo(const CasLigne& c, std::ostream* os) { *os << c.nom; }

class Ligne : public testing::TestWithParam<CasLigne> {};

TEST_P(Ligne, JsonValableEtValeurs) {
    const auto cas = GetParam();
    const std::string ligne = ligneCouleur(couleurDe(cas.espace, cas.eotf, cas.drapeaux, cas.maxi));
    // With the third argument false, a syntax error gives a discarded value instead of an
    // exception, so the failure message can show the offending line.
    const auto j = nlohmann::json::parse(ligne, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << ligne;
    // The line comes back without its terminator; the newline appears only in the printed output,
    // as the last test checks.
    EXPECT_EQ(ligne.find('\n'), std::string::npos);
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["ev"], "couleur");
    EXPECT_EQ(j["espace"], cas.espaceLu);
    EXPECT_EQ(j["eotf"], cas.eotfLu);
    // Null is handled apart because `get<double>()` throws on a json null.
    if (cas.maxiLu.is_null()) EXPECT_TRUE(j["maxi"].is_null()) << ligne;
    else EXPECT_DOUBLE_EQ(j["maxi"].get<double>(), cas.maxiLu.get<double>()) << ligne;
    EXPECT_EQ(j["annonce"], cas.annonce);
}

const double infini = std::numeric_limits<double>::infinity();

// Flag bit 1 governs `maxi`: with flags 0 or 2 the line says 0, even for a NaN. With the bit set,
// 999.6 is rounded to 1000 and non-finite values become null, since JSON has no notation for them.
// `annonce` is false only when the normalised pair is 709 with EOTF 0: 1234/9 ends up there, and
// 709/0 stays false despite a maximum of 4000, whereas 601/0 is true.
INSTANTIATE_TEST_SUITE_P(
    Cas, Ligne,
    testing::Values(CasLigne{"hdr10", 2020, 2, 3, 1000, 2020, 2, 1000, true},
                    CasLigne{"sans_drapeaux", 2020, 2, 0, 1000, 2020, 2, 0, true},
                    CasLigne{"seulement_cll", 2020, 2, 2, 1000, 2020, 2, 0, true},
                    CasLigne{"bt601", 601, 0, 0, 0, 601, 0, 0, true},
                    CasLigne{"inconnus_ramenes", 1234, 9, 1, 500, 709, 0, 500, false},
                    CasLigne{"defaut_avec_valeurs", 709, 0, 1, 4000, 709, 0, 4000, false},
                    CasLigne{"arrondi", 2020, 3, 1, 999.6, 2020, 3, 1000, true},
                    CasLigne{"infini", 2020, 2, 1, infini, 2020, 2, nullptr, true},
                    CasLigne{"moins_infini", 2020, 2, 1, -infini, 2020, 2, nullptr, true},
                    CasLigne{"nan", 2020, 2, 1, std::nan(""), 2020, 2, nullptr, true},
                    CasLigne{"immense", 2020, 2, 1, 1e308, 2020, 2, 1e308, true},
                    CasLigne{"nan_sans_drapeau", 2020, 2, 0, std::nan(""), 2020, 2, 0, true}));

// --- L'enveloppe ---

class Enveloppe : public testing::Test {
protected:
    // Must stay declared before `enveloppe`, which takes its address: members are built in this
    // order and destroyed in reverse. The flip flag gives the flags test a bit to find preserved
    // beside the HDR one.
    FausseImage carte{1920, 1080, 5120, bmdFormat10BitYUV, bmdFrameFlagFlipVertical};
    ImageAnnoncee enveloppe{&carte};
};

TEST_F(Enveloppe, TransmetLImageEtAnnonceLesMetadonnees) {
    EXPECT_EQ(enveloppe.GetWidth(), 1920);
    EXPECT_EQ(enveloppe.GetHeight(), 1080);
    EXPECT_EQ(enveloppe.GetRowBytes(), 5120);
    EXPECT_EQ(enveloppe.GetPixelFormat(), bmdFormat10BitYUV);
    EXPECT_EQ(enveloppe.GetFlags(), bmdFrameFlagFlipVertical | bmdFrameContainsHDRMetadata);
    void *a = nullptr, *b = nullptr;
    EXPECT_EQ(enveloppe.GetBytes(&a), S_OK);
    carte.GetBytes(&b);
    EXPECT_EQ(a, b);
    // The two calls are expected to return different error codes, so an answer invented by the
    // wrapper or forwarded to the wrong method would be noticed; the counters then confirm that
    // each call reached the card's image once.
    EXPECT_EQ(enveloppe.GetTimecode(0, nullptr), E_FAIL);
    EXPECT_EQ(enveloppe.GetAncillaryData(nullptr), E_ACCESSDENIED);
    EXPECT_EQ(carte.appelsCode, 1);
    EXPECT_EQ(carte.appelsAnnexe, 1);
    // Sans drapeaux, le bit HDR est là quand même.
    carte.SetFlags(0);
    // The flags are read from the wrapped image at each call: a copy taken at construction would
    // still contain the flip bit.
    EXPECT_EQ(enveloppe.GetFlags(), bmdFrameContainsHDRMetadata);
}

TEST_F(Enveloppe, EtatInitial) {
    // The count starts at 1, for the owner, before any AddRef.
    EXPECT_EQ(enveloppe.compte.load(), 1u);
    EXPECT_EQ(enveloppe.couleur.espace, 709u);
    EXPECT_EQ(enveloppe.couleur.eotf, 0u);
    EXPECT_EQ(enveloppe.couleur.drapeaux, 0u);
    int64_t v = 0;
    EXPECT_EQ(enveloppe.GetInt(bmdDeckLinkFrameMetadataColorspace, &v), S_OK);
    EXPECT_EQ(v, int64_t(bmdColorspaceRec709));
}

struct CasEspace {
    uint32_t espace;
    int64_t code;
};

void PrintTo(const CasEspace& c, std::ostream* os) { *os << c.espace; }

// `Enveloppe` already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class EspaceEssai : public Enveloppe, public testing::WithParamInterface<CasEspace> {};

TEST_P(EspaceEssai, GetIntDonneEspaceEtEotf) {
    // Flags are 0 on purpose: space and EOTF are answered without any validity bit.
    enveloppe.couleur = couleurDe(GetParam().espace, 3, 0);
    int64_t v = -1;
    EXPECT_EQ(enveloppe.GetInt(bmdDeckLinkFrameMetadataColorspace, &v), S_OK);
    EXPECT_EQ(v, GetParam().code);
    EXPECT_EQ(enveloppe.GetInt(bmdDeckLinkFrameMetadataHDRElectroOpticalTransferFunc, &v), S_OK);
    EXPECT_EQ(v, 3);
    // 42 is a sentinel. The luminance is a real, so asking for it as an integer is refused and the
    // caller's variable must keep its value.
    v = 42;
    EXPECT_EQ(enveloppe.GetInt(bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance, &v), E_INVALIDARG);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(enveloppe.GetInt(bmdDeckLinkFrameMetadataColorspace, nullptr), E_POINTER);
}

INSTANTIATE_TEST_SUITE_P(Cas, EspaceEssai,
                         testing::Values(CasEspace{601, bmdColorspaceRec601}, CasEspace{709, bmdColorspaceRec709},
                                         CasEspace{2020, bmdColorspaceRec2020}));

// GetFloat : chaque valeur seulement quand son bit de validité est posé ; rien d'écrit sinon.
TEST_F(Enveloppe, GetFloatSuitLesBitsDeValidite) {
    // Same order as the reals of the payload, so one index serves both arrays. The first ten
    // depend on bit 1 of the flags, the last two (light levels) on bit 2.
    const BMDDeckLinkFrameMetadataID ids[12] = {
        bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedX,   bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedY,
        bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenX, bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenY,
        bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueX,  bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueY,
        bmdDeckLinkFrameMetadataHDRWhitePointX,            bmdDeckLinkFrameMetadataHDRWhitePointY,
        bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance,
        bmdDeckLinkFrameMetadataHDRMinDisplayMasteringLuminance,
        bmdDeckLinkFrameMetadataHDRMaximumContentLightLevel,
        bmdDeckLinkFrameMetadataHDRMaximumFrameAverageLightLevel};
    const double valeurs[12] = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290, 1000, 0.0001, 1200, 400};
    // 4 sets neither validity bit, so it must behave like 0.
    for (uint32_t drapeaux : {0u, 1u, 2u, 3u, 4u}) {
        enveloppe.couleur = couleurDe(2020, 2, drapeaux);
        for (int i = 0; i < 12; ++i) {
            // With flags 2, index 9 gives 2 & 1 = 0 and is refused, while index 10 gives 2 & 2 and
            // is answered.
            const bool valide = (drapeaux & (i < 10 ? 1u : 2u)) != 0;
            double v = -7;
            EXPECT_EQ(enveloppe.GetFloat(ids[i], &v), valide ? S_OK : E_INVALIDARG) << "drapeaux " << drapeaux << " id " << i;
            EXPECT_EQ(v, valide ? valeurs[i] : -7) << "drapeaux " << drapeaux << " id " << i;
            // A null pointer gives E_POINTER even when the value is not valid, so the pointer must
            // be checked before the flags.
            EXPECT_EQ(enveloppe.GetFloat(ids[i], nullptr), E_POINTER);
        }
        double v = -7;
        // The colour space is an integer answer, hence refused here whatever the flags.
        EXPECT_EQ(enveloppe.GetFloat(bmdDeckLinkFrameMetadataColorspace, &v), E_INVALIDARG);
        EXPECT_EQ(v, -7);
    }
    // Les autres questions ne sont jamais répondues.
    enveloppe.couleur = couleurDe(2020, 2, 3);
    bool drapeau = true;
    CFStringRef chaine = nullptr;
    uint32_t taille = 4;
    char tampon[4] = {1, 2, 3, 4};
    EXPECT_EQ(enveloppe.GetFlag(bmdDeckLinkFrameMetadataColorspace, &drapeau), E_INVALIDARG);
    EXPECT_EQ(enveloppe.GetString(bmdDeckLinkFrameMetadataColorspace, &chaine), E_INVALIDARG);
    EXPECT_EQ(enveloppe.GetBytes(bmdDeckLinkFrameMetadataColorspace, tampon, &taille), E_INVALIDARG);
    EXPECT_TRUE(drapeau);
    EXPECT_EQ(chaine, nullptr);
    EXPECT_EQ(taille, 4u);
}

TEST_F(Enveloppe, QueryInterfaceDansLOrdre) {
    // The wrapper has two interface bases at different addresses. QueryInterface must return the
    // address of the base requested; handing out the other one would make the caller use the wrong
    // virtual table.
    auto* premiere = static_cast<IDeckLinkVideoFrame_v14_2_1*>(&enveloppe);
    auto* seconde = static_cast<IDeckLinkVideoFrameMetadataExtensions*>(&enveloppe);
    EXPECT_NE(static_cast<void*>(premiere), static_cast<void*>(seconde));

    EXPECT_EQ(enveloppe.QueryInterface(IID_IDeckLinkVideoFrame_v14_2_1, nullptr), E_POINTER);
    EXPECT_EQ(enveloppe.compte.load(), 1u);

    struct Cas {
        REFIID iid;
        void* attendu;
    };
    // IUnknown must give the same pointer whichever interface is asked, because COM compares that
    // pointer to decide whether two interfaces belong to the same object.
    const Cas cas[] = {{IID_IDeckLinkVideoFrameMetadataExtensions, seconde},
                       {IID_IDeckLinkVideoFrame_v14_2_1, premiere},
                       {CFUUIDGetUUIDBytes(IUnknownUUID), premiere}};
    // Each successful query adds one reference: three identifiers through two interfaces take the
    // count from 1 to 7.
    uint32_t compte = 1;
    for (const auto& c : cas) {
        void* sortie = nullptr;
        EXPECT_EQ(premiere->QueryInterface(c.iid, &sortie), S_OK);
        EXPECT_EQ(sortie, c.attendu);
        EXPECT_EQ(enveloppe.compte.load(), ++compte);
        // Par la seconde interface, la même réponse et le même compte.
        sortie = nullptr;
        EXPECT_EQ(seconde->QueryInterface(c.iid, &sortie), S_OK);
        EXPECT_EQ(sortie, c.attendu);
        EXPECT_EQ(enveloppe.compte.load(), ++compte);
    }
    // Starts non-null so that the check below proves a refusal clears the output; the count must
    // also stay at 7.
    void* sortie = &enveloppe;
    EXPECT_EQ(enveloppe.QueryInterface(IID_IDeckLinkMutableVideoFrame_v14_2_1, &sortie), E_NOINTERFACE);
    EXPECT_EQ(sortie, nullptr);
    EXPECT_EQ(enveloppe.compte.load(), compte);
}

// Both interfaces share one counter: 1, 2, 1, 0, then 1 again. The wrapper is a member of the
// fixture, not a heap object, so a Release that deleted it at zero would corrupt memory.
TEST_F(Enveloppe, ReleaseNeDetruitJamais) {
    auto* seconde = static_cast<IDeckLinkVideoFrameMetadataExtensions*>(&enveloppe);
    EXPECT_EQ(seconde->AddRef(), 2u);
    EXPECT_EQ(enveloppe.Release(), 1u);
    EXPECT_EQ(seconde->Release(), 0u);
    // Toujours vivante (l'analyse d'adresses le verrait sinon) et de nouveau comptée.
    EXPECT_EQ(enveloppe.GetWidth(), 1920);
    EXPECT_EQ(enveloppe.AddRef(), 1u);
}

// --- annoncer ---

class Annoncer : public testing::Test {
protected:
    // `annoncer` finds the wrapper through this map, keyed by the address of the card's image.
    void SetUp() override {
        c.vues.annonces[&carte] = &enveloppe;
        fixer(Couleur{});
    }
    // `couleurCourante` is global and outlives the fixture, so it is put back to its default for
    // the tests that follow.
    void TearDown() override { fixer(Couleur{}); }
    static void fixer(const Couleur& n) {
        // The lock is released when `fixer` returns, so it is not held while `annoncer` or
        // `recevoirCouleur` runs.
        std::lock_guard<std::mutex> garde(couleurVerrou);
        couleurCourante = n;
    }
    Contexte c;
    FausseImage carte;
    ImageAnnoncee enveloppe{&carte};
};

TEST_F(Annoncer, NueParDefautEnveloppeSinon) {
    EXPECT_EQ(annoncer(c, &carte), &carte);

    fixer(couleurDe(2020, 2, 3, 1000));
    IDeckLinkVideoFrame_v14_2_1* remise = annoncer(c, &carte);
    // The cast picks the same base as the returned pointer, so the two addresses can be compared.
    EXPECT_EQ(remise, static_cast<IDeckLinkVideoFrame_v14_2_1*>(&enveloppe));
    EXPECT_EQ(enveloppe.couleur.espace, 2020u);
    EXPECT_EQ(enveloppe.couleur.maxi, 1000);

    // Une description changée ensuite ne touche pas ce qui a été remis.
    fixer(couleurDe(601, 1, 3, 500));
    EXPECT_EQ(enveloppe.couleur.espace, 2020u);
    EXPECT_EQ(annoncer(c, &carte), static_cast<IDeckLinkVideoFrame_v14_2_1*>(&enveloppe));
    // The wrapper holds a copy taken when `annoncer` runs; the new description becomes visible
    // only after this second call.
    EXPECT_EQ(enveloppe.couleur.espace, 601u);
    EXPECT_EQ(enveloppe.couleur.maxi, 500);

    // 709, EOTF 0 avec des valeurs HDR valides : nue, et l'enveloppe garde sa dernière copie.
    fixer(couleurDe(709, 0, 3, 4000));
    EXPECT_EQ(annoncer(c, &carte), &carte);
    EXPECT_EQ(enveloppe.couleur.maxi, 500);
}

TEST_F(Annoncer, RecevoirCouleurRemplaceEtDit) {
    // Only the maximum is non-zero, and flags 1 make it valid, so the 1000 in the printed line can
    // come only from index 8.
    const double reels[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0};
    const std::string s = charge(2020, 2, 1, reels);
    // Capture has to begin before the call and end after the queue is drained, otherwise the line
    // could be written outside it.
    testing::internal::CaptureStdout();
    recevoirCouleur(reinterpret_cast<const unsigned char*>(s.data()));
    attendreSortie(std::chrono::seconds(10));  // `dire` ne fait que mettre la ligne en file
    const std::string sortie = testing::internal::GetCapturedStdout();
    // Compared as text, so this also fixes the key order, 1000 without a decimal point, and a
    // single final newline.
    EXPECT_EQ(sortie, "{\"ev\":\"couleur\",\"espace\":2020,\"eotf\":2,\"maxi\":1000,\"annonce\":true}\n");
    // Taken only now, after `recevoirCouleur` has returned, and released at the end of the body,
    // before TearDown locks the same non-recursive mutex.
    std::lock_guard<std::mutex> garde(couleurVerrou);
    EXPECT_EQ(couleurCourante.espace, 2020u);
    EXPECT_EQ(couleurCourante.eotf, 2u);
    EXPECT_EQ(couleurCourante.maxi, 1000);
}

}  // namespace
