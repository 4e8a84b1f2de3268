// Ce qu'un parent, ou un autre processus, peut faire de l'objet de mémoire partagée sans que le
// programme tombe, de bout en bout : l'objet rétréci avant une case ou pendant qu'elle est lue
// (la case refusée avec son `libre`, le flux en phase, les cases suivantes à l'antenne au bit
// près une fois l'objet rendu à sa taille), un /dev/shm trop petit pour l'objet (statut 10), et
// un /dev/shm rempli par un autre une fois la lecture prête (les cases se lisent, la mémoire
// était prise d'avance). Aucun cas ne finit par un signal.
//
// Les cas de /dev/shm plein se font dans un espace de montage à ce seul processus d'essai
// (unshare, puis un petit tmpfs monté sur /dev/shm, privé : rien n'en sort vers la machine), ce
// que seul root peut faire : ils sont sautés sinon, en le disant.
#include "soutien/joue.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using namespace soutien;
using nlohmann::json;

const std::string illisible = "case illisible : la mémoire partagée a rétréci";

std::string charge32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Une image d'essai n, différente à chaque octet et d'une image à l'autre.
std::string image(size_t octets, int n) {
    std::string s(octets, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(n * 53 + i * 13 + (i >> 9));
    return s;
}

// 1080p 2vuy à 250 images par seconde : 4 Mio par case, une copie assez longue pour qu'un
// rétrécissement tombe en son milieu, des images qui reviennent vite de la carte.
json modeGros() {
    return json::array({json{{"id", "gros"}, {"nom", "Gros 250"}, {"largeur", 1920}, {"hauteur", 1080},
                             {"duree", 100}, {"echelle", 25000}, {"champs", "prog"}, {"pixels", {"2vuy"}}}});
}

// Le programme en lecture par la mémoire partagée, et l'objet ouvert comme le parent l'ouvre.
struct Lecture {
    Installation inst;
    std::unique_ptr<Processus> p;
    json pret;
    int fd = -1;
    size_t octetsCase = 0, taille = 0;

    Lecture(const std::string& mode, const json& modes)
        : inst(json{{"modes", modes}}, json{{"empreintes", true}}) {
        p = std::make_unique<Processus>(
            std::vector<std::string>{"joue", "--mode", mode, "--pixel", modes[0]["pixels"][0], "--voies", "0", "--entree",
                                     "memoire"},
            inst.environnement());
        if (auto l = p->attendre("pret")) pret = *l;
        if (pret.is_null() || !pret.contains("memoire")) return;
        octetsCase = pret["octetsCase"];
        taille = octetsCase * pret["cases"].get<size_t>();
        fd = ::shm_open(pret["memoire"].get<std::string>().c_str(), O_RDWR, 0);
    }
    ~Lecture() {
        if (fd >= 0) ::close(fd);
    }
    // Le parent écrit par pwrite, jamais par une projection : sur un /dev/shm plein, une page
    // manquante lui donnerait ENOSPC au lieu de le faire tomber lui-même.
    bool ecrire(int s, const std::string& octets) {
        return ::pwrite(fd, octets.data(), octets.size(), static_cast<off_t>(size_t(s) * octetsCase)) ==
               static_cast<ssize_t>(octets.size());
    }
    bool remettre(int s, int64_t n) { return p->ecrire(message("CASE", n, charge32(uint32_t(s)))); }
    // Attend le `libre` de la case remise pour l'image n.
    bool libre(int64_t n) {
        const auto limite = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < limite) {
            for (const auto& e : p->evenements("libre"))
                if (e["n"] == n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Les images n de [debut, fin) écrites, remises l'une après l'autre et rendues : toutes
    // doivent revenir de la carte, et chacune de celles qui sont passées à l'antenne (au moins
    // une ; une machine qui cale peut en faire perdre) avec ses octets.
    void jouerEtVerifier(int debut, int fin) {
        for (int n = debut; n < fin; ++n) {
            // Remise même si l'écriture a échoué : la lecture d'une page manquante ne doit pas
            // faire tomber le programme non plus.
            EXPECT_TRUE(ecrire(n % 4, image(octetsCase, n))) << std::strerror(errno);
            ASSERT_TRUE(remettre(n % 4, n));
            ASSERT_TRUE(libre(n)) << "case de l'image " << n << " jamais rendue";
        }
        const int64_t duree = pret["duree"];
        const auto limite = std::chrono::steady_clock::now() + 30s;
        std::map<int64_t, json> revenues;
        while (std::chrono::steady_clock::now() < limite && static_cast<int>(revenues.size()) < fin - debut) {
            for (const auto& j : inst.journal("image"))
                if (j["resultat"] != "videe" && j["temps"].get<int64_t>() / duree >= debut)
                    revenues[j["temps"].get<int64_t>() / duree] = j;
            std::this_thread::sleep_for(20ms);
        }
        int alAntenne = 0;
        for (int n = debut; n < fin; ++n) {
            ASSERT_TRUE(revenues.count(n)) << "image " << n << " jamais revenue de la carte";
            if (revenues[n]["crc"].is_null()) continue;
            ++alAntenne;
            EXPECT_EQ(revenues[n]["crc"], crcHex(image(octetsCase, n))) << "image " << n;
        }
        EXPECT_GE(alAntenne, 1);
    }
    int finir() {
        p->ecrire(message("FIN ", 0));
        return p->terminer(60s);
    }
};

// Rétréci à rien avant la case : refusée, rendue ; rendu à sa taille, l'objet se lit de nouveau.
void retrecieAvant() {
    Lecture l("lent", modesRapides());
    ASSERT_GE(l.fd, 0) << l.p->erreurs();
    ASSERT_TRUE(l.p->ecrire(message("PART", 0)));
    ASSERT_EQ(::ftruncate(l.fd, 0), 0);
    ASSERT_TRUE(l.remettre(1, 0));
    ASSERT_TRUE(l.libre(0));
    ASSERT_EQ(::ftruncate(l.fd, static_cast<off_t>(l.taille)), 0);
    l.jouerEtVerifier(1, 9);
    EXPECT_EQ(l.finir(), 0) << l.p->erreurs();
    int dites = 0;
    for (const auto& e : l.p->evenements("erreur")) dites += e["quoi"] == illisible;
    EXPECT_EQ(dites, 1);
}

// Un fil du parent rétrécit l'objet et le regrandit sans cesse pendant 150 cases de 4 Mio :
// chaque case est rendue, placée ou refusée (illisible), jamais un signal. Puis l'objet garde
// sa taille : les cases suivantes passent toutes, au bit près (la projection a été refaite).
void retrecieEnCopie() {
    Lecture l("gros", modeGros());
    ASSERT_GE(l.fd, 0) << l.p->erreurs();
    ASSERT_TRUE(l.p->ecrire(message("PART", 0)));
    std::atomic<bool> fin{false};
    std::thread bascule([&] {
        while (!fin.load()) {
            (void) !::ftruncate(l.fd, static_cast<off_t>(l.octetsCase));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            (void) !::ftruncate(l.fd, static_cast<off_t>(l.taille));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    constexpr int cases = 150;
    for (int n = 0; n < cases && l.p->pid() > 0; ++n) {
        if (!l.remettre(1 + n % 3, n) || !l.libre(n)) {
            ADD_FAILURE() << "case de l'image " << n << " jamais rendue : " << l.p->erreurs();
            break;
        }
    }
    fin.store(true);
    bascule.join();
    ASSERT_EQ(::ftruncate(l.fd, static_cast<off_t>(l.taille)), 0);
    int dites = 0;
    for (const auto& e : l.p->evenements("erreur")) dites += e["quoi"] == illisible;
    EXPECT_GE(dites, 1) << "aucune case n'a trouvé l'objet rétréci : le cas ne montre rien";
    l.jouerEtVerifier(cases, cases + 8);
    EXPECT_EQ(l.finir(), 0) << l.p->erreurs();
    EXPECT_EQ(static_cast<int>(l.p->evenements("libre").size()), cases + 8);
}

// Ce processus d'essai dans un espace de montage à lui, un tmpfs de `taille` sur /dev/shm ;
// faux (avec la raison) si le système ne le permet pas. Défait à la fin de l'essai.
class ShmPrive {
public:
    explicit ShmPrive(const std::string& taille) {
        if (::geteuid() != 0) {
            raison_ = "il faut être root pour monter un petit /dev/shm : essai sauté";
            return;
        }
        // Avant tout fil : l'espace de montage est celui du fil qui appelle, puis de ses enfants.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, ("size=" + taille + ",mode=1777").c_str()) != 0) {
            raison_ = std::string("espace de montage privé impossible ici : ") + std::strerror(errno);
            return;
        }
        monte_ = true;
    }
    ~ShmPrive() {
        if (monte_) ::umount2("/dev/shm", MNT_DETACH);
    }
    bool pret() const { return monte_; }
    const std::string& raison() const { return raison_; }

private:
    bool monte_ = false;
    std::string raison_;
};

// Un /dev/shm de 1 Mio pour un objet de 16 Mio : la mise en place finit par le statut 10 et son
// texte, sans `pret` (la mémoire de l'objet ne peut pas être prise).
void shmTropPetit() {
    ShmPrive prive("1m");
    if (!prive.pret()) GTEST_SKIP() << prive.raison();
    Installation inst(json{{"modes", modeGros()}});
    Processus p({"joue", "--mode", "gros", "--pixel", "2vuy", "--voies", "0", "--entree", "memoire"},
                inst.environnement());
    if (const auto pret = p.attendre("pret", 10s)) {
        // Prêt quand même : la première case lue le ferait tomber ; il ne doit pas.
        p.ecrire(message("PART", 0) + message("CASE", 0, charge32(0)) + message("FIN ", 0));
        ADD_FAILURE() << "prêt sur un /dev/shm trop petit pour l'objet";
    }
    const int statut = p.terminer(30s);
    EXPECT_EQ(statut, 10) << "128 + n : tué par le signal n";
    const auto lignes = sansEtat(p.evenements());
    ASSERT_EQ(lignes.size(), 1u) << p.sortieBrute();
    EXPECT_EQ(lignes[0], (json{{"ev", "erreur"}, {"quoi", "mémoire partagée impossible à créer"}}));
}

// Un /dev/shm de 1 Mio, qu'un autre remplit jusqu'au dernier octet une fois la lecture prête :
// les cases s'écrivent et se lisent, toutes à l'antenne (leur mémoire était prise d'avance).
void shmRempliApres() {
    ShmPrive prive("1m");
    if (!prive.pret()) GTEST_SKIP() << prive.raison();
    Lecture l("lent", modesRapides());
    ASSERT_GE(l.fd, 0) << l.p->erreurs();
    {
        const int plein = ::open("/dev/shm/remplissage", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(plein, 0);
        const std::string bloc(4096, 'x');
        while (::write(plein, bloc.data(), bloc.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(plein);
    }
    ASSERT_TRUE(l.p->ecrire(message("PART", 0)));
    l.jouerEtVerifier(0, 8);
    EXPECT_EQ(l.finir(), 0) << "128 + n : tué par le signal n";
    for (const auto& e : l.p->evenements("erreur")) ADD_FAILURE() << e.dump();
}

enum class Abus { retrecieAvant, retrecieEnCopie, shmTropPetit, shmRempliApres };

class AbusMemoire : public ::testing::TestWithParam<Abus> {};

TEST_P(AbusMemoire, JamaisDeSignalLeFluxEnPhase) {
    switch (GetParam()) {
    case Abus::retrecieAvant: retrecieAvant(); break;
    case Abus::retrecieEnCopie: retrecieEnCopie(); break;
    case Abus::shmTropPetit: shmTropPetit(); break;
    case Abus::shmRempliApres: shmRempliApres(); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cas, AbusMemoire,
                         ::testing::Values(Abus::retrecieAvant, Abus::retrecieEnCopie, Abus::shmTropPetit,
                                           Abus::shmRempliApres),
                         [](const auto& info) {
                             switch (info.param) {
                             case Abus::retrecieAvant: return std::string("RetrecieAvant");
                             case Abus::retrecieEnCopie: return std::string("RetrecieEnCopie");
                             case Abus::shmTropPetit: return std::string("ShmTropPetit");
                             case Abus::shmRempliApres: return std::string("ShmRempliApres");
                             }
                             return std::string();
                         });

}  // namespace
