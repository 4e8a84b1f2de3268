// La carte virtuelle dans le processus du test : installation, inventaire, règles COM.
#include "soutien/carte.hpp"

#include <gtest/gtest.h>


#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using nlohmann::json;
using namespace soutien::carte;

class CarteInventaire : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so configuration files written here belong to
    // one test.
    soutien::Dossier dossier;
};

// One row of the table, fields in column order; modesDesSources fills it by position, so
// reordering the members would shift the values.
struct ModeTsv {
    std::string id, nom;
    long largeur, hauteur;
    int64_t duree, echelle;
    std::string champs, pixels;
};

// Le tableau des modes tel qu'il est dans les sources : le pilote doit l'avoir embarqué.
std::vector<ModeTsv> modesDesSources() {
    // The path starts from the tests directory given at build time, so the result does not depend
    // on where the test is run from.
    std::ifstream f(std::string(VORMEL_DOSSIER_TESTS) + "/../decklink/virtuelle/modes.tsv");
    std::vector<ModeTsv> r;
    for (std::string l; std::getline(f, l);) {
        // Skips blank lines, # comments and the header row, which is recognised by its first
        // column name followed by a tab.
        if (l.empty() || l[0] == '#' || l.rfind("id\t", 0) == 0) continue;
        std::vector<std::string> c;
        std::stringstream s(l);
        for (std::string x; std::getline(s, x, '\t');) c.push_back(x);
        // getline yields no field after a final tab, so a row whose last column is empty gives
        // seven pieces. Padding to eight keeps c[7] valid; an empty numeric column would still
        // make stol throw.
        c.resize(8);
        r.push_back({c[0], c[1], std::stol(c[2]), std::stol(c[3]), std::stoll(c[4]), std::stoll(c[5]), c[6], c[7]});
    }
    return r;
}

