// L'entrée TCP de bout en bout, par le vrai programme sur la carte virtuelle : consignes de
// saut et de répétition (numéros d'image et événements), connexion ouverte avant PART, pair
// qui coupe au milieu d'une image, VIDE pendant une image, seconde connexion en attente,
// démontage dans chaque attente, et l'empaquetage R12L (images reçues et FIXE) comparé octet
// pour octet à une empaqueteuse indépendante.
//
// Chaque image revenue de la carte est reconnue à son numéro d'image, et ses octets à
// l'antenne (empreinte du journal et enregistrement) sont comparés à ceux attendus. L'avance
// est le nombre d'images attendues : la lecture ne part qu'une fois toutes les images en
// file, à 10 images par seconde, si bien qu'aucune n'est perdue même sur une machine chargée.
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace soutien;
using nlohmann::json;

// Image n d'essai, dans le format d'entrée du pixel, et ce que la carte doit en montrer.
struct Essai {
    std::string pixel;
    int64_t largeur = 64, hauteur = 4;
    std::string entree(int n) const {
        if (pixel == "R12L") return image16(largeur, hauteur, unsigned(1000 + n));
        std::string s(octetsCarte(), '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(n * 37 + i * 11 + (i >> 8));
        return s;
    }
    std::string carte(int n) const { return pixel == "R12L" ? emballerR12L(entree(n), largeur, hauteur) : entree(n); }
    size_t octetsCarte() const {
        return pixel == "v210" ? size_t((largeur + 47) / 48 * 128 * hauteur) : size_t(largeur * 2 * hauteur);
    }
};

std::vector<json> consignesEmises(Processus& p) {
    std::vector<json> r;
    for (auto& e : p.evenements())
        if (e["ev"] == "saut" || e["ev"] == "repetition") r.push_back(e);
    return r;
}

std::optional<json> etatOu(Processus& p, const std::function<bool(const json&)>& voulu, std::chrono::milliseconds delai = 20s) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
        auto e = p.attendre("etat", std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now()));
        if (!e) return std::nullopt;
        if (voulu(*e)) return e;
    }
    return std::nullopt;
}

// --- ConsignesTcp : une table de cas, pour chaque format (réception directe dans l'image de la
// carte en v210 et 2vuy, par tampon et empaquetage en R12L). ---

struct Cas {
    const char* nom;
    int64_t part;
    std::vector<std::pair<const char*, int64_t>> consignes;  // avant PART, dans l'ordre
    int images;                                             // envoyées sur la connexion
    std::vector<int> montrees;                              // image reçue à chaque numéro, depuis `part`
    std::vector<json> evenements;
};

const Cas cas[] = {
    {"SautDuTroisieme", 100, {{"SAUT", 2}}, 5, {0, 1, 3, 4}, {{{"ev", "saut"}, {"n", 2}}}},
    {"DeuxRepetitions", 0, {{"REPT", 1}, {"REPT", 1}}, 3, {0, 1, 1, 1, 2}, {{{"ev", "repetition"}, {"n", 1}}}},
    {"SautPuisRepetitionSAnnulent", 5, {{"SAUT", 1}, {"REPT", 1}}, 3, {0, 1, 2}, {}},
    {"TroisSautsCommeUn", 0, {{"SAUT", 1}, {"SAUT", 1}, {"SAUT", 1}}, 3, {0, 2}, {{{"ev", "saut"}, {"n", 1}}}},
    {"DeuxSautsPuisRepetition", 0, {{"SAUT", 1}, {"SAUT", 1}, {"REPT", 1}}, 3, {0, 1, 2}, {}},
    // Plus de sauts que la réserve n'a d'images : une image sautée n'en garde aucune.
    {"DixSauts",
     0,
     {{"SAUT", 0}, {"SAUT", 1}, {"SAUT", 2}, {"SAUT", 3}, {"SAUT", 4}, {"SAUT", 5}, {"SAUT", 6}, {"SAUT", 7}, {"SAUT", 8}, {"SAUT", 9}},
     12,
     {10, 11},
     {{{"ev", "saut"}, {"n", 0}}, {{"ev", "saut"}, {"n", 1}}, {{"ev", "saut"}, {"n", 2}}, {{"ev", "saut"}, {"n", 3}},
      {{"ev", "saut"}, {"n", 4}}, {{"ev", "saut"}, {"n", 5}}, {{"ev", "saut"}, {"n", 6}}, {{"ev", "saut"}, {"n", 7}},
      {{"ev", "saut"}, {"n", 8}}, {{"ev", "saut"}, {"n", 9}}}},
    {"PremierSauteDernierRepete",
     10,
     {{"REPT", 3}, {"SAUT", 0}},
     4,
     {1, 2, 3, 3},
     {{{"ev", "saut"}, {"n", 0}}, {{"ev", "repetition"}, {"n", 3}}}},
};

