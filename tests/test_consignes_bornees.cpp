// La table des consignes (SAUT, REPT) reste bornée quoi que le parent envoie : sans entrée TCP
// rien n'y entre ; avec elle, les ordinaux négatifs ou déjà passés sont oubliés, et au-delà de
// 65 536 ordinaux en attente une consigne nouvelle est refusée par une ligne `erreur`, sans
// rien changer à celles déjà gardées.
#include "soutien/joue.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
// jusqu'à sa borne ; au-delà, seuls les ordinaux nouveaux sont refusés (dits), les consignes
// passées ou négatives sont oubliées sans bruit, et une consigne revenue à 0 libère sa place.
// Les consignes gardées s'appliquent ensuite aux images reçues.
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

    std::string flux = message("SAUT", 3);
    for (int64_t n = 1; n < consignesMax; ++n) flux += message("SAUT", 100 + n);  // table pleine
    flux += message("SAUT", 100 + consignesMax);      // refusé
    flux += message("REPT", 101 + consignesMax);      // refusé
    flux += message("SAUT", 0) + message("REPT", 2);  // déjà passés : oubliés
    flux += message("SAUT", -1) + message("REPT", -7);
    flux += message("SAUT", 3);  // déjà gardé : reste -1, accepté même table pleine
    flux += message("REPT", 101);  // -1 + 1 = 0 : l'entrée part, une place se libère
    flux += message("SAUT", 4);  // prend cette place
    flux += message("REPT", 5);  // refusé
    ASSERT_TRUE(p.ecrire(flux + message("COUL", 0, std::string(112, '\0'))));
    ASSERT_TRUE(p.attendre("couleur", 60s));  // tout ce qui précède a été lu

    ASSERT_TRUE(client.envoyer(image + image + image));  // ordinaux 3, 4, 5
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["lu"] == 6; }));
    ASSERT_TRUE(lecture.attendreImages(4));
    EXPECT_EQ(lecture.finir(), 0);

    EXPECT_EQ(erreurs(p), (std::vector<std::string>{sautRefuse, repetitionRefusee, repetitionRefusee}));
    std::vector<json> sauts;
    for (auto& e : p.evenements())
        if (e["ev"] == "saut" || e["ev"] == "repetition") sauts.push_back(e);
    EXPECT_EQ(sauts, (std::vector<json>{{{"ev", "saut"}, {"n", 3}}, {{"ev", "saut"}, {"n", 4}}}));
    std::vector<int64_t> numeros;
    for (auto& m : lecture.images()) numeros.push_back(m.numero);
    EXPECT_EQ(numeros, (std::vector<int64_t>{0, 1, 2, 3}));  // l'image 5 prend le numéro 3
}

}  // namespace