TEST_F(CarteInventaire, InstallationParDefautUneCarteAvecLesModesDuTableau) {
    // The variable goes before relire, otherwise a path set by another test in the same process
    // could still choose the installation.
    unsetenv("VORMEL_CARTES");
    Pilote::le().relire();
    Ref<IDeckLinkAPIInformation> info(Pilote::le().creerInformation());
    ASSERT_TRUE(info);
    CFStringRef v = nullptr;
    ASSERT_EQ(info->GetString(BMDDeckLinkAPIVersion, &v), S_OK);
    EXPECT_EQ(texte(v), "14.2.1");

    Ref<IDeckLinkIterator> it(Pilote::le().creerIterateur());
    ASSERT_TRUE(it);
    Ref<IDeckLink> c;
    ASSERT_EQ(it->Next(c.adresse()), S_OK);
    // A deliberately invalid pointer: the failing Next must overwrite it with null, which a
    // pointer starting at null could not show.
    IDeckLink* apres = reinterpret_cast<IDeckLink*>(0x1);
    EXPECT_NE(it->Next(&apres), S_OK);
    EXPECT_EQ(apres, nullptr);
    // The caller's reference is the one that counts here: neither the iterator, still alive, nor
    // the driver adds another.
    EXPECT_EQ(compte(c.get()), 1u);

    CFStringRef nom = nullptr;
    ASSERT_EQ(c->GetModelName(&nom), S_OK);
    EXPECT_EQ(texte(nom), "Carte virtuelle 8K");
    ASSERT_EQ(c->GetDisplayName(&nom), S_OK);
    EXPECT_EQ(texte(nom), "Carte virtuelle 8K (1)");

    Ref<IDeckLinkProfileAttributes> a;
    ASSERT_EQ(c->QueryInterface(IID_IDeckLinkProfileAttributes, a.vide()), S_OK);
    for (auto [id, attendu] : std::vector<std::pair<BMDDeckLinkAttributeID, int64_t>>{
             {BMDDeckLinkPersistentID, 1}, {BMDDeckLinkVideoIOSupport, 3}, {BMDDeckLinkVideoOutputConnections, 3}}) {
        // None of the expected values is -1, so a call that succeeds without writing is caught.
        int64_t valeur = -1;
        EXPECT_EQ(a->GetInt(id, &valeur), S_OK) << quatre(id);
        EXPECT_EQ(valeur, attendu) << quatre(id);
    }
    for (auto id : {BMDDeckLinkSupportsHDRMetadata, BMDDeckLinkSupportsColorspaceMetadata}) {
        bool valeur = false;
        EXPECT_EQ(a->GetFlag(id, &valeur), S_OK);
        EXPECT_TRUE(valeur) << quatre(id);
    }
    int64_t n = 0;
    bool f = false;
    // Two ways to be refused: a code that names no attribute, and an integer attribute asked for
    // as a flag.
    EXPECT_EQ(a->GetInt(code("abcd"), &n), E_INVALIDARG);
    EXPECT_EQ(a->GetFlag(BMDDeckLinkPersistentID, &f), E_INVALIDARG);

    auto s = sortie(c.get());
    ASSERT_TRUE(s);
    Ref<IDeckLinkDisplayModeIterator> modes;
    ASSERT_EQ(s->GetDisplayModeIterator(modes.adresse()), S_OK);
    const auto attendus = modesDesSources();
    // Guards the comparison itself: with an empty table on both sides the loop below would check
    // nothing and still pass.
    ASSERT_GT(attendus.size(), 40u);
    size_t i = 0;
    // The driver must list the modes in table order, since row i is compared with mode i. The
    // assertion inside catches a surplus mode; the count after the loop catches a missing one.
    for (Ref<IDeckLinkDisplayMode> m; modes->Next(m.adresse()) == S_OK; ++i) {
        ASSERT_LT(i, attendus.size());
        const ModeTsv& e = attendus[i];
        EXPECT_EQ(quatre(m->GetDisplayMode()), e.id);
        CFStringRef mn = nullptr;
        ASSERT_EQ(m->GetName(&mn), S_OK);
        EXPECT_EQ(texte(mn), e.nom);
        EXPECT_EQ(m->GetWidth(), e.largeur);
        EXPECT_EQ(m->GetHeight(), e.hauteur);
        BMDTimeValue duree = 0;
        BMDTimeScale echelle = 0;
        ASSERT_EQ(m->GetFrameRate(&duree, &echelle), S_OK);
        EXPECT_EQ(duree, e.duree);
        EXPECT_EQ(echelle, e.echelle);
        EXPECT_EQ(quatre(m->GetFieldDominance()), e.champs) << e.id;
        for (const char* p : {"v210", "2vuy", "R12L"}) {
            bool oui = !(e.pixels.find(p) == std::string::npos);
            // Starts at the opposite of the expected answer, so a call that leaves it untouched
            // fails. A refused format still returns S_OK: the answer is in the flag, not in the
            // result code.
            bool accepte = !oui;
            EXPECT_EQ(s->DoesSupportVideoMode(0, m->GetDisplayMode(), code(p), bmdNoVideoOutputConversion, 0, nullptr,
                                              &accepte),
                      S_OK);
            EXPECT_EQ(accepte, oui) << e.id << " " << p;
        }
    }
    EXPECT_EQ(i, attendus.size());
}

