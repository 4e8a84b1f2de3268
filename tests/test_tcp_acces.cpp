// Le contrôle d'accès de la porte TCP, de bout en bout : des connexions d'un autre utilisateur
// (un enfant passé sous un uid sans compte, en root seulement), l'une qui envoie 50 images et
// huit muettes, assez pour remplir l'ancienne file d'écoute, sont fermées aussitôt sans
// qu'aucun de leurs octets aille à l'antenne ; le parent se connecte derrière elles et toutes
// ses images passent, avec leurs numéros ; chaque refus est dit, par des lignes limitées.
#include "soutien/etranger.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

namespace {

using namespace soutien;
using nlohmann::json;

const std::string refusAutre = "connexion TCP refusée : elle est à l'utilisateur ";

std::string imageParent(int n) {
    std::string s(1024, '\0');  // v210 64 × 4
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(n * 37 + i * 11 + 1);
    return s;
}

TEST(AccesTcp, LesEtrangersSontRefusesEtLesImagesDuParentPassentToutes) {
    const auto uid = Etranger::uidLibre();
    if (!uid) GTEST_SKIP() << "il faut être root pour prendre un autre uid (setuid) : essai sauté";
    constexpr int imagesParent = 8;
    LectureTcp lecture({"v210", "tcp ", imagesParent});
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_EQ(lecture.octetsEntree(), 1024u);
    ASSERT_TRUE(lecture.envoyer("PART", 0));  // la porte est armée : un octet lu irait à l'antenne

    std::string cinquante;
    for (int n = 0; n < 50; ++n) cinquante += std::string(1024, static_cast<char>(0xE0 + n % 16));
    Etranger envoyeur(*uid, {lecture.port(), 1, cinquante, false});
    Etranger muets(*uid, {lecture.port(), 8, {}, true});
    ASSERT_TRUE(envoyeur.connecte());
    ASSERT_TRUE(muets.connecte());

    Client parent(lecture.port());
    ASSERT_TRUE(parent.connecte());
    for (int n = 0; n < imagesParent; ++n) ASSERT_TRUE(parent.envoyer(imageParent(n)));
    ASSERT_TRUE(lecture.attendreImages(imagesParent));

    EXPECT_EQ(envoyeur.fermees(20s), 1) << "la connexion qui envoie n'a pas été fermée";
    EXPECT_EQ(muets.fermees(20s), 8) << "une connexion muette tient encore la porte";
    for (const auto& n : lecture.programme().evenements("note"))
        if (n.value("quoi", "").find("invérifiable") != std::string::npos)
            GTEST_SKIP() << "le noyau ne dit pas ici le propriétaire des connexions : " << n.dump();
    EXPECT_EQ(lecture.finir(), 0);
    parent.fermer();

    std::map<int64_t, std::string> attendu;
    for (int n = 0; n < imagesParent; ++n) attendu[n] = imageParent(n);
    verifierImages(lecture.images(), attendu);
    EXPECT_EQ(casDits(lecture.programme().evenements(), refusAutre + std::to_string(*uid) + ", pas à celui du programme"), 9)
        << "chaque connexion refusée doit être dite";
    // Neuf refus en bien moins d'une seconde : la première ligne, et le reste au démontage.
    EXPECT_LE(lecture.programme().evenements("erreur").size(), 5u);
    for (const auto& e : lecture.programme().evenements("etat")) EXPECT_LE(e.value("lu", 0), imagesParent) << e.dump();
}

}  // namespace
