// Une séance de lecture de bout en bout : PART, les images à l'antenne à n × duree, la ligne
// d'état d'accord avec le journal de la carte, le départ différé, le son sur la ligne de temps,
// l'image fixe, et le démontage avec des images encore en attente.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octetsV210 = 1024;  // 64 × 4 en v210

uint32_t crc(const std::string& s) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string hex8(uint32_t v) {
    char t[9];
    std::snprintf(t, sizeof t, "%08x", v);
    return t;
}

// PART, douze images, VIDE : une seule annonce de lecture, chaque image à l'antenne à son
// numéro × duree, et les compteurs de la ligne d'état égaux à ce que la carte a fait.
TEST(Seance, DePartAVide) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 12; ++n) flux += message("IMG ", n, imageUnie(octetsV210, static_cast<unsigned char>(n)));
    ASSERT_TRUE(p.ecrire(flux));

    // Pendant la lecture : l'image et la position de la carte.
    auto enCours = attendreEtat(p, [](const json& e) { return e["lecture"] == true; });
    ASSERT_TRUE(enCours);
    EXPECT_EQ((*enCours)["image"], (*enCours)["position"].get<int64_t>() / 100);
    EXPECT_EQ((*enCours)["seance"], 1);

    ASSERT_TRUE(attendreRendues(p, 12));
    ASSERT_TRUE(p.ecrire(message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    auto apres = p.attendre("etat");
    ASSERT_TRUE(apres);
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);

    const auto lectures = p.evenements("lecture");
    ASSERT_EQ(lectures.size(), 1u);
    EXPECT_EQ(lectures[0], (json{{"ev", "lecture"}, {"seance", 1}}));

    const auto depart = inst.journal("depart");
    ASSERT_EQ(depart.size(), 1u);
    EXPECT_EQ(depart[0]["temps"], 0);
    EXPECT_EQ(depart[0]["echelle"], 5000);

    const auto images = inst.journal("image");
    ASSERT_EQ(images.size(), 12u);
    int montrees = 0, enRetard = 0, perdues = 0;
    for (size_t n = 0; n < images.size(); ++n) {
        const auto& i = images[n];
        EXPECT_EQ(i["temps"], 100 * static_cast<int64_t>(n));
        EXPECT_EQ(i["duree"], 100);
        EXPECT_EQ(i["echelle"], 5000);
        EXPECT_TRUE(i["meta"].is_null());
        const std::string r = i["resultat"];
        EXPECT_NE(r, "videe") << "image " << n;
        montrees += r == "completee" || r == "retard";
        enRetard += r == "retard";
        perdues += r == "perdue";
        // À l'heure, chaque image passe n périodes (20 ms) après la première.
        if (r == "completee" && images[0]["resultat"] == "completee") {
            const int64_t ecart = i["antenne"].get<int64_t>() - images[0]["antenne"].get<int64_t>();
            EXPECT_NEAR(static_cast<double>(ecart), n * 20e6, 2e6) << "image " << n;
        }
    }
    EXPECT_GE(montrees, 1);
    // La dernière ligne d'état, après VIDE : la carte arrêtée et les compteurs du journal.
    const auto& e = *apres;
    EXPECT_EQ(e["lecture"], false);
    EXPECT_EQ(e["image"], -1);
    EXPECT_EQ(e["position"], -1);
    EXPECT_EQ(e["tamponSon"], 0);
    EXPECT_EQ(e["envoyees"], 12);
    EXPECT_EQ(e["affichees"], montrees);
    EXPECT_EQ(e["enRetard"], enRetard);
    EXPECT_EQ(e["perdues"], perdues);
    EXPECT_EQ(e["tampon"], 0);
}