TEST_F(CarteInventaire, ClesDesCartesValeursParDefautEtNulles) {
    // Four cards in one installation: every key left out, every key given a value of its own, keys
    // set to null, and both interfaces withheld. A missing key takes its default, whereas a null
    // one makes the matching call fail.
    installer(dossier, {{"cartes",
                         {json::object(),
                          {{"modele", "Modèle « X »"}, {"nom", "N"}, {"persistant", -77}, {"video", 1},
                           {"branchements", 21}, {"hdr", false}, {"annonceEspace", false}},
                          {{"modele", nullptr}, {"nom", nullptr}, {"persistant", nullptr}, {"video", nullptr},
                           {"hdr", nullptr}, {"annonceEspace", nullptr}},
                          {{"attributs", false}, {"interface", false}}}}});
    struct Attendu {
        const char *modele, *nom;  // nul : l'appel échoue
        // An empty optional means the call must not return S_OK; a value means it must succeed and
        // give that value.
        std::optional<int64_t> persistant, video, branchements;
        std::optional<bool> hdr, espace;
        bool attributs, interface;
    };
    // The defaults depend on the position: the fourth card gets the name suffix (4) and persistent
    // identifier 4. Its attribute columns are not compared, because the loop moves on once the
    // attributes interface has been refused.
    const Attendu table[] = {
        {"Carte virtuelle 8K", "Carte virtuelle 8K (1)", 1, 3, 3, true, true, true, true},
        {"Modèle « X »", "N", -77, 1, 21, false, false, true, false},  // capture seule : pas de sortie
        {nullptr, nullptr, {}, {}, 3, {}, {}, true, true},
        {"Carte virtuelle 8K", "Carte virtuelle 8K (4)", 4, 3, 3, true, true, false, false},
    };
    Ref<IDeckLinkIterator> it(Pilote::le().creerIterateur());
    ASSERT_TRUE(it);
    int index = 0;
    for (const Attendu& e : table) {
        SCOPED_TRACE("carte " + std::to_string(index++));
        Ref<IDeckLink> c;
        ASSERT_EQ(it->Next(c.adresse()), S_OK);
        // Not null at first, so that the card without a model name has to clear it. By the second
        // call the variable holds what the first one left.
        CFStringRef nom = reinterpret_cast<CFStringRef>(0x1);
        EXPECT_EQ(c->GetModelName(&nom) == S_OK, e.modele != nullptr);
        if (e.modele) {
            EXPECT_EQ(texte(nom), e.modele);
        } else {
            EXPECT_EQ(nom, nullptr);
        }
        EXPECT_EQ(c->GetDisplayName(&nom) == S_OK, e.nom != nullptr);
        if (e.nom) {
            EXPECT_EQ(texte(nom), e.nom);
        }

        Ref<IDeckLinkProfileAttributes> a;
        const HRESULT qa = c->QueryInterface(IID_IDeckLinkProfileAttributes, a.vide());
        Ref<IDeckLinkOutput_v14_2_1> s;
        const HRESULT qs = c->QueryInterface(IID_IDeckLinkOutput_v14_2_1, s.vide());
        EXPECT_EQ(qs == S_OK, e.interface);
        // The pointer must agree with the result code: set on success, null on refusal.
        EXPECT_EQ((bool) s, e.interface);
        if (!e.interface) {
            EXPECT_EQ(qs, E_NOINTERFACE);
        }
        ASSERT_EQ(qa == S_OK, e.attributs);
        if (!e.attributs) {
            EXPECT_EQ(qa, E_NOINTERFACE);
            EXPECT_FALSE(a);
            // Without the attributes interface there is nothing left to query on this card, and a
            // is null.
            continue;
        }
        for (auto [id, attendu] : std::vector<std::pair<BMDDeckLinkAttributeID, std::optional<int64_t>>>{
                 {BMDDeckLinkPersistentID, e.persistant},
                 {BMDDeckLinkVideoIOSupport, e.video},
                 {BMDDeckLinkVideoOutputConnections, e.branchements}}) {
            // A value found in no row, so a successful call that writes nothing shows up.
            int64_t v = 12345;
            EXPECT_EQ(a->GetInt(id, &v) == S_OK, attendu.has_value()) << quatre(id);
            if (attendu) {
                EXPECT_EQ(v, *attendu) << quatre(id);
            }
        }
        for (auto [id, attendu] : std::vector<std::pair<BMDDeckLinkAttributeID, std::optional<bool>>>{
                 {BMDDeckLinkSupportsHDRMetadata, e.hdr}, {BMDDeckLinkSupportsColorspaceMetadata, e.espace}}) {
            // Begins at the opposite of the expected flag, for the same reason; for an absent
            // attribute the value is not examined.
            bool v = !attendu.value_or(false);
            EXPECT_EQ(a->GetFlag(id, &v) == S_OK, attendu.has_value()) << quatre(id);
            if (attendu) {
                EXPECT_EQ(v, *attendu) << quatre(id);
            }
        }
    }
    // The table must account for every card: a fifth Next has to fail.
    IDeckLink* fin = nullptr;
    EXPECT_NE(it->Next(&fin), S_OK);
}

