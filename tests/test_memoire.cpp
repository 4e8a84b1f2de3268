// L'entrée par mémoire partagée de bout en bout, par le vrai programme sur la carte virtuelle :
// l'objet annoncé dans `pret` (nom, droits, taille), les cases remises par CASE et rendues par
// `libre`, les images à l'antenne au bit près (empaquetage indépendant en R12L), le nom retiré
// au premier CASE et l'objet disparu après la lecture, les cases inconnues ou de mauvaise taille
// refusées le flux en phase, VIDE et FIN pendant que des cases sont remises, les restes d'une
// lecture tuée retirés au démarrage suivant, et l'échec de création (statut 10).
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace soutien;
using nlohmann::json;

std::string charge32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Le côté parent : l'objet ouvert par son nom et projeté en lecture et écriture.
class Cases {
public:
    Cases(const std::string& nom, size_t octetsCase, int cases) : octetsCase_(octetsCase), taille_(octetsCase * size_t(cases)) {
        fd_ = ::shm_open(nom.c_str(), O_RDWR, 0);
        if (fd_ < 0) return;
        void* a = ::mmap(nullptr, taille_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (a != MAP_FAILED) adresse_ = static_cast<unsigned char*>(a);
    }
    ~Cases() {
        if (adresse_) ::munmap(adresse_, taille_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ouvertes() const { return adresse_ != nullptr; }
    int fd() const { return fd_; }
    void ecrire(int s, const std::string& image) { std::memcpy(adresse_ + size_t(s) * octetsCase_, image.data(), image.size()); }

private:
    int fd_ = -1;
    size_t octetsCase_, taille_;
    unsigned char* adresse_ = nullptr;
};

bool nomExiste(const std::string& nom) {
    const int fd = ::shm_open(nom.c_str(), O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

std::vector<json> libres(Processus& p) { return p.evenements("libre"); }

// Attend que la case de l'image n soit rendue.
bool attendreLibre(Processus& p, int64_t n, std::chrono::milliseconds delai = 20s) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
        for (auto& e : libres(p))
            if (e["n"] == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Image n d'essai dans le format d'entrée du pixel (64 × 4), et ce que la carte doit montrer.
std::string entree(const std::string& pixel, size_t octets, int n) {
    if (pixel == "R12L") return image16(64, 4, unsigned(500 + n));
    std::string s(octets, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(n * 29 + i * 7 + (i >> 7));
    return s;
}
std::string carte(const std::string& pixel, size_t octets, int n) {
    return pixel == "R12L" ? emballerR12L(entree(pixel, octets, n), 64, 4) : entree(pixel, octets, n);
}

LectureTcp::Options options(const std::string& pixel, int avance) {
    LectureTcp::Options o{pixel, "tcp ", avance};
    o.entree = "memoire";
    return o;
}

class VieDesCases : public ::testing::TestWithParam<std::string> {};

// Huit images par quatre cases, chacune réutilisée seulement après son `libre` ; une image
// d'IMG au milieu ; les images passent à l'antenne au bit près, à leurs numéros.
TEST_P(VieDesCases, RemisesRenduesEtALAntenne) {
    const std::string pixel = GetParam();
    LectureTcp lecture(options(pixel, 8));
    ASSERT_TRUE(lecture.pretLu());
    const json& pret = lecture.pret();
    // Les clés de l'entrée par mémoire viennent à la fin, après celles de toujours.
    const auto c = cles(lecture.programme().lignes().front());
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(c.end() - 3, c.end()), (std::vector<std::string>{"memoire", "cases", "octetsCase"}));
    const std::string nom = pret["memoire"];
    const int cases = pret["cases"];
    const size_t octetsCase = pret["octetsCase"];
    EXPECT_EQ(octetsCase, lecture.octetsEntree());
    EXPECT_EQ(cases, 4);
    EXPECT_LE(nom.size(), 31u);
    EXPECT_EQ(nom.rfind("/vormel-" + std::to_string(lecture.programme().pid()) + "-", 0), 0u) << nom;
    EXPECT_EQ(pret["port"] != 0, pixel == "R12L");  // R12L garde sa porte TCP

    Cases memoire(nom, octetsCase, cases);
    ASSERT_TRUE(memoire.ouvertes());
    struct stat etat {};
    ASSERT_EQ(::fstat(memoire.fd(), &etat), 0);
    EXPECT_EQ(etat.st_mode & 0777, 0600u);
    EXPECT_EQ(etat.st_uid, ::geteuid());
    EXPECT_EQ(size_t(etat.st_size), octetsCase * size_t(cases));

    ASSERT_TRUE(lecture.envoyer("PART", 10));
    std::map<int64_t, std::string> attendu;
    for (int n = 0; n < 8; ++n) {
        const int s = n % cases;
        if (n >= cases) {
            ASSERT_TRUE(attendreLibre(lecture.programme(), 10 + n - cases)) << "case " << s;
        }
        if (n == 5) {
            // Une image d'IMG entre deux cases : la même ligne de temps.
            ASSERT_TRUE(lecture.envoyer("IMG ", 10 + n, carte(pixel, lecture.octets(), 100)));
            attendu[10 + n] = carte(pixel, lecture.octets(), 100);
            continue;
        }
        memoire.ecrire(s, entree(pixel, lecture.octets(), n));
        ASSERT_TRUE(lecture.envoyer("CASE", 10 + n, charge32(uint32_t(s))));
        attendu[10 + n] = carte(pixel, lecture.octets(), n);
        if (n == 0) {
            ASSERT_TRUE(attendreLibre(lecture.programme(), 10));
            EXPECT_FALSE(nomExiste(nom)) << "le nom reste après le premier CASE";
        }
    }
    ASSERT_TRUE(lecture.attendreImages(8));
    EXPECT_EQ(lecture.finir(), 0);
    verifierImages(lecture.images(), attendu);
    std::vector<json> voulu;
    for (int n = 0; n < 8; ++n)
        if (n != 5) voulu.push_back({{"ev", "libre"}, {"case", n % cases}, {"n", 10 + n}});
    EXPECT_EQ(libres(lecture.programme()), voulu);
    EXPECT_TRUE(lecture.programme().evenements("erreur").empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, VieDesCases, ::testing::Values("v210", "2vuy", "R12L"));

// Les refus, le flux en phase : une case hors des quatre, une charge de mauvaise taille, une
// image hors de la ligne de temps (rendue quand même : elle avait été remise) ; puis une case
// valable passe. Sans --entree memoire, CASE est une étiquette inconnue.
TEST(CasesRefusees, EnPhaseEtDites) {
    LectureTcp lecture(options("v210", 2));
    ASSERT_TRUE(lecture.pretLu());
    Cases memoire(lecture.pret()["memoire"], lecture.octetsEntree(), 4);
    ASSERT_TRUE(memoire.ouvertes());
    memoire.ecrire(2, entree("v210", lecture.octets(), 1));
    memoire.ecrire(3, entree("v210", lecture.octets(), 2));
    std::string flux = message("PART", 0) + message("CASE", 0, charge32(4)) + message("CASE", 0, charge32(0xFFFFFFFF)) +
                       message("CASE", 0, std::string(8, '\0')) + message("CASE", INT64_MAX, charge32(1)) +
                       message("CASE", 0, charge32(2)) + message("CASE", 1, charge32(3));
    ASSERT_TRUE(lecture.programme().ecrire(flux));
    ASSERT_TRUE(lecture.attendreImages(2));
    EXPECT_EQ(lecture.finir(), 0);
    std::vector<json> vus;
    for (auto& e : sansEtat(lecture.programme().evenements()))
        if (e["ev"] == "erreur" || e["ev"] == "libre") vus.push_back(e);
    const std::vector<json> voulu{
        {{"ev", "erreur"}, {"quoi", "case inconnue : 4"}},
        {{"ev", "erreur"}, {"quoi", "case inconnue : 4294967295"}},
        {{"ev", "erreur"}, {"quoi", "case de mauvaise taille"}},
        {{"ev", "erreur"}, {"quoi", "image refusée : numéro d'image hors de la ligne de temps"}},
        {{"ev", "libre"}, {"case", 1}, {"n", INT64_MAX}},
        {{"ev", "libre"}, {"case", 2}, {"n", 0}},
        {{"ev", "libre"}, {"case", 3}, {"n", 1}},
    };
    EXPECT_EQ(vus, voulu);
    verifierImages(lecture.images(), {{0, entree("v210", lecture.octets(), 1)}, {1, entree("v210", lecture.octets(), 2)}});

    // Sans l'entrée par mémoire : rien n'est annoncé, CASE est inconnue.
    LectureTcp sans(LectureTcp::Options{"v210", "tcp ", 2});
    ASSERT_TRUE(sans.pretLu());
    EXPECT_FALSE(sans.pret().contains("memoire"));
    ASSERT_TRUE(sans.envoyer("CASE", 0, charge32(0)));
    EXPECT_EQ(sans.finir(), 0);
    ASSERT_EQ(sans.programme().evenements("erreur").size(), 1u);
    EXPECT_EQ(sans.programme().evenements("erreur")[0]["quoi"], "message inconnu : CASE");
}

// VIDE et FIN arrivent derrière des cases remises : chaque case est rendue avant que VIDE ne
// soit dit, la séance suivante repart, et FIN derrière des cases les rend toutes avant `fin`.
// L'objet n'existe plus après la lecture.
TEST(CasesEnCours, VideEtFin) {
    LectureTcp lecture(options("v210", 4));
    ASSERT_TRUE(lecture.pretLu());
    const std::string nom = lecture.pret()["memoire"];
    {
        Cases memoire(nom, lecture.octetsEntree(), 4);
        ASSERT_TRUE(memoire.ouvertes());
        for (int s = 0; s < 4; ++s) memoire.ecrire(s, entree("v210", lecture.octets(), s));
        std::string flux = message("PART", 0);
        for (int s = 0; s < 3; ++s) flux += message("CASE", s, charge32(uint32_t(s)));
        flux += message("VIDE", 0) + message("PART", 20);
        for (int s = 0; s < 4; ++s) flux += message("CASE", 20 + s, charge32(uint32_t(s)));
        flux += message("FIN ", 0);
        ASSERT_TRUE(lecture.programme().ecrire(flux));
        EXPECT_EQ(lecture.programme().terminer(), 0);
    }
    std::vector<std::string> ordre;
    for (auto& e : sansEtat(lecture.programme().evenements()))
        ordre.push_back(e["ev"] == "libre" ? "libre" + std::to_string(int(e["n"])) : e["ev"].get<std::string>());
    // La quatrième image de la seconde séance atteint l'avance : la lecture part avant que sa
    // case soit rendue.
    const std::vector<std::string> voulu{"pret",    "libre0",  "libre1",  "libre2",  "vide", "libre20",
                                         "libre21", "libre22", "lecture", "libre23", "fin"};
    EXPECT_EQ(ordre, voulu);
    EXPECT_FALSE(nomExiste(nom));
    // La seconde séance a remis ses quatre images à la carte (vidées au démontage).
    EXPECT_EQ(lecture.journal("planifiee").size(), 7u);
}

// Une lecture tuée avant tout CASE laisse son objet ; le démarrage suivant le retire (Linux),
// sans toucher à celui d'une lecture vivante.
TEST(RestesDeMemoire, RetiresAuDemarrageSuivant) {
#if !defined(__linux__)
    GTEST_SKIP() << "les objets de mémoire partagée ne se listent que sous Linux";
#endif
    LectureTcp vivante(options("v210", 2));
    ASSERT_TRUE(vivante.pretLu());
    const std::string nomVivant = vivante.pret()["memoire"];
    // Les autres essais lancés en même temps démarrent eux aussi des programmes, qui retirent
    // les restes de tout programme mort du même utilisateur : l'un d'eux peut passer entre la
    // mort et le regard qui suit. On recommence alors, trois fois au plus.
    std::string nomMort;
    bool laisse = false;
    for (int essai = 0; essai < 3 && !laisse; ++essai) {
        LectureTcp tuee(options("v210", 2));
        ASSERT_TRUE(tuee.pretLu());
        nomMort = tuee.pret()["memoire"];
        ASSERT_EQ(::kill(tuee.programme().pid(), SIGKILL), 0);
        tuee.programme().terminer();
        laisse = nomExiste(nomMort);
    }
    ASSERT_TRUE(laisse) << "un programme tué laisse son objet";
    LectureTcp suivante(options("v210", 2));
    ASSERT_TRUE(suivante.pretLu());
    EXPECT_FALSE(nomExiste(nomMort));
    EXPECT_TRUE(nomExiste(nomVivant));
    EXPECT_NE(suivante.pret()["memoire"], nomMort);
    EXPECT_EQ(suivante.finir(), 0);
    EXPECT_EQ(vivante.finir(), 0);
    EXPECT_FALSE(nomExiste(nomVivant));
}

// Un objet qui ne peut pas être créé (ici : l'espace d'adresses borné sous la taille des
// cases 8K) finit la mise en place par le statut 10 et son texte à lui.
TEST(MemoireImpossible, Statut10) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "les sanitiseurs réservent plus d'espace d'adresses que la borne";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "les sanitiseurs réservent plus d'espace d'adresses que la borne";
#endif
#endif
    Installation inst(json{{"modes", nullptr}});  // la carte 8K par défaut
    const std::string commande = std::string("ulimit -v 400000; exec ") + VORMEL_BINAIRE +
                                 " joue --mode 8k25 --pixel R12L --voies 0 --entree memoire";
    Processus p({"-c", commande}, inst.environnement(), "/bin/sh");
    EXPECT_EQ(p.terminer(), 10);
    const auto lignes = sansEtat(p.evenements());
    ASSERT_EQ(lignes.size(), 1u) << p.sortieBrute();
    EXPECT_EQ(lignes[0], (json{{"ev", "erreur"}, {"quoi", "mémoire partagée impossible à créer"}}));
}

}  // namespace