// Les clés de la ligne d'état, dans l'ordre que le parent lit, avant toute séance.
TEST(Seance, LigneDEtatAuRepos) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    auto e = p.attendre("etat");
    ASSERT_TRUE(e);
    p.terminer();
    std::string ligne;
    for (auto& l : p.lignes())
        if (l.rfind("{\"ev\":\"etat\"", 0) == 0) ligne = l;
    EXPECT_EQ(cles(ligne), (std::vector<std::string>{"ev", "seance", "lecture", "image", "lu", "tampon", "tamponSon",
                                                     "envoyees", "affichees", "enRetard", "perdues", "position"}));
    EXPECT_EQ(*e, (json{{"ev", "etat"}, {"seance", 0}, {"lecture", false}, {"image", -1}, {"lu", 0}, {"tampon", 0},
                        {"tamponSon", 0}, {"envoyees", 0}, {"affichees", 0}, {"enRetard", 0}, {"perdues", 0},
                        {"position", -1}}));
}

// Une horloge de carte qui ne répond pas : pendant la lecture, image et position restent à 0
// (la valeur d'avant la question), et la ligne garde toutes ses clés.
TEST(Seance, HorlogeMuette) {
    Installation inst(json{{"pannes", {{"horloge", true}}}});
    Processus p({"joue", "--mode", "lent", "--voies", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 5);
    for (int n = 5; n < 30; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 1));
    ASSERT_TRUE(p.ecrire(flux));
    auto e = attendreEtat(p, [](const json& l) { return l["lecture"] == true; });
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["image"], 0);
    EXPECT_EQ((*e)["position"], 0);
    EXPECT_EQ(e->size(), 12u);
    p.ecrire(message("VIDE", 0));
    EXPECT_EQ(p.terminer(), 0);
}

// PART avec un délai : la première image passe à l'antenne près de l'instant demandé, et non
// dès que l'avance est atteinte. Un mode à 10 images par seconde, de la géométrie des modes
// rapides : un fil de la carte retardé de quelques millisecondes (machine chargée) ne manque
// pas le créneau de la première image, dont l'heure est ce que l'essai regarde.
TEST(Seance, DepartDiffere) {
    json modes = modesRapides();
    modes.push_back(modes[0]);
    modes.back()["id"] = "dixi";
    modes.back()["nom"] = "Essai 10";
    modes.back()["echelle"] = 1000;
    Installation inst(json{{"modes", modes}});
    Processus p({"joue", "--mode", "dixi", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string images;
    for (int n = 1000; n < 1004; ++n) images += message("IMG ", n, imageUnie(octetsV210, 9));
    const int64_t t0 = maintenantNs();
    ASSERT_TRUE(p.ecrire(message("PART", 1000, entier64(1'500'000)) + images));
    ASSERT_TRUE(p.attendre("lecture"));
    ASSERT_TRUE(attendreRendues(p, 4));
    p.ecrire(message("VIDE", 0));
    EXPECT_EQ(p.terminer(), 0);
    const auto imgs = inst.journal("image");
    ASSERT_FALSE(imgs.empty());
    EXPECT_EQ(imgs[0]["temps"], 100000);
    ASSERT_TRUE(imgs[0]["antenne"].is_number());
    const double ecart = static_cast<double>(imgs[0]["antenne"].get<int64_t>() - t0) / 1e9;
    EXPECT_GT(ecart, 1.4) << "la première image est partie avant l'échéance";
    EXPECT_LT(ecart, 2.5) << "la première image est partie bien après l'échéance";
}

// Des départs aux limites de la ligne de temps : un délai immense (l'échéance au bout de
// l'horloge) et une première image dont l'instant ne tient pas sur 64 bits. Ni débordement ni
// blocage : la lecture part, au plus loin que la ligne de temps le permet.
struct CasExtreme {
    const char* nom;
    int64_t premiere;
    int64_t delai;
    bool tresTot;  // départ très en amont de la première image (l'échéance est lointaine)
};
void PrintTo(const CasExtreme& c, std::ostream* os) { *os << c.nom; }
class DepartExtreme : public testing::TestWithParam<CasExtreme> {};

TEST_P(DepartExtreme, SansDebordement) {
    const auto& cas = GetParam();
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", cas.premiere, entier64(cas.delai));
    for (int n = 0; n < 4; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 1));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(p.attendre("lecture"));
    p.ecrire(message("VIDE", 0));
    EXPECT_EQ(p.terminer(), 0);
    const auto depart = inst.journal("depart");
    ASSERT_EQ(depart.size(), 1u);
    const int64_t temps = depart[0]["temps"];
    if (cas.tresTot) {
        EXPECT_LT(temps, -1'000'000'000'000) << temps;
    } else {
        EXPECT_EQ(temps, INT64_MAX);
    }
}

INSTANTIATE_TEST_SUITE_P(Cas, DepartExtreme,
                         testing::Values(CasExtreme{"delai_immense", 0, INT64_MAX, true},
                                         CasExtreme{"premiere_hors_ligne", INT64_MAX / 2, -1, false}));

// Des images avant PART attendent ; PART et l'image suivante lancent la lecture, une seule fois
// même si un second PART arrive pendant qu'elle tourne.
TEST(Seance, ImagesAvantPartEtSecondPart) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--avance", "3"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string avant;
    for (int n = 0; n < 4; ++n) avant += message("IMG ", n, imageUnie(octetsV210, 1));
    ASSERT_TRUE(p.ecrire(avant));
    // Toutes les images attendent sur la carte (ligne d'état), sans lecture.
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["envoyees"] == 4; }));
    EXPECT_TRUE(p.evenements("lecture").empty());
    EXPECT_TRUE(inst.journal("depart").empty());
    std::string suite = message("PART", 0) + message("IMG ", 4, imageUnie(octetsV210, 1)) + message("PART", 5);
    for (int n = 5; n < 9; ++n) suite += message("IMG ", n, imageUnie(octetsV210, 1));
    ASSERT_TRUE(p.ecrire(suite));
    ASSERT_TRUE(attendreRendues(p, 9));
    p.ecrire(message("VIDE", 0));
    EXPECT_EQ(p.terminer(), 0);
    const auto lectures = p.evenements("lecture");
    ASSERT_EQ(lectures.size(), 1u);
    EXPECT_EQ(lectures[0]["seance"], 1);
    EXPECT_EQ(inst.journal("depart").size(), 1u);
    EXPECT_EQ(p.evenements("etat").back()["seance"], 2);
}