TEST_F(CarteInventaire, PiloteAbsentVersionNulleEtAucuneCarte) {
    // Without a driver, neither entry point gives an object; this differs from a driver that is
    // present but has no card.
    installer(dossier, {{"pilote", false}});
    EXPECT_EQ(Pilote::le().creerIterateur(), nullptr);
    EXPECT_EQ(Pilote::le().creerInformation(), nullptr);

    // A null version removes the information object alone: the iterator is still created and ends
    // at its first Next.
    installer(dossier, {{"version", nullptr}, {"cartes", json::array()}});
    EXPECT_EQ(Pilote::le().creerInformation(), nullptr);
    Ref<IDeckLinkIterator> it(Pilote::le().creerIterateur());
    ASSERT_TRUE(it);
    IDeckLink* c = nullptr;
    EXPECT_NE(it->Next(&c), S_OK);
    EXPECT_EQ(c, nullptr);

    installer(dossier, {{"version", "99.1"}});
    // Lue une fois : le fichier changé ensuite ne compte plus.
    dossier.ecrireFichier("cartes.json", "{ pas du JSON");
    // Created after the file was spoiled: getting 99.1 shows that the description came from memory
    // and not from a second read.
    Ref<IDeckLinkAPIInformation> info(Pilote::le().creerInformation());
    ASSERT_TRUE(info);
    CFStringRef v = nullptr;
    ASSERT_EQ(info->GetString(BMDDeckLinkAPIVersion, &v), S_OK);
    EXPECT_EQ(texte(v), "99.1");
    EXPECT_EQ(info->GetString(code("abcd"), &v), E_INVALIDARG);
}

TEST_F(CarteInventaire, FichierInvalideUneLigneDErreurEtPiloteAbsent) {
    // Each text carries one fault, so a refusal can be pinned on it. Null is not treated alike
    // everywhere: the earlier test accepts it for video, while here branchements and interface
    // refuse it. A fault deep inside one card makes the whole driver absent, not just that card.
    const std::pair<const char*, std::string> cas[] = {
        {"pas du JSON", "{\"cartes\": [ {"},
        {"racine qui n'est pas un objet", "[1,2]"},
        {"pilote d'un mauvais type", R"({"pilote":"oui"})"},
        {"clé inconnue", R"({"carte":[]})"},
        {"video en texte", R"({"cartes":[{"video":"3"}]})"},
        {"branchements nul", R"({"cartes":[{"branchements":null}]})"},
        {"interface nulle", R"({"cartes":[{"interface":null}]})"},
        {"mode sans largeur", R"({"cartes":[{"modes":[{"id":"abcd","nom":"x","hauteur":2,"duree":1,"echelle":25}]}]})"},
        {"id de trois lettres",
         R"({"cartes":[{"modes":[{"id":"abc","nom":"x","largeur":2,"hauteur":2,"duree":1,"echelle":25}]}]})"},
        {"dominance inconnue",
         R"({"cartes":[{"modes":[{"id":"abcd","nom":"x","largeur":2,"hauteur":2,"duree":1,"echelle":25,"champs":"prgo"}]}]})"},
        {"refuse qui n'est pas un tableau", R"({"cartes":[{"pannes":{"refuse":3}}]})"},
        {"memoire en texte", R"({"cartes":[{"pannes":{"memoire":"2"}}]})"},
        {"panne inconnue", R"({"cartes":[{"pannes":{"brulee":true}}]})"},
        {"journal impossible à ouvrir", R"({"journal":"/nexiste/pas/journal.jsonl"})"},
        {"enregistrees sans enregistrement", R"({"enregistrees":[1]})"},
        {"enregistrees en texte", R"({"enregistrement":"/dev/null","enregistrees":["1"]})"},
    };
    int i = 0;
    for (const auto& [quoi, contenu] : cas) {
        SCOPED_TRACE(quoi);
        // A name for each case, so that finding the path in the message proves the message
        // concerns this file and not the previous one.
        const std::string nom = "invalide" + std::to_string(i++) + ".json";
        dossier.ecrireFichier(nom, contenu);
        setenv("VORMEL_CARTES", dossier.chemin(nom).c_str(), 1);
        // The capture surrounds the reload and both creations, so the count covers all three: one
        // line in total, even though two objects are requested from the same bad file.
        testing::internal::CaptureStderr();
        Pilote::le().relire();
        IDeckLinkIterator* it = Pilote::le().creerIterateur();
        IDeckLinkAPIInformation* info = Pilote::le().creerInformation();
        const std::string erreurs = testing::internal::GetCapturedStderr();
        EXPECT_EQ(it, nullptr);
        EXPECT_EQ(info, nullptr);
        // Une seule ligne, lue une seule fois, qui nomme le fichier.
        EXPECT_EQ(std::count(erreurs.begin(), erreurs.end(), '\n'), 1) << erreurs;
        EXPECT_NE(erreurs.find(dossier.chemin(nom).string()), std::string::npos) << erreurs;
    }
    // Un fichier absent aussi.
    setenv("VORMEL_CARTES", dossier.chemin("absent.json").c_str(), 1);
    testing::internal::CaptureStderr();
    Pilote::le().relire();
    EXPECT_EQ(Pilote::le().creerIterateur(), nullptr);
    const std::string erreurs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(erreurs.begin(), erreurs.end(), '\n'), 1) << erreurs;
    EXPECT_NE(erreurs.find("absent.json"), std::string::npos) << erreurs;
}