void PrintTo(const Cas& c, std::ostream* os) { *os << c.nom; }

class ConsignesTcp : public ::testing::TestWithParam<std::tuple<Cas, std::string>> {};

TEST_P(ConsignesTcp, NumerosEtEvenements) {
    const auto& [c, pixel] = GetParam();
    const Essai essai{pixel};
    LectureTcp lecture({pixel, "tcp ", int(c.montrees.size())});
    ASSERT_TRUE(lecture.pretLu());
    for (auto& [etiquette, ordinal] : c.consignes) ASSERT_TRUE(lecture.envoyer(etiquette, ordinal));
    ASSERT_TRUE(lecture.envoyer("PART", c.part));
    Client client(lecture.port());
    ASSERT_TRUE(client.connecte());
    for (int i = 0; i < c.images; ++i) ASSERT_TRUE(client.envoyer(essai.entree(i)));

    ASSERT_TRUE(lecture.attendreImages(c.montrees.size()));
    // Le lu de la ligne d'état compte chaque image reçue, sautée ou non.
    const int images = c.images;  // une liaison structurée ne se capture pas partout (clang 14)
    ASSERT_TRUE(etatOu(lecture.programme(), [images](const json& e) { return e["lu"] == images; }));
    EXPECT_EQ(lecture.finir(), 0);

    std::map<int64_t, std::string> attendu;
    for (size_t k = 0; k < c.montrees.size(); ++k) attendu[c.part + int64_t(k)] = essai.carte(c.montrees[k]);
    verifierImages(lecture.images(), attendu);
    EXPECT_EQ(consignesEmises(lecture.programme()), c.evenements);
    EXPECT_EQ(lecture.programme().evenements("lecture").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ConsignesTcp, ::testing::Combine(::testing::ValuesIn(cas), ::testing::Values("v210", "2vuy", "R12L")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).nom) + "_" + std::get<1>(info.param);
                         });

// --- ConnexionsTcp ---

class ConnexionsTcp : public ::testing::TestWithParam<std::string> {};

// Ouverte avant PART : rien n'est lu ni planifié ; après PART, la première image reçue a
// l'ordinal 0 et le numéro donné par PART.
TEST_P(ConnexionsTcp, OuverteAvantPART) {
    const Essai essai{GetParam()};
    LectureTcp lecture({GetParam(), "tcp ", 2});
    ASSERT_TRUE(lecture.pretLu());
    Client client(lecture.port());
    ASSERT_TRUE(client.connecte());
    ASSERT_TRUE(client.envoyer(essai.entree(0) + essai.entree(1)));
    // Deux lignes d'état entières plus tard, toujours rien.
    for (int i = 0; i < 2; ++i) {
        auto e = lecture.programme().attendre("etat");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)["envoyees"], 0);
        EXPECT_EQ((*e)["lu"], 0);
    }
    ASSERT_TRUE(lecture.envoyer("SAUT", 5));  // après PART : ordinal 5, jamais atteint
    ASSERT_TRUE(lecture.envoyer("PART", 7));
    ASSERT_TRUE(lecture.attendreImages(2));
    EXPECT_EQ(lecture.finir(), 0);
    verifierImages(lecture.images(), {{7, essai.carte(0)}, {8, essai.carte(1)}});
    EXPECT_TRUE(consignesEmises(lecture.programme()).empty());
}