// Le démontage rend les images que la carte tient encore, que la lecture ait tourné ou non ; et
// après VIDE la réserve entière sert de nouveau.
struct CasDemontage {
    const char* nom;
    bool part;
};
void PrintTo(const CasDemontage& c, std::ostream* os) { *os << c.nom; }
class Demontage : public testing::TestWithParam<CasDemontage> {};

TEST_P(Demontage, ImagesEncoreEnAttente) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = GetParam().part ? message("PART", 100) : std::string();
    for (int n = 100; n < 108; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 3));
    // Après VIDE, une nouvelle séance de huit images : elle trouve toute la réserve libre.
    flux += message("VIDE", 0) + message("PART", 200);
    for (int n = 200; n < 208; ++n) flux += message("IMG ", n, imageUnie(octetsV210, 4));
    flux += message("FIN ", 0);
    ASSERT_TRUE(p.ecrire(flux));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_TRUE(p.evenements("erreur").empty()) << p.sortieBrute();
    EXPECT_EQ(noms(sansEtat(p.evenements())).back(), "fin");
    const auto images = inst.journal("image");
    ASSERT_EQ(images.size(), 16u);
    for (auto& i : images) EXPECT_TRUE(i["temps"].get<int64_t>() / 100 >= 100) << i.dump();
    // La fin de la seconde séance : arrêtée au démontage, les images qui restaient vidées.
    EXPECT_EQ(images.back()["resultat"], "videe");
    EXPECT_TRUE(images.back()["antenne"].is_null());
    EXPECT_EQ(inst.journal("finSortie").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cas, Demontage, testing::Values(CasDemontage{"jamais_lancee", false}, CasDemontage{"en_marche", true}));