TEST_F(CarteInventaire, ModesConfiguresDominanceRechercheEtFormatsAcceptes) {
    // The table serves twice: its texts go into the configuration, and its constants are compared
    // with what the driver reports. "psf " keeps its final space, as the codes have four
    // characters, and an empty text must give the unknown dominance.
    const std::pair<const char*, BMDFieldDominance> champs[] = {{"prog", bmdProgressiveFrame},
                                                                {"psf ", bmdProgressiveSegmentedFrame},
                                                                {"lowr", bmdLowerFieldFirst},
                                                                {"uppr", bmdUpperFieldFirst},
                                                                {"", bmdUnknownFieldDominance}};
    json modes = json::array();
    int i = 0;
    for (auto [texteChamps, _] : champs) {
        // Every mode gets its own identifier, width and duration: mod3 is 103 wide with duration
        // 1003. A mix-up between modes therefore cannot go unnoticed.
        json m = modeEssai("mod" + std::to_string(i), 1000 + i, 25000);
        m["champs"] = texteChamps;
        m["largeur"] = 100 + i;
        // mod0 takes R12L alone and the others 2vuy alone, which lets the table further down tell
        // the formats of one mode from those of another.
        m["pixels"] = i == 0 ? json::array({"R12L"}) : json::array({"2vuy"});
        modes.push_back(m);
        ++i;
    }
    installer(dossier, {{"cartes", {{{"modes", modes}}}}});
    auto c = carte();
    auto s = sortie(c.get());
    ASSERT_TRUE(s);
    Ref<IDeckLinkDisplayModeIterator> it;
    ASSERT_EQ(s->GetDisplayModeIterator(it.adresse()), S_OK);
    i = 0;
    for (Ref<IDeckLinkDisplayMode> m; it->Next(m.adresse()) == S_OK; ++i) {
        // Stops before champs would be read past its five entries if the driver listed too many
        // modes.
        ASSERT_LT(i, 5);
        EXPECT_EQ(m->GetFieldDominance(), champs[i].second) << i;
        EXPECT_EQ(m->GetWidth(), 100 + i);
        BMDTimeValue d = 0;
        BMDTimeScale e = 0;
        m->GetFrameRate(&d, &e);
        EXPECT_EQ(d, 1000 + i);
    }
    EXPECT_EQ(i, 5);

    Ref<IDeckLinkDisplayMode> trouve;
    ASSERT_EQ(s->GetDisplayMode(code("mod3"), trouve.adresse()), S_OK);
    EXPECT_EQ(trouve->GetDisplayMode(), code("mod3"));
    // A failed search must clear the caller's pointer, hence a starting value that is not null.
    IDeckLinkDisplayMode* inconnu = reinterpret_cast<IDeckLinkDisplayMode*>(0x1);
    EXPECT_NE(s->GetDisplayMode(code("Hp25"), &inconnu), S_OK);  // pas dans cette installation
    EXPECT_EQ(inconnu, nullptr);

    struct Cas {
        BMDVideoConnection connexion;
        const char *mode, *pixel;
        BMDVideoOutputConversionMode conversion;
        BMDSupportedVideoModeFlags drapeaux;
        bool accepte;
    };
    // Each refusal changes one thing from an accepted row. The second row changes the pixel format
    // of the first; the last four take the third row and change the mode, the connection, the
    // conversion and the flags in turn.
    const Cas cas[] = {
        {0, "mod0", "R12L", bmdNoVideoOutputConversion, 0, true},
        {0, "mod0", "v210", bmdNoVideoOutputConversion, 0, false},
        {0, "mod1", "2vuy", bmdNoVideoOutputConversion, 0, true},
        {0, "zzzz", "2vuy", bmdNoVideoOutputConversion, 0, false},
        {bmdVideoConnectionSDI, "mod1", "2vuy", bmdNoVideoOutputConversion, 0, false},
        {0, "mod1", "2vuy", 0, 0, false},
        {0, "mod1", "2vuy", bmdNoVideoOutputConversion, 1, false},
    };
    for (const Cas& k : cas) {
        bool accepte = !k.accepte;
        // Preset to a value that is neither a mode code nor zero: the driver must write it in both
        // cases, the requested mode if accepted and 0 if refused.
        BMDDisplayMode reel = 0xFFFFFFFF;
        EXPECT_EQ(s->DoesSupportVideoMode(k.connexion, code(k.mode), code(k.pixel), k.conversion, k.drapeaux, &reel,
                                          &accepte),
                  S_OK);
        EXPECT_EQ(accepte, k.accepte) << k.mode << " " << k.pixel << " " << k.connexion;
        EXPECT_EQ(reel, k.accepte ? code(k.mode) : 0u);
    }
    // The actual mode may be left null, as earlier calls do, but the acceptance flag is required.
    EXPECT_EQ(s->DoesSupportVideoMode(0, code("mod1"), code("2vuy"), bmdNoVideoOutputConversion, 0, nullptr, nullptr),
              E_POINTER);
}