// Le pair coupe au milieu d'une image : l'image partielle est perdue sans compter ; une
// nouvelle connexion dans la même séance continue aux ordinaux et aux numéros suivants, sans
// nouveau PART.
TEST_P(ConnexionsTcp, CoupeeAuMilieuPuisReprise) {
    const Essai essai{GetParam()};
    LectureTcp lecture({GetParam(), "tcp ", 6});
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_TRUE(lecture.envoyer("REPT", 2));  // tombera sur la première image de la reprise
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    {
        Client premier(lecture.port());
        ASSERT_TRUE(premier.envoyer(essai.entree(0) + essai.entree(1)));
        const std::string moitie = essai.entree(2);
        ASSERT_TRUE(premier.envoyer(moitie.substr(0, moitie.size() / 2)));
        ASSERT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["lu"] == 2; }));
    }
    Client second(lecture.port());
    ASSERT_TRUE(second.envoyer(essai.entree(3) + essai.entree(4) + essai.entree(5)));
    ASSERT_TRUE(lecture.attendreImages(6));
    ASSERT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["lu"] == 5; }));
    EXPECT_EQ(lecture.finir(), 0);
    std::map<int64_t, std::string> attendu;
    const int source[] = {0, 1, 3, 3, 4, 5};
    for (int n = 0; n < 6; ++n) attendu[n] = essai.carte(source[n]);
    verifierImages(lecture.images(), attendu);
    EXPECT_EQ(consignesEmises(lecture.programme()), (std::vector<json>{{{"ev", "repetition"}, {"n", 2}}}));
}

