// L'inventaire `liste`, par le vrai programme, sur des installations virtuelles.
//
// Les documents attendus sont écrits à la main, octet pour octet : ce que le parent lit.
#include "soutien/processus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using soutien::Dossier;

// Opening of the first card's object as most cases expect it, left after a comma so that each case
// appends its own flags and modes. The ~ in the raw string delimiter is needed because the text
// itself holds )" after "(1", which would end a plain R"( string. Cases that change the index,
// persistant, modele or nom can't use it.
const std::string debutCarte0 =
    R"~({"index":0,"persistant":1,"modele":"Carte virtuelle 8K","nom":"Carte virtuelle 8K (1)",)~";

// Un mode de la carte virtuelle et l'objet que l'inventaire doit en écrire.
json modeHp25() {
    // The description gives one champs code and a list of pixel names, where the inventory writes
    // entrelace and three booleans. Change this and objetHp25 together. An echelle of 25000 over a
    // duree of 1000 makes 25 images per second.
    return {{"id", "Hp25"},    {"nom", "1080p25"},  {"largeur", 1920},     {"hauteur", 1080},
            {"duree", 1000},   {"echelle", 25000},  {"champs", "prog"},    {"pixels", {"v210", "2vuy", "R12L"}}};
}
// What modeHp25 must come out as: "prog" gives entrelace false, and the three pixel names give
// three true flags. No comma or bracket follows, so each case closes the lists itself.
const std::string objetHp25 =
    R"({"id":"Hp25","nom":"1080p25","largeur":1920,"hauteur":1080,"duree":1000,"echelle":25000,"entrelace":false,"v210":true,"2vuy":true,"r12l":true})";

// Only the id, champs and pixels vary, so a difference in the output comes from those. The name is
// derived from the id with its padding: "psf " gives "mode psf ", trailing space included. An
// empty pixels vector becomes an empty array.
json mode(const std::string& id, const std::string& champs, std::vector<std::string> pixels) {
    return {{"id", id},   {"nom", "mode " + id}, {"largeur", 1280}, {"hauteur", 720},
            {"duree", 1001}, {"echelle", 60000}, {"champs", champs}, {"pixels", pixels}};
}

// The folder belongs to the caller and must stay alive during the run. What installation() returns
// goes where ListeDescription passes VORMEL_CARTES by hand.
soutien::Resultat lister(Dossier& dossier, const json& installation) {
    return soutien::executer({"liste"}, dossier.installation(installation));
}

// --- Une table d'installations et leurs documents ---

struct CasListe {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* nom;
    json installation;
    std::string document;  // sans le saut de ligne final
};

// GoogleTest finds this function by argument lookup and prints the case by its name; without it,
// messages would show the raw bytes of the structure.
void PrintTo(const CasListe& c, std::ostream* os) { *os << c.nom; }