// Chaque objet du pilote suit les règles de QueryInterface et de comptage.
TEST_F(CarteInventaire, QueryInterfaceEtComptesDeChaqueObjet) {
    installer(dossier, json::object());
    auto c = carte();
    ASSERT_TRUE(c);
    // One object of each kind is created and held through a Ref for the whole test, since the
    // table below keeps plain pointers that own nothing.
    Ref<IDeckLinkIterator> iterateur(Pilote::le().creerIterateur());
    Ref<IDeckLinkAPIInformation> info(Pilote::le().creerInformation());
    Ref<IDeckLinkProfileAttributes> attributs;
    ASSERT_EQ(c->QueryInterface(IID_IDeckLinkProfileAttributes, attributs.vide()), S_OK);
    auto s = sortie(c.get());
    ASSERT_TRUE(s);
    Ref<IDeckLinkDisplayModeIterator> modes;
    ASSERT_EQ(s->GetDisplayModeIterator(modes.adresse()), S_OK);
    Ref<IDeckLinkDisplayMode> mode;
    ASSERT_EQ(s->GetDisplayMode(code("Hp25"), mode.adresse()), S_OK);
    Ref<IDeckLinkMutableVideoFrame_v14_2_1> image;
    // In 10-bit YUV, 48 pixels take 128 bytes, so 1920 pixels make 40 groups, or 5120 bytes a row.
    ASSERT_EQ(s->CreateVideoFrame(1920, 1080, 5120, bmdFormat10BitYUV, 0, image.adresse()), S_OK);

    const CFUUIDBytes inconnu = CFUUIDGetUUIDBytes(IUnknownUUID);
    struct Objet {
        const char* nom;
        IUnknown* objet;
        // Every interface the object must offer besides IUnknown, which the loop adds to each
        // list.
        std::vector<CFUUIDBytes> siennes;
    };
    const Objet objets[] = {
        {"itérateur", iterateur.get(), {IID_IDeckLinkIterator}},
        {"carte", c.get(), {IID_IDeckLink}},
        {"information", info.get(), {IID_IDeckLinkAPIInformation}},
        {"attributs", attributs.get(), {IID_IDeckLinkProfileAttributes}},
        {"sortie", s.get(), {IID_IDeckLinkOutput_v14_2_1}},
        {"itérateur de modes", modes.get(), {IID_IDeckLinkDisplayModeIterator}},
        {"mode", mode.get(), {IID_IDeckLinkDisplayMode}},
        {"image", image.get(), {IID_IDeckLinkVideoFrame_v14_2_1, IID_IDeckLinkMutableVideoFrame_v14_2_1}},
    };
    for (const Objet& o : objets) {
        SCOPED_TRACE(o.nom);
        // Taken as a starting point instead of assuming 1, because other objects may hold
        // references to this one.
        const ULONG depart = compte(o.objet);
        std::vector<CFUUIDBytes> offertes = o.siennes;
        offertes.push_back(inconnu);
        for (const CFUUIDBytes& iid : offertes) {
            void* p = nullptr;
            ASSERT_EQ(o.objet->QueryInterface(iid, &p), S_OK);
            // All interfaces of an object share one address here, so asking for IUnknown gives the
            // same identity whichever pointer one starts from.
            EXPECT_EQ(p, static_cast<void*>(o.objet));
            EXPECT_EQ(compte(o.objet), depart + 1);
            // Gives back the reference that QueryInterface added; without it the next round would
            // count one too many.
            o.objet->Release();
        }
        // Interfaces that none of these objects offers, the image included: each refusal must also
        // clear the destination pointer.
        for (const CFUUIDBytes& iid : {IID_IDeckLinkVideoFrameMetadataExtensions, IID_IDeckLinkVideoOutputCallback_v14_2_1}) {
            void* p = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(o.objet->QueryInterface(iid, &p), E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
        EXPECT_EQ(o.objet->QueryInterface(inconnu, nullptr), E_POINTER);
        // Covers the refusals too: a failed QueryInterface must not leave a reference behind.
        EXPECT_EQ(compte(o.objet), depart);
    }
    // La carte rend toujours la même sortie, et chaque nom est une chaîne neuve.
    auto s2 = sortie(c.get());
    EXPECT_EQ(s2.get(), s.get());
    CFStringRef a = nullptr, b = nullptr;
    ASSERT_EQ(c->GetModelName(&a), S_OK);
    ASSERT_EQ(c->GetModelName(&b), S_OK);
    // Both strings are alive at once, so different addresses do prove two objects and not one
    // reused block.
    EXPECT_NE(a, b);
    // The caller holds the sole reference and must release it, hence the two CFRelease calls.
    EXPECT_EQ(a->tete.compte.load(), 1);
    CFRelease(a);
    CFRelease(b);
    // La carte peut partir avant sa sortie : la sortie reste utilisable.
    c.reset();
    // Starts false while the expected answer is true, so the output must really answer after the
    // card reference is gone.
    bool accepte = false;
    EXPECT_EQ(s->DoesSupportVideoMode(0, code("Hp25"), code("v210"), bmdNoVideoOutputConversion, 0, nullptr, &accepte),
              S_OK);
    EXPECT_TRUE(accepte);
}

}  // namespace
