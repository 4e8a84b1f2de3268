// Le programme à court de descripteurs ou de mémoire, de bout en bout : la mise en place ne
// dit jamais « la sortie est déjà prise » pour une ressource qui manque, ne finit jamais par un
// abandon, et la porte TCP reste gardée à la limite du processus (la connexion d'un autre
// utilisateur est refusée, celle du parent vérifiée et acceptée).
//
// Les limites ne sont pas écrites en dur : chaque cas les cherche (toutes les limites de
// descripteurs jusqu'à ce que `pret` vienne, ou le plus petit descripteur libre du programme
// une fois prêt), si bien qu'un pilote ou une bibliothèque qui en prend un de plus ne les
// rend pas caduques.
#include "soutien/etranger.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <thread>

// Sous les sanitiseurs, le sanitiseur lui-même a besoin de descripteurs et d'espace d'adressage.
// UBSan (construit avec ASan) vérifie le type dynamique des objets en sondant la mémoire par un
// tuyau : sans descripteur libre, il croit chaque objet invalide et arrête le programme.
#include "soutien/sanitiseurs.hpp"

namespace {

using namespace soutien;
using nlohmann::json;

const std::string sortiePrise = "la sortie est déjà prise (un autre logiciel ?)";
const std::string sansRessources = "sortie impossible à activer : ";

// Le plus petit numéro de descripteur libre du programme : une limite à ce nombre plus un lui
// laisse exactement un descripteur, celui que son prochain accept prendra.
int premierLibre(int pid) {
    std::set<int> pris;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        pris.insert(std::stoi(e.path().filename().string()));
    int n = 0;
    while (pris.count(n)) ++n;
    return n;
}

std::string imageParent(int n) {
    std::string s(1024, '\0');  // v210 64 × 4
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(n * 37 + i * 11 + 1);
    return s;
}

// Ce qu'une mise en place sous une limite a donné.
struct Issue {
    int statut = -1;
    std::vector<json> evenements;
    std::string erreurs;
};

Issue sousLimite(const Installation& inst, const std::string& limite, const std::vector<std::string>& options) {
    std::vector<std::string> a{limite, VORMEL_BINAIRE, "joue", "--mode", "lent", "--voies", "0"};
    a.insert(a.end(), options.begin(), options.end());
    Processus p(a, inst.environnement(), "/usr/bin/prlimit");
    p.fermerEntree();
    Issue r;
    r.statut = p.terminer(30s);
    r.evenements = sansEtat(p.evenements());
    r.erreurs = p.erreurs();
    return r;
}

// Chaque limite de descripteurs, de trop peu pour démarrer jusqu'à assez : jamais le statut 8
// ni son texte (aucun autre programme ne tient la sortie), jamais un signal ; la limite où la
// carte ne peut plus ouvrir le fichier de sa prise donne le statut 9 et la ressource qui manque.
// Avec la porte TCP : sans elle, c'est le journal de la carte qui manque d'abord (pilote absent).
void miseEnPlaceSousLimites() {
    const std::vector<std::string> options{"--entree", "tcp"};
    Installation inst;
    bool pretVu = false, manqueDit = false;
    for (int n = 4; n <= 40 && !pretVu; ++n) {
        const Issue r = sousLimite(inst, "--nofile=" + std::to_string(n), options);
        SCOPED_TRACE("limite " + std::to_string(n) + " : " + r.erreurs);
        if (r.statut == 127 && r.evenements.empty()) continue;  // l'éditeur de liens n'a pas pu le charger
        EXPECT_TRUE(r.statut == 0 || (r.statut >= 3 && r.statut <= 10)) << r.statut << " (128 + n : tué par le signal n)";
        EXPECT_NE(r.statut, 8);
        for (const auto& e : r.evenements) {
            EXPECT_NE(e.value("quoi", ""), sortiePrise) << e.dump();
            if (e["ev"] == "erreur" && e["quoi"] == sansRessources + "trop de descripteurs ouverts") {
                manqueDit = true;
                EXPECT_EQ(r.statut, 9);
            }
        }
        pretVu = r.statut == 0 && !r.evenements.empty() && r.evenements.front()["ev"] == "pret";
    }
    EXPECT_TRUE(pretVu) << "aucune limite n'a laissé la lecture se mettre en place";
    EXPECT_TRUE(manqueDit) << "aucune limite n'a fait manquer la prise de la sortie : le cas ne montre rien";
}

// La porte à la limite du processus : un seul descripteur de libre, pris par l'accept. La
// vérification du propriétaire doit se faire quand même (avec ce qu'elle a réservé) : la
// connexion d'un autre utilisateur est fermée sans qu'une de ses images aille à l'antenne, et
// celle du parent est acceptée, ses images passent toutes.
void porteALaLimite(bool avecEtranger) {
#ifdef VORMEL_SOUS_ASAN
    GTEST_SKIP() << "sous ASan et UBSan, les sondes du sanitiseur lui-même échouent faute de descripteurs";
#endif
    std::optional<uid_t> uid;
    if (avecEtranger) {
        uid = Etranger::uidLibre();
        if (!uid) GTEST_SKIP() << "il faut être root pour prendre un autre uid (setuid) : essai sauté";
    }
    constexpr int imagesParent = 8;
    LectureTcp lecture({"v210", "tcp ", imagesParent});
    ASSERT_TRUE(lecture.pretLu());
    ASSERT_TRUE(lecture.envoyer("PART", 0));  // la porte est armée : un octet lu irait à l'antenne
    ASSERT_TRUE(lecture.programme().attendre("etat"));  // les fils sont lancés
    const int pid = lecture.programme().pid();
    rlimit avant{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &avant), 0);
    const rlimit serree{static_cast<rlim_t>(premierLibre(pid) + 1), avant.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &serree, nullptr), 0);

    if (uid) {
        std::string dix;
        for (int n = 0; n < 10; ++n) dix += std::string(1024, static_cast<char>(0xE0 + n));
        Etranger envoyeur(*uid, {lecture.port(), 1, dix, false});
        ASSERT_TRUE(envoyeur.connecte());
        EXPECT_EQ(envoyeur.fermees(20s), 1) << "la connexion de l'autre utilisateur n'a pas été fermée";
    }
    Client parent(lecture.port());
    ASSERT_TRUE(parent.connecte());
    for (int n = 0; n < imagesParent; ++n) ASSERT_TRUE(parent.envoyer(imageParent(n)));
    EXPECT_TRUE(lecture.attendreImages(imagesParent));
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &avant, nullptr), 0);
    EXPECT_EQ(lecture.finir(), 0) << lecture.programme().erreurs();
    parent.fermer();

    for (const auto& n : lecture.programme().evenements("note"))
        EXPECT_EQ(n.value("quoi", "").find("invérifiable"), std::string::npos) << "connexion acceptée sans vérification : "
                                                                               << n.dump();
    std::map<int64_t, std::string> attendu;
    for (int n = 0; n < imagesParent; ++n) attendu[n] = imageParent(n);
    verifierImages(lecture.images(), attendu);
    if (uid) {
        EXPECT_EQ(casDits(lecture.programme().evenements(),
                          "connexion TCP refusée : elle est à l'utilisateur " + std::to_string(*uid)),
                  1);
    }
    for (const auto& e : lecture.programme().evenements("etat")) EXPECT_LE(e.value("lu", 0), imagesParent) << e.dump();
}