std::vector<CasListe> cas() {
    return {
        {"pilote_absent", {{"pilote", false}}, R"({"pilote":false,"cartes":[]})"},
        {"sans_carte", {{"cartes", json::array()}}, R"({"pilote":true,"version":"14.2.1","cartes":[]})"},
        {"version_nulle", {{"version", nullptr}, {"cartes", json::array()}},
         R"({"pilote":true,"version":"","cartes":[]})"},
        {"version_echappee", {{"version", "15.0 \"b\xc3\xaa" "ta\"\n"}, {"cartes", json::array()}},
         "{\"pilote\":true,\"version\":\"15.0 \\\"b\xc3\xaa" "ta\\\"\\u000a\",\"cartes\":[]}"},
        {"une_carte_par_defaut",
         {{"cartes", {{{"modes", {modeHp25()}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":true,"interface":true,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[)" +
             objetHp25 + "]}]}"},
        // Dominances des trames, formats acceptés ; un mode sans YUV 10 ni 8 bits n'est pas listé.
        {"modes_champs_et_formats",
         {{"cartes",
           {{{"modes",
              {mode("prog", "prog", {"v210", "2vuy", "R12L"}), mode("psf ", "psf ", {"v210"}),
               mode("lowr", "lowr", {"2vuy"}), mode("R12L", "prog", {"R12L"}), mode("uppr", "uppr", {"v210", "R12L"}),
               mode("rien", "prog", {}), mode("inco", "", {"2vuy", "R12L"})}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":true,"interface":true,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[)"
             R"({"id":"prog","nom":"mode prog","largeur":1280,"hauteur":720,"duree":1001,"echelle":60000,"entrelace":false,"v210":true,"2vuy":true,"r12l":true},)"
             R"({"id":"psf ","nom":"mode psf ","largeur":1280,"hauteur":720,"duree":1001,"echelle":60000,"entrelace":false,"v210":true,"2vuy":false,"r12l":false},)"
             R"({"id":"lowr","nom":"mode lowr","largeur":1280,"hauteur":720,"duree":1001,"echelle":60000,"entrelace":true,"v210":false,"2vuy":true,"r12l":false},)"
             R"({"id":"uppr","nom":"mode uppr","largeur":1280,"hauteur":720,"duree":1001,"echelle":60000,"entrelace":true,"v210":true,"2vuy":false,"r12l":true},)"
             R"({"id":"inco","nom":"mode inco","largeur":1280,"hauteur":720,"duree":1001,"echelle":60000,"entrelace":true,"v210":false,"2vuy":true,"r12l":true})"
             "]}]}"},
        {"capture_seule",
         {{"cartes", {{{"video", 1}, {"branchements", 1}, {"modes", {modeHp25()}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":false,"interface":false,"hdr":true,"annonceEspace":true,"branchements":["SDI"],"modes":[]}]})"},
        // Une carte de capture d'abord : la suivante garde l'index qui la choisit dans joue.
        {"deux_cartes_premiere_capture",
         {{"cartes", {{{"video", 1}, {"modes", {modeHp25()}}}, {{"modes", {modeHp25()}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":false,"interface":false,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[]},)"
             R"~({"index":1,"persistant":2,"modele":"Carte virtuelle 8K","nom":"Carte virtuelle 8K (2)",)~"
             R"("sortie":true,"interface":true,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[)" +
             objetHp25 + "]}]}"},
        {"noms_echappes_et_accents",
         {{"cartes",
           {{{"modele", "Mod\xc3\xa8le \"Q\" \\ x"},
             {"nom", "a\x01" "b\x1f" "c\nd\te\x7f"},
             {"persistant", -5},
             {"modes", {{{"id", "Hp25"}, {"nom", "p\xc3\xa9riode \"25\""}, {"largeur", 1920}, {"hauteur", 1080},
                         {"duree", 1000}, {"echelle", 25000}, {"champs", "prog"}, {"pixels", {"v210"}}}}}}}}},
         "{\"pilote\":true,\"version\":\"14.2.1\",\"cartes\":[{\"index\":0,\"persistant\":-5,"
         "\"modele\":\"Mod\xc3\xa8le \\\"Q\\\" \\\\ x\",\"nom\":\"a\\u0001b\\u001fc\\u000ad\\u0009e\x7f\","
         R"("sortie":true,"interface":true,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[)"
         "{\"id\":\"Hp25\",\"nom\":\"p\xc3\xa9riode \\\"25\\\"\",\"largeur\":1920,\"hauteur\":1080,\"duree\":1000,"
         "\"echelle\":25000,\"entrelace\":false,\"v210\":true,\"2vuy\":false,\"r12l\":false}]}]}"},
        // Sans interface d'attributs : tout ce qui en vient prend sa valeur par défaut.
        {"sans_attributs",
         {{"cartes", {{{"attributs", false}, {"modes", {modeHp25()}}}}}},
         R"~({"pilote":true,"version":"14.2.1","cartes":[{"index":0,"persistant":0,"modele":"Carte virtuelle 8K","nom":"Carte virtuelle 8K (1)",)~"
         R"("sortie":false,"interface":false,"hdr":false,"annonceEspace":false,"branchements":[],"modes":[]}]})"},
        {"sans_interface_de_sortie",
         {{"cartes", {{{"interface", false}, {"video", 2}, {"modes", {modeHp25()}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":true,"interface":false,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[]}]})"},
        {"appels_rates",
         {{"cartes",
           {{{"modele", nullptr},
             {"nom", nullptr},
             {"persistant", nullptr},
             {"hdr", nullptr},
             {"annonceEspace", nullptr},
             {"modes", {modeHp25()}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[{"index":0,"persistant":0,"modele":"","nom":"",)"
         R"("sortie":true,"interface":true,"hdr":false,"annonceEspace":false,"branchements":["SDI","HDMI"],"modes":[)" +
             objetHp25 + "]}]}"},
        {"video_illisible_drapeaux_mixtes",
         {{"cartes", {{{"video", nullptr}, {"hdr", false}, {"annonceEspace", true}, {"modes", {modeHp25()}}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":false,"interface":false,"hdr":false,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[]}]})"},
        {"sortie_sans_mode",
         {{"cartes", {{{"hdr", true}, {"annonceEspace", false}, {"modes", json::array()}}}}},
         R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
             R"("sortie":true,"interface":true,"hdr":true,"annonceEspace":false,"branchements":["SDI","HDMI"],"modes":[]}]})"},
    };
}

class Liste : public testing::TestWithParam<CasListe> {};

// The output is compared as bytes, so key order and spacing count as much as the values. The final
// newline is added here because the table leaves it out.
TEST_P(Liste, Document) {
    Dossier dossier;
    const auto r = lister(dossier, GetParam().installation);
    EXPECT_EQ(r.statut, 0);
    EXPECT_EQ(r.sortie, GetParam().document + "\n");
    EXPECT_EQ(r.erreurs, "");
    // With exceptions turned off by the third argument, bad text yields a discarded value and a
    // plain failure. As the comparison above only matches two texts, this also catches a
    // handwritten document that isn't valid JSON.
    EXPECT_FALSE(json::parse(r.sortie, nullptr, false).is_discarded()) << "pas du JSON : " << r.sortie;
}

// The lambda turns nom into the suffix, giving for instance
// Installations/Liste.Document/pilote_absent.
INSTANTIATE_TEST_SUITE_P(Installations, Liste, testing::ValuesIn(cas()),
                         [](const auto& info) { return std::string(info.param.nom); });

// --- Branchements de sortie : les cinq bits connus, dans leur ordre ; les autres ignorés ---

TEST(ListeBranchements, BitsConnusSeulement) {
    // Bits 1, 2, 4, 8 and 16 stand for the five names in the order of row 31. In the fifth row, 4
    // | 16 | 64 is 84: 4 and 16 give two names, and 64 adds nothing.
    const struct {
        int valeur;
        // Only what goes between the brackets, so an empty text means an empty list.
        const char* liste;
    } table[] = {
        {0, ""},
        {3, R"("SDI","HDMI")"},
        {32, ""},
        {31, R"("SDI","HDMI","SDI optique","Composantes","Composite")"},
        {4 | 16 | 64, R"("SDI optique","Composite")"},
        {8, R"("Composantes")"},
    };
    for (const auto& c : table) {
        Dossier dossier;
        // A "video" of 1 makes a card without output, whose modes list stays empty; the document
        // then ends just after branchements, with a tail short enough to write here.
        const auto r = lister(dossier, {{"cartes", {{{"video", 1}, {"branchements", c.valeur}}}}});
        EXPECT_EQ(r.statut, 0);
        const std::string attendu = std::string(R"("branchements":[)") + c.liste + R"(],"modes":[]}]})" + "\n";
        // The subtraction below is unsigned: an output shorter than the tail would wrap round and
        // make substr throw. The assertion stops the test first, remaining rows included.
        ASSERT_GE(r.sortie.size(), attendu.size()) << r.sortie;
        EXPECT_EQ(r.sortie.substr(r.sortie.size() - attendu.size()), attendu) << "vocn = " << c.valeur;
    }
}

// --- Une description illisible : le pilote se dit absent, et en dit un mot sur stderr ---

TEST(ListeDescription, IllisibleOuInvalideCommeAbsent) {
    Dossier dossier;
    dossier.ecrireFichier("casse.json", "{\"cartes\": [ {\"modele\": ");
    // This path is never written, so it covers the missing file, while casse.json covers JSON cut
    // off in the middle of a value.
    const std::string absent = dossier.chemin("absent.json").string();
    const std::string casse = dossier.chemin("casse.json").string();
    for (const std::string& chemin : {absent, casse}) {
        const auto r = soutien::executer({"liste"}, {{"VORMEL_CARTES", chemin}});
        EXPECT_EQ(r.statut, 0);
        EXPECT_EQ(r.sortie, "{\"pilote\":false,\"cartes\":[]}\n");
        // Must come before the newline check: on an empty text, find gives npos and size() - 1
        // wraps to the same value, so that check would pass.
        ASSERT_FALSE(r.erreurs.empty()) << chemin;
        // The first newline has to be the last byte, which rules out both a second line and an
        // unterminated one.
        EXPECT_EQ(r.erreurs.find('\n'), r.erreurs.size() - 1) << "une seule ligne attendue : " << r.erreurs;
        EXPECT_NE(r.erreurs.find(chemin), std::string::npos) << r.erreurs;
    }
}

// --- L'installation par défaut, entière, contre la table des modes de la carte virtuelle ---

// Les modes de modes.tsv, comme l'inventaire doit les écrire (ceux qui ont v210 ou 2vuy).
std::string modesAttendus() {
    std::ifstream f(VORMEL_DOSSIER_TESTS "/../decklink/virtuelle/modes.tsv");
    // GoogleTest's fatal assertions need a function returning void, so this one only records the
    // failure. A missing file then gives an empty text, on which DocumentEntier stops.
    EXPECT_TRUE(f.good()) << "modes.tsv introuvable";
    std::string r;
    bool entete = true;
    for (std::string ligne; std::getline(f, ligne);) {
        if (ligne.empty() || ligne[0] == '#') continue;
        if (entete) {  // la ligne des noms de colonnes
            entete = false;
            continue;
        }
        std::vector<std::string> champs;
        std::stringstream s(ligne);
        // getline yields no field after a final tab, so a row whose last column is empty counts
        // seven fields and fails the check below. Spaces are kept, which the four-character code
        // "psf " relies on.
        for (std::string c; std::getline(s, c, '\t');) champs.push_back(c);
        EXPECT_EQ(champs.size(), 8u) << ligne;
        // The expectation above doesn't stop the function; this skip keeps champs[7] within
        // bounds.
        if (champs.size() != 8) continue;
        std::set<std::string> pixels;
        std::stringstream p(champs[7]);
        for (std::string c; std::getline(p, c, ',');) pixels.insert(c);
        auto a = [&](const char* format) { return pixels.count(format) ? std::string("true") : std::string("false"); };
        // R12L alone doesn't get a mode listed, the same rule as in modes_champs_et_formats.
        if (!pixels.count("v210") && !pixels.count("2vuy")) continue;
        // Any other code counts as interlaced, as the empty one does in the table of cases.
        const bool progressif = champs[6] == "prog" || champs[6] == "psf ";
        // Testing the text built so far, not the row number, keeps skipped rows from leaving a
        // stray comma.
        if (!r.empty()) r += ',';
        // Columns are copied as they stand, numbers included, without escaping. This holds as long
        // as no name in the table contains a quote, a backslash or a control character.
        r += "{\"id\":\"" + champs[0] + "\",\"nom\":\"" + champs[1] + "\",\"largeur\":" + champs[2] +
             ",\"hauteur\":" + champs[3] + ",\"duree\":" + champs[4] + ",\"echelle\":" + champs[5] +
             ",\"entrelace\":" + (progressif ? "false" : "true") + ",\"v210\":" + a("v210") + ",\"2vuy\":" + a("2vuy") +
             ",\"r12l\":" + a("R12L") + "}";
    }
    return r;
}

TEST(ListeDefaut, DocumentEntier) {
    const std::string modes = modesAttendus();
    ASSERT_FALSE(modes.empty());
    Dossier dossier;
    // An empty description leaves everything to the defaults: one card, with its modes expected in
    // the order of the table.
    const auto r = lister(dossier, json::object());
    EXPECT_EQ(r.statut, 0);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.sortie, R"({"pilote":true,"version":"14.2.1","cartes":[)" + debutCarte0 +
                            R"("sortie":true,"interface":true,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[)" +
                            modes + "]}]}\n");
}

// --- Des noms très longs et très échappés : rien n'est coupé, le document reste du JSON ---

TEST(ListeNomsLongs, RienNEstCoupe) {
    const std::string modele(400, '"');           // 400 octets, 802 une fois entre guillemets
    std::string nomMode(250, '\x01');               // 1502 caractères une fois échappé
    std::string accents;                            // 600 octets : coupé à 510, entre deux caractères
    for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
    // Only the name changes, so the rest of the expected mode is still that of Hp25.
    json m = modeHp25();
    m["nom"] = nomMode;
    Dossier dossier;
    const auto r = lister(dossier, {{"cartes", {{{"modele", modele}, {"nom", accents}, {"modes", {m}}}}}});
    EXPECT_EQ(r.statut, 0);

    std::string modeleEchappe, nomModeEchappe;
    for (int i = 0; i < 400; ++i) modeleEchappe += "\\\"";
    for (int i = 0; i < 250; ++i) nomModeEchappe += "\\u0001";
    // The card's nom is the one text expected shortened: 510 of its 600 bytes, or 255 of 300
    // two-byte characters, so no character is split. The modele and the mode's name must come out
    // whole.
    EXPECT_EQ(r.sortie, R"({"pilote":true,"version":"14.2.1","cartes":[{"index":0,"persistant":1,"modele":")" +
                            modeleEchappe + R"(","nom":")" + accents.substr(0, 510) +
                            R"(","sortie":true,"interface":true,"hdr":true,"annonceEspace":true,"branchements":["SDI","HDMI"],"modes":[{"id":"Hp25","nom":")" +
                            nomModeEchappe +
                            R"(","largeur":1920,"hauteur":1080,"duree":1000,"echelle":25000,"entrelace":false,"v210":true,"2vuy":true,"r12l":true}]}]})" +
                            "\n");

    json d = json::parse(r.sortie, nullptr, false);  // non constant : [] sur une clé absente ne plante pas
    ASSERT_FALSE(d.is_discarded()) << "le document n'est plus du JSON";
    // On a non-constant array, [] fills a missing index with null, so the size is checked before
    // the mode is read.
    ASSERT_EQ(d["cartes"][0]["modes"].size(), 1u) << r.sortie;
    // Reading the values back must give the original strings, which shows that the escaping loses
    // nothing.
    EXPECT_EQ(d["cartes"][0]["modele"], modele);
    EXPECT_EQ(d["cartes"][0]["modes"][0]["nom"], nomMode);
    EXPECT_EQ(d["cartes"][0]["modes"][0]["r12l"], true);
}

}  // namespace
