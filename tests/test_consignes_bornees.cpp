// La table des consignes (SAUT, REPT) : gardée jusqu'à la fin de la séance, et bornée quoi
// que le parent envoie. Sans entrée TCP rien n'y entre ; avec elle, les ordinaux négatifs sont
// oubliés, ceux déjà reçus gardés (un PART qui réarme la séance recompte les images depuis 0,
// et leurs consignes s'appliquent alors) jusqu'à VIDE, FIXE ou FIN, et comptent dans la borne :
// au-delà de 65 536 ordinaux gardés, une consigne nouvelle est refusée par une ligne `erreur`,
// sans rien changer à celles déjà gardées.
#include "soutien/joue.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr int64_t consignesMax = 65536;
const std::string sautRefuse = "saut refusé : trop de consignes en attente";
const std::string repetitionRefusee = "répétition refusée : trop de consignes en attente";

// La mémoire résidente d'un processus, en Kio (-1 s'il n'est plus là).
long residente(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string ligne; std::getline(f, ligne);)
        if (ligne.rfind("VmRSS:", 0) == 0) return std::stol(ligne.substr(6));
    return -1;
}

std::vector<std::string> erreurs(Processus& p) {
    std::vector<std::string> r;
    for (auto& e : p.evenements("erreur")) r.push_back(e["quoi"]);
    return r;
}

// Sans entrée TCP, aucune image ne portera d'ordinal : 400 000 consignes d'ordinaux distincts
// (l'ancienne table y prenait une vingtaine de mégaoctets) ne font pas grandir le programme,
// ni ne disent rien.
TEST(ConsignesBornees, SansEntreeTcpRienNEstGarde) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    const long avant = residente(p.pid());
    ASSERT_GT(avant, 0);
    std::string flux;
    for (int64_t n = 0; n < 400000; ++n) flux += message(n % 2 ? "REPT" : "SAUT", 1000 + n);
    ASSERT_TRUE(p.ecrire(flux + message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide", 60s));  // derrière toutes les consignes : elles sont lues
    const long apres = residente(p.pid());
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);
    EXPECT_LT(apres - avant, 4096) << "Kio résidents de plus";
    EXPECT_TRUE(erreurs(p).empty());
}

// Avec l'entrée TCP : la séance a reçu trois images (ordinaux 0 à 2) ; la table se remplit
// jusqu'à sa borne, deux ordinaux déjà reçus compris ; au-delà, seuls les ordinaux nouveaux
// sont refusés (dits), qu'ils soient passés ou à venir, les négatifs sont oubliés sans bruit,
// et une consigne revenue à 0 libère sa place. Les consignes gardées s'appliquent ensuite aux
// images reçues, celles des ordinaux passés après un PART qui réarme la séance.
TEST(ConsignesBornees, AvecEntreeTcpLaTableABorne) {
    const std::string image(1024, '\x5a');  // v210 64 × 4
    LectureTcp lecture({"v210", "tcp ", 2});
    ASSERT_TRUE(lecture.pretLu());
    Processus& p = lecture.programme();
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    Client client(lecture.port());
    ASSERT_TRUE(client.connecte());
    ASSERT_TRUE(client.envoyer(image + image + image));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["lu"] == 3; }));

    const std::string coul = message("COUL", 0, std::string(112, '\0'));
    std::string flux = message("SAUT", 3);
    flux += message("SAUT", 0) + message("REPT", 2);  // déjà reçus : gardés, et comptés
    for (int64_t n = 3; n < consignesMax; ++n) flux += message("SAUT", 100 + n);  // table pleine
    flux += message("SAUT", 100 + consignesMax);  // refusé
    flux += message("REPT", 101 + consignesMax);  // refusé
    flux += message("SAUT", 1);                   // déjà reçu, mais nouveau : refusé
    flux += message("SAUT", -1) + message("REPT", -7);
    flux += message("SAUT", 3);    // déjà gardé : reste -1, accepté même table pleine
    flux += message("REPT", 103);  // -1 + 1 = 0 : l'entrée part, une place se libère
    flux += message("SAUT", 4);    // prend cette place
    flux += message("REPT", 5);    // refusé
    ASSERT_TRUE(p.ecrire(flux + coul));
    ASSERT_TRUE(p.attendre("couleur", 60s));  // tout ce qui précède a été lu

    ASSERT_TRUE(client.envoyer(image + image + image));  // ordinaux 3, 4, 5
    const auto etat = attendreEtat(p, [](const json& e) { return e["lu"] == 6; });
    ASSERT_TRUE(etat);
    // Réarmée deux secondes devant la carte, qui tourne toujours : ordinaux 0, 1, 2 de nouveau.
    const int64_t reprise = (*etat)["position"].get<int64_t>() / lecture.duree() + 20;
    ASSERT_TRUE(p.ecrire(message("PART", reprise) + coul));
    ASSERT_TRUE(p.attendre("couleur"));
    ASSERT_TRUE(client.envoyer(image + image + image));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["lu"] == 3; }));
    ASSERT_TRUE(lecture.attendreImages(7));
    EXPECT_EQ(lecture.finir(), 0);

    EXPECT_EQ(erreurs(p), (std::vector<std::string>{sautRefuse, repetitionRefusee, sautRefuse, repetitionRefusee}));
    std::vector<json> sauts;
    for (auto& e : p.evenements())
        if (e["ev"] == "saut" || e["ev"] == "repetition") sauts.push_back(e);
    EXPECT_EQ(sauts, (std::vector<json>{{{"ev", "saut"}, {"n", 3}},
                                        {{"ev", "saut"}, {"n", 4}},
                                        {{"ev", "saut"}, {"n", 0}},
                                        {{"ev", "repetition"}, {"n", 2}}}));
    std::vector<int64_t> numeros;
    for (auto& m : lecture.images()) numeros.push_back(m.numero);
    // L'image 5 prend le numéro 3 ; après PART, l'ordinal 0 est sauté, le 2 montré deux fois.
    EXPECT_EQ(numeros, (std::vector<int64_t>{0, 1, 2, 3, reprise, reprise + 1, reprise + 2}));
}