// VIDE pendant une image : le programme ferme la connexion ; la séance suivante demande une
// nouvelle connexion et un nouveau PART, et ce qui arrive avant ce PART attend.
TEST_P(ConnexionsTcp, VidePendantUneImage) {
    const Essai essai{GetParam()};
    LectureTcp lecture({GetParam(), "tcp ", 2});
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    Client premier(lecture.port());
    const std::string image = essai.entree(9);
    ASSERT_TRUE(premier.envoyer(image.substr(0, image.size() / 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(lecture.envoyer("VIDE", 0));
    ASSERT_TRUE(lecture.programme().attendre("vide"));
    EXPECT_TRUE(premier.attendreFermeture());

    Client second(lecture.port());
    ASSERT_TRUE(second.envoyer(essai.entree(0) + essai.entree(1)));
    auto e = lecture.programme().attendre("etat");
    ASSERT_TRUE(e);
    e = lecture.programme().attendre("etat");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["envoyees"], 0);
    ASSERT_TRUE(lecture.envoyer("PART", 50));
    ASSERT_TRUE(lecture.attendreImages(2));
    EXPECT_EQ(lecture.finir(), 0);
    verifierImages(lecture.images(), {{50, essai.carte(0)}, {51, essai.carte(1)}});
}

// Une seconde connexion attend que la première finisse ; ses images viennent après.
TEST_P(ConnexionsTcp, SecondeEnAttente) {
    const Essai essai{GetParam()};
    LectureTcp lecture({GetParam(), "tcp ", 3});
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_TRUE(lecture.envoyer("PART", 20));
    Client premier(lecture.port());
    ASSERT_TRUE(premier.envoyer(essai.entree(0)));
    ASSERT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["lu"] == 1; }));
    Client second(lecture.port());
    ASSERT_TRUE(second.envoyer(essai.entree(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(premier.envoyer(essai.entree(1)));
    premier.fermer();
    ASSERT_TRUE(lecture.attendreImages(3));
    EXPECT_EQ(lecture.finir(), 0);
    verifierImages(lecture.images(), {{20, essai.carte(0)}, {21, essai.carte(1)}, {22, essai.carte(2)}});
}

// Toute la réserve est à la carte, planifiée par IMG avant PART ; puis PART et des images sur
// la connexion. Aucune image libre ne reviendra tant que la lecture n'est pas partie : le
// récepteur qui attend une image libre doit d'abord la lancer.
TEST_P(ConnexionsTcp, ReservePleineAvantPART) {
    const Essai essai{GetParam()};
    LectureTcp lecture({GetParam(), "tcp ", 2});
    ASSERT_TRUE(lecture.pretLu());
    std::string flux;
    for (int n = 0; n < 6; ++n) flux += message("IMG ", n, std::string(lecture.octets(), char(n)));
    ASSERT_TRUE(lecture.programme().ecrire(flux));
    ASSERT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["envoyees"] == 6; }));
    ASSERT_TRUE(lecture.envoyer("PART", 6));
    Client client(lecture.port());
    ASSERT_TRUE(client.envoyer(essai.entree(0) + essai.entree(1)));
    EXPECT_TRUE(lecture.programme().attendre("lecture", 20s));
    EXPECT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["envoyees"] == 8; }));
    EXPECT_EQ(lecture.finir(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConnexionsTcp, ::testing::Values("v210", "R12L"));

// --- Démontage : dans chaque attente du récepteur, FIN finit le programme. ---

enum class Attente { PART, ImageEnCours, ImageLibre };
void PrintTo(Attente a, std::ostream* os) {
    *os << (a == Attente::PART ? "PART" : a == Attente::ImageEnCours ? "ImageEnCours" : "ImageLibre");
}

class DemontageTcp : public ::testing::TestWithParam<Attente> {};

TEST_P(DemontageTcp, FinDansChaqueAttente) {
    const Essai essai{"v210"};
    LectureTcp::Options options{"v210", "tcp ", 2};
    // Une carte gelée garde toutes les images : le récepteur finit par attendre une image libre.
    if (GetParam() == Attente::ImageLibre) options.carte = {{"pannes", {{"gelee", true}}}};
    LectureTcp lecture(options);
    ASSERT_TRUE(lecture.pretLu());
    Client client(lecture.port());
    ASSERT_TRUE(client.connecte());
    switch (GetParam()) {
    case Attente::PART:
        ASSERT_TRUE(client.envoyer(essai.entree(0)));
        break;
    case Attente::ImageEnCours:
        ASSERT_TRUE(lecture.envoyer("PART", 0));
        ASSERT_TRUE(client.envoyer(essai.entree(0).substr(0, 100)));
        break;
    case Attente::ImageLibre:
        ASSERT_TRUE(lecture.envoyer("PART", 0));
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(client.envoyer(essai.entree(i)));
        // Les six images de la réserve sont à la carte, qui n'en rend aucune.
        ASSERT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["envoyees"] == 6; }));
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Le démontage attend au plus 2 s les images de la carte gelée, puis réveille le récepteur :
    // -1 si le programme ne finit pas dans le délai (large, pour une machine chargée).
    EXPECT_EQ(lecture.finir(20s), 0);
    EXPECT_TRUE(lecture.programme().attendre("fin", 1s));
}

INSTANTIATE_TEST_SUITE_P(Attentes, DemontageTcp, ::testing::Values(Attente::PART, Attente::ImageEnCours, Attente::ImageLibre),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// --- R12L : octets passés à l'antenne, au bit près ---

struct Geometrie {
    int64_t largeur, hauteur;
};
void PrintTo(const Geometrie& g, std::ostream* os) { *os << g.largeur << "x" << g.hauteur; }

class EmpaquetageAntenne : public ::testing::TestWithParam<Geometrie> {};

// Deux images reçues puis une image fixe : l'enregistrement de la carte contient exactement
// leur empaquetage indépendant, dans cet ordre. 1304 rangées : l'image est partagée entre fils ;
// 65 et 66 pixels : une largeur impaire, une autre qui n'est pas multiple de 8.
TEST_P(EmpaquetageAntenne, ImagesEtFixe) {
    const auto [largeur, hauteur] = GetParam();
    LectureTcp::Options options{"R12L", "test", 2};
    options.carte = {{"modes", {mode("test", largeur, hauteur)}}};
    LectureTcp lecture(options);
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_EQ(lecture.octetsEntree(), size_t(6 * largeur * hauteur));
    ASSERT_EQ(lecture.octets(), size_t(largeur * 36 / 8 * hauteur));
    const std::string a = image16(largeur, hauteur, 1), b = image16(largeur, hauteur, 2), f = image16(largeur, hauteur, 3);
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    {
        Client client(lecture.port());
        ASSERT_TRUE(client.envoyer(a + b));
        ASSERT_TRUE(lecture.attendreImages(2));
    }
    ASSERT_TRUE(lecture.envoyer("FIXE", 0, f));
    ASSERT_TRUE(lecture.programme().attendre("fixe"));
    EXPECT_EQ(lecture.finir(), 0);

    const std::string pf = emballerR12L(f, largeur, hauteur);
    const auto images = lecture.images();
    verifierImages(images, {{0, emballerR12L(a, largeur, hauteur)}, {1, emballerR12L(b, largeur, hauteur)}});
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.back().resultat, "fixe");
    EXPECT_EQ(images.back().crc, crcHex(pf));
    EXPECT_TRUE(images.back().octets == pf) << "image fixe";
}