enum class Cas { miseEnPlace, porteEtranger, porteParent };

class LimiteDescripteurs : public ::testing::TestWithParam<Cas> {};

TEST_P(LimiteDescripteurs, NiSortiePriseNiPorteOuverte) {
    switch (GetParam()) {
    case Cas::miseEnPlace:
#ifdef VORMEL_SOUS_SANITISEUR
        GTEST_SKIP() << "sous sanitiseur, les contrôles du sanitiseur lui-même échouent faute de descripteurs";
#endif
        miseEnPlaceSousLimites();
        break;
    case Cas::porteEtranger: porteALaLimite(true); break;
    case Cas::porteParent: porteALaLimite(false); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cas, LimiteDescripteurs,
                         ::testing::Values(Cas::miseEnPlace, Cas::porteEtranger, Cas::porteParent),
                         [](const auto& info) {
                             switch (info.param) {
                             case Cas::miseEnPlace: return std::string("MiseEnPlace");
                             case Cas::porteEtranger: return std::string("PorteEtranger");
                             case Cas::porteParent: return std::string("PorteParent");
                             }
                             return std::string();
                         });

// Sous des limites d'espace d'adressage de 16 à 64 Mio (à 30 Mio, la carte ne peut plus lancer
// ses fils ; plus haut, ce sont les fils du programme) : jamais un abandon ni un signal ; la
// sortie que la carte ne peut activer faute de mémoire donne le statut 9 et son texte, jamais
// « déjà prise ».
TEST(LimiteMemoire, JamaisDAbandon) {
#ifdef VORMEL_SOUS_SANITISEUR
    GTEST_SKIP() << "sous sanitiseur, l'espace d'adressage réservé d'avance empêche toute limite serrée";
#else
    Installation inst;
    bool manqueDit = false, pretVu = false;
    for (int kio = 16384; kio <= 65536; kio += 2048) {
        const Issue r = sousLimite(inst, "--as=" + std::to_string(int64_t(kio) * 1024), {"--entree", "tcp"});
        SCOPED_TRACE("limite " + std::to_string(kio) + " Kio : " + r.erreurs);
        if (r.statut == 127 && r.evenements.empty()) continue;
        EXPECT_TRUE(r.statut == 0 || (r.statut >= 3 && r.statut <= 10)) << r.statut << " (128 + n : tué par le signal n)";
        for (const auto& e : r.evenements) {
            EXPECT_NE(e.value("quoi", ""), sortiePrise) << e.dump();
            if (e["ev"] == "erreur" && e.value("quoi", "").rfind(sansRessources, 0) == 0) {
                manqueDit = true;
                EXPECT_EQ(r.statut, 9);
            }
        }
        if (kio == 30720) {
            EXPECT_EQ(r.statut, 9) << "à 30 Mio, la carte ne peut pas lancer ses fils";
        }
        pretVu = pretVu || (r.statut == 0 && !r.evenements.empty() && r.evenements.front()["ev"] == "pret");
    }
    EXPECT_TRUE(manqueDit);
    EXPECT_TRUE(pretVu) << "aucune limite n'a laissé la lecture se mettre en place";
#endif
}

}  // namespace