// Une consigne pour un ordinal déjà reçu (SAUT 2, cinq images reçues) vit jusqu'à la fin de la
// séance : un PART qui réarme la séance sans l'arrêter recompte les images depuis 0, et la
// troisième est sautée ; VIDE ou FIXE l'effacent, et la séance suivante n'en voit rien.
struct Gardee {
    const char* nom;
    std::string arret;        // envoyé après SAUT 2, avant le PART (vide : aucun)
    const char* attendu;      // l'événement qui dit l'arrêt traité
    bool saut;                // la troisième image de la séance réarmée est sautée
};
void PrintTo(const Gardee& g, std::ostream* os) { *os << g.nom; }

class ConsignesGardees : public ::testing::TestWithParam<Gardee> {};

TEST_P(ConsignesGardees, JusquALaFinDeLaSeance) {
    const Gardee& g = GetParam();
    auto image = [](int k) { return imageUnie(1024, static_cast<unsigned char>(k)); };  // v210 64 × 4
    const std::string coul = message("COUL", 0, std::string(112, '\0'));
    LectureTcp lecture({"v210", "tcp ", 2});
    ASSERT_TRUE(lecture.pretLu());
    Processus& p = lecture.programme();
    ASSERT_TRUE(lecture.envoyer("PART", 0));
    auto client = std::make_unique<Client>(lecture.port());
    ASSERT_TRUE(client->connecte());
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(client->envoyer(image(k)));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["lu"] == 5; }));

    ASSERT_TRUE(p.ecrire(message("SAUT", 2) + g.arret));
    if (!g.arret.empty()) {
        ASSERT_TRUE(p.attendre(g.attendu));
        ASSERT_TRUE(client->attendreFermeture());  // la connexion de la séance est coupée
        client = std::make_unique<Client>(lecture.port());
        ASSERT_TRUE(client->connecte());
    }
    // Deux secondes devant la carte si elle tourne encore, sinon une séance neuve au numéro 100.
    const auto etat = attendreEtat(p, [](const json&) { return true; });
    ASSERT_TRUE(etat);
    const int64_t position = (*etat)["position"];
    const int64_t reprise = position >= 0 ? position / lecture.duree() + 20 : 100;
    ASSERT_TRUE(p.ecrire(message("PART", reprise) + coul));
    ASSERT_TRUE(p.attendre("couleur"));  // PART lu avant que la première image n'arrive
    for (int k = 10; k < 14; ++k) ASSERT_TRUE(client->envoyer(image(k)));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["lu"] == 4; }));
    const size_t montrees = g.saut ? 3 : 4;
    auto seance = [&] {
        std::vector<LectureTcp::Montree> r;
        for (auto& m : lecture.images())
            if (m.numero >= reprise) r.push_back(m);
        return r;
    };
    const auto limite = std::chrono::steady_clock::now() + 30s;
    while (seance().size() < montrees && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lecture.finir(), 0);

    std::vector<json> sauts;
    for (auto& e : p.evenements())
        if (e["ev"] == "saut" || e["ev"] == "repetition") sauts.push_back(e);
    const std::vector<json> sautsAttendus = g.saut ? std::vector<json>{{{"ev", "saut"}, {"n", 2}}} : std::vector<json>{};
    EXPECT_EQ(sauts, sautsAttendus);
    // Les images de la séance réarmée, à leurs numéros, reconnues à leur empreinte (une image
    // perdue sur une machine chargée garde son numéro, sans empreinte).
    const std::vector<int> recues = g.saut ? std::vector<int>{10, 11, 13} : std::vector<int>{10, 11, 12, 13};
    const auto images = seance();
    std::vector<int64_t> numeros, voulus;
    for (auto& m : images) numeros.push_back(m.numero);
    for (size_t k = 0; k < recues.size(); ++k) voulus.push_back(reprise + int64_t(k));
    ASSERT_EQ(numeros, voulus);
    for (size_t k = 0; k < images.size(); ++k) {
        if (!images[k].crc.empty()) {
            EXPECT_EQ(images[k].crc, crcHex(image(recues[k]))) << "image " << numeros[k];
        }
    }
}

const Gardee gardees[] = {
    {"PartQuiRearme", "", "", true},
    {"Vide", message("VIDE", 0), "vide", false},
    {"Fixe", message("FIXE", 0, imageUnie(1024, 0x77)), "fixe", false},
};
INSTANTIATE_TEST_SUITE_P(Table, ConsignesGardees, ::testing::ValuesIn(gardees),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