// Le pair coupe au milieu d'une image reçue par tranches (au milieu d'une tranche, après
// plusieurs pour les grandes images) : rien de l'image partielle ne passe à l'antenne, son
// image de la carte est rendue, et la connexion suivante continue au numéro suivant.
TEST_P(EmpaquetageAntenne, CoupeeAuMilieuPuisReprise) {
    const auto [largeur, hauteur] = GetParam();
    LectureTcp::Options options{"R12L", "test", 2};
    options.carte = {{"modes", {mode("test", largeur, hauteur)}}};
    LectureTcp lecture(options);
    ASSERT_TRUE(lecture.pretLu());
    const std::string a = image16(largeur, hauteur, 4), b = image16(largeur, hauteur, 5), c = image16(largeur, hauteur, 6);
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    {
        Client premier(lecture.port());
        ASSERT_TRUE(premier.envoyer(a + b.substr(0, b.size() * 2 / 3 + 7)));
        ASSERT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["lu"] == 1; }));
    }
    Client second(lecture.port());
    ASSERT_TRUE(second.envoyer(c));
    ASSERT_TRUE(lecture.attendreImages(2));
    EXPECT_EQ(lecture.finir(), 0);
    verifierImages(lecture.images(), {{0, emballerR12L(a, largeur, hauteur)}, {1, emballerR12L(c, largeur, hauteur)}});
}

INSTANTIATE_TEST_SUITE_P(Tailles, EmpaquetageAntenne, ::testing::Values(Geometrie{64, 4}, Geometrie{65, 3}, Geometrie{66, 2}, Geometrie{1288, 3},
                                                           Geometrie{96, 1304}),
                         [](const auto& info) {
                             return std::to_string(info.param.largeur) + "x" + std::to_string(info.param.hauteur);
                         });

}  // namespace

// --- Images de la carte tenues par le récepteur ---

// Une connexion armée par PART qui n'envoie rien ne tient aucune image de la carte : sur une
// carte figée (rien ne revient), IMG sur l'entrée standard place toute la réserve, huitième
// image comprise, sans refus ; la connexion sert ensuite encore (ses octets attendent une
// image libre, jusqu'au démontage).
TEST(ImagesTenuesTcp, ConnexionMuetteNeTientAucuneImage) {
    LectureTcp::Options options{"v210", "tcp ", 4};
    options.carte = {{"pannes", {{"gelee", true}}}};
    LectureTcp lecture(options);
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    Client client(lecture.port());
    ASSERT_TRUE(client.connecte());
    // Le temps que le récepteur accepte la connexion et la voie armée.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string flux;
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, std::string(lecture.octets(), char(n)));
    ASSERT_TRUE(lecture.programme().ecrire(flux));
    EXPECT_TRUE(etatOu(lecture.programme(), [](const json& e) { return e["envoyees"] == 8; }, 10s));
    EXPECT_EQ(lecture.finir(), 0);
    EXPECT_TRUE(lecture.programme().evenements("erreur").empty());
    EXPECT_EQ(lecture.journal("planifiee").size(), 8u);
}