// Le son est placé sur la ligne de temps des images ; sans voie, la charge est lue et jetée.
TEST(Son, SurLaLigneDeTemps) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "2"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    // 15361 octets en stéréo : 1920 échantillons, le dernier octet ignoré.
    ASSERT_TRUE(p.ecrire(message("SON ", 10, std::string(15361, '\x01')) + message("SON ", -3, std::string(80, '\x02')) +
                         message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    EXPECT_EQ(p.terminer(), 0);
    const auto son = inst.journal("echantillons");
    ASSERT_EQ(son.size(), 2u);
    EXPECT_EQ(son[0]["temps"], 1000);
    EXPECT_EQ(son[0]["echelle"], 25000);
    EXPECT_EQ(son[0]["nombre"], 1920);
    EXPECT_EQ(son[1]["temps"], -300);
    EXPECT_EQ(son[1]["nombre"], 10);
}

TEST(Son, SansVoieLaChargeEstJetee) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(message("SON ", 10, std::string(15360, '\x01')) + message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_TRUE(inst.journal("echantillons").empty());
    EXPECT_TRUE(p.evenements("erreur").empty());
}

// FIXE arrête la lecture et montre l'image telle quelle ; en R12L, une image de 16 bits par
// composante est empaquetée, une image de la taille de la carte est prise déjà empaquetée.
struct CasFixe {
    const char* nom;
    const char* pixel;
    std::string charge;
    std::string attendu;  // les octets que la carte doit montrer
};
void PrintTo(const CasFixe& c, std::ostream* os) { *os << c.nom; }
class Fixe : public testing::TestWithParam<CasFixe> {};

std::string seize(size_t composantes, uint16_t v) {
    std::string s;
    for (size_t i = 0; i < composantes; ++i) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    }
    return s;
}

std::string repete(const std::string& motif, size_t fois) {
    std::string s;
    for (size_t i = 0; i < fois; ++i) s += motif;
    return s;
}

TEST_P(Fixe, ArreteEtMontre) {
    const auto& cas = GetParam();
    Installation inst(json::object(), json{{"empreintes", true}});
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--pixel", cas.pixel}, inst.environnement());
    auto pret = p.attendre("pret");
    ASSERT_TRUE(pret);
    std::string flux = message("PART", 0);
    for (int n = 0; n < 6; ++n) flux += message("IMG ", n, imageUnie((*pret)["octets"], 5));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(p.attendre("lecture"));
    ASSERT_TRUE(p.ecrire(message("FIXE", 0, cas.charge)));
    ASSERT_TRUE(p.attendre("fixe"));
    EXPECT_EQ(p.terminer(), 0);
    const auto fixe = inst.journal("fixe");
    ASSERT_EQ(fixe.size(), 1u);
    EXPECT_EQ(fixe[0]["crc"], hex8(crc(cas.attendu)));
    EXPECT_TRUE(fixe[0]["meta"].is_null());
    // La lecture était arrêtée avant que l'image fixe ne passe.
    const auto journal = inst.journal();
    size_t arret = 0, montre = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        if (journal[i]["ev"] == "arret" && !arret) arret = i + 1;
        if (journal[i]["ev"] == "fixe") montre = i + 1;
    }
    EXPECT_TRUE(arret && arret < montre);
    EXPECT_TRUE(p.evenements("erreur").empty()) << p.sortieBrute();
}

// 0xABCD sur chaque composante : 12 bits 0xABC, soit les trois octets BC CA AB par paire.
INSTANTIATE_TEST_SUITE_P(
    Cas, Fixe,
    testing::Values(CasFixe{"v210", "v210", imageUnie(1024, 0x5A), imageUnie(1024, 0x5A)},
                    CasFixe{"2vuy", "2vuy", imageUnie(512, 0x80), imageUnie(512, 0x80)},
                    CasFixe{"r12l_seize_bits", "R12L", seize(64 * 4 * 3, 0xABCD), repete("\xBC\xCA\xAB", 96 * 4)},
                    CasFixe{"r12l_deja_empaquetee", "R12L", imageUnie(1152, 0x33), imageUnie(1152, 0x33)}));

}  // namespace
