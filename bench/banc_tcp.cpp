// Débit de bout en bout de l'entrée TCP en R12L UHD : un expéditeur écrit des images de
// 3840 × 2160 × 6 octets aussi vite que la porte les prend.
//   - receptionSeule : une boucle qui ne fait que recevoir, image entière (le récepteur
//     d'avant les tranches), dans de la mémoire des images de la carte (grandes pages,
//     présentes dès la création, pages_carte.hpp) ; receptionSeuleTranches, par 256 Kio dans
//     le cache (le plafond de la boucle locale elle-même) ;
//   - programme : le vrai programme sur la carte virtuelle, dans un mode UHD à 1000 images par
//     seconde, pour que la carte ne soit jamais ce qui limite : réception, empaquetage et
//     planification seuls ;
//   - programme50 : le programme en 2160p50, 250 images (5 s) ; rapporte les images en
//     retard et perdues (le but : aucune, là où la boucle locale suit) ;
//   - programme60/A : 2160p60 en temps réel pendant 60 s avec une avance de A images (à
//     lancer à la main, épinglé sur deux cœurs) ; images montrées, en retard et perdues,
//     lues dans le journal de la carte, et les premières manquées ;
//   - memoire8k50/A, memoire8k60/A : 8K R12L par la mémoire partagée en temps réel pendant
//     60 s (A = 0 : le parent ne réécrit qu'une rangée de chaque case ; 1 : il recopie l'image
//     entière), le temps de processeur du programme par image et son rapport à une copie
//     d'une case mesurée dans le même passage (rapport_copie). À lancer à la main, épinglé :
//       taskset -c 2,3 banc_tcp --benchmark_filter='memoire8k50/0'
// Chaque passage du programme rapporte aussi son temps de processeur par image (tous ses fils,
// carte virtuelle comprise, lu dans /proc). Avec VORMEL_BINAIRE_REFERENCE (un autre binaire,
// par exemple construit d'une version antérieure), programmeReference mesure celui-là dans le
// même passage, avec le même expéditeur.
//
//   banc_tcp [--benchmark_filter=programme]
#include "pages_carte.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Horloge = std::chrono::steady_clock;
constexpr int64_t largeur = 3840, hauteur = 2160;
constexpr size_t octetsImage = size_t(largeur * hauteur * 6);
constexpr int imagesParTour = 40;

const std::vector<char>& image() {
    static const std::vector<char> i = [] {
        std::vector<char> v(octetsImage);
        std::mt19937 g(3);
        for (auto& c : v) c = static_cast<char>(g());
        return v;
    }();
    return i;
}

int connecter(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// L'expéditeur : n images sur une connexion neuve ; rend les secondes écoulées, ou -1.
double envoyer(int port, int n) {
    const int s = connecter(port);
    if (s < 0) return -1;
    const auto debut = Horloge::now();
    for (int i = 0; i < n; ++i) {
        size_t fait = 0;
        while (fait < octetsImage) {
            ssize_t k = ::send(s, image().data() + fait, octetsImage - fait, MSG_NOSIGNAL);
            if (k <= 0) {
                ::close(s);
                return -1;
            }
            fait += size_t(k);
        }
    }
    const double t = std::chrono::duration<double>(Horloge::now() - debut).count();
    ::close(s);
    return t;
}

void rapporter(benchmark::State& etat, int images, double secondes) {
    etat.counters["images_par_s"] = secondes > 0 ? images / secondes : 0;
    etat.counters["Go_par_s"] = secondes > 0 ? double(images) * double(octetsImage) / secondes / 1e9 : 0;
}

// Recevoir seulement, rien d'autre : `morceau` octets par recv dans un tampon de cette
// taille, repris à chaque fois. L'image entière (le récepteur d'avant les tranches) écrit
// chaque image en mémoire ; 256 Kio (la taille d'une tranche du programme) restent dans le
// cache : c'est le plafond de la boucle locale elle-même.
void recevoirSeulement(benchmark::State& etat, size_t morceau) {
    int ecoute = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ::bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ecoute, 2);
    ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l);
    const int port = ntohs(a.sin_port);
    std::atomic<bool> fin{false};
    std::thread recepteur([&] {
        PagesCarte tampon(morceau);
        while (!fin) {
            pollfd p{ecoute, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            int s = ::accept(ecoute, nullptr, nullptr);
            for (;;) {  // une image à la fois, par morceaux
                size_t manque = octetsImage;
                ssize_t k = 1;
                while (manque > 0) {
                    const size_t vise = std::min(manque, morceau);
                    size_t recu = 0;
                    while (recu < vise && (k = ::recv(s, tampon.data() + (morceau - vise) + recu, vise - recu, 0)) > 0)
                        recu += size_t(k);
                    if (k <= 0) break;
                    manque -= vise;
                }
                if (k <= 0) break;
            }
            ::close(s);
        }
    });
    int total = 0;
    double secondes = 0;
    for (auto _ : etat) {
        const double t = envoyer(port, imagesParTour);
        if (t < 0) {
            etat.SkipWithError("envoi interrompu");
            break;
        }
        etat.SetIterationTime(t);
        total += imagesParTour;
        secondes += t;
    }
    fin = true;
    recepteur.join();
    ::close(ecoute);
    rapporter(etat, total, secondes);
}

void receptionSeule(benchmark::State& etat) { recevoirSeulement(etat, octetsImage); }
void receptionSeuleTranches(benchmark::State& etat) { recevoirSeulement(etat, size_t(256) << 10); }

// Le programme lancé sur la carte virtuelle ; ses lignes lues par un fil.
class Programme {
public:
    Programme(const std::string& mode, int avance, const char* binaire = VORMEL_BINAIRE, bool memoire = false) {
        dossier_ = std::filesystem::temp_directory_path() / ("banc_tcp_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dossier_);
        const auto cartes = dossier_ / "cartes.json";
        journal_ = (dossier_ / "journal.jsonl").string();
        std::ofstream(cartes) << R"({"journal":")" << journal_ << R"(","verrous":")" << (dossier_ / "verrous").string()
                              << R"(","cartes":[{"modes":[)"
                              << R"({"id":"8k60","nom":"4320p60","largeur":7680,"hauteur":4320,"duree":1000,"echelle":60000,"champs":"prog","pixels":["R12L"]},)"
                              << R"({"id":"8k50","nom":"4320p50","largeur":7680,"hauteur":4320,"duree":1000,"echelle":50000,"champs":"prog","pixels":["R12L"]},)"
                              << R"({"id":"8kvi","nom":"4320p1000","largeur":7680,"hauteur":4320,"duree":1,"echelle":1000,"champs":"prog","pixels":["R12L"]},)"
                              << R"({"id":"4k50","nom":"2160p50","largeur":3840,"hauteur":2160,"duree":1000,"echelle":50000,"champs":"prog","pixels":["R12L"]},)"
                              << R"({"id":"4k60","nom":"2160p60","largeur":3840,"hauteur":2160,"duree":1000,"echelle":60000,"champs":"prog","pixels":["R12L"]},)"
                              << R"({"id":"vite","nom":"2160p1000","largeur":3840,"hauteur":2160,"duree":1,"echelle":1000,"champs":"prog","pixels":["R12L"]})"
                              << "]}]}";
        int entree[2], sortie[2];
        if (::pipe(entree) != 0 || ::pipe(sortie) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(entree[0], 0);
            ::dup2(sortie[1], 1);
            ::close(entree[1]);
            ::close(sortie[0]);
            ::setenv("VORMEL_CARTES", cartes.c_str(), 1);
            const std::string a = std::to_string(avance);
            ::execl(binaire, binaire, "joue", "--mode", mode.c_str(), "--pixel", "R12L", "--voies", "0",
                    "--avance", a.c_str(), "--entree", memoire ? "memoire" : "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(entree[0]);
        ::close(sortie[1]);
        entree_ = entree[1];
        sortie_ = sortie[0];
        lecteur_ = std::thread([this] {
            char t[4096];
            for (ssize_t n; (n = ::read(sortie_, t, sizeof t)) > 0;) {
                std::lock_guard<std::mutex> g(verrou_);
                lignes_.append(t, size_t(n));
            }
        });
        const auto limite = Horloge::now() + std::chrono::seconds(30);
        while (port_ == 0 && Horloge::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            port_ = static_cast<int>(nombre("\"port\":", "pret"));
        }
    }

    ~Programme() {
        if (entree_ >= 0) {
            envoyer("FIN ", 0);
            ::close(entree_);
        }
        if (pid_ > 0) {
            int statut;
            ::waitpid(pid_, &statut, 0);
        }
        if (lecteur_.joinable()) lecteur_.join();
        if (sortie_ >= 0) ::close(sortie_);
        // VORMEL_BANC_GARDER=FICHIER : le journal de la carte y est gardé, pour chercher ce
        // qui a manqué (outils/journal-en-image le trace).
        if (const char* garder = std::getenv("VORMEL_BANC_GARDER")) {
            std::error_code e;
            std::filesystem::copy_file(journal_, garder, std::filesystem::copy_options::overwrite_existing, e);
        }
        std::filesystem::remove_all(dossier_);
    }

    int port() const { return port_; }

    // Temps de processeur du programme jusqu'ici (utilisateur et système, tous ses fils), en s ;
    // `systeme` : le noyau seul.
    double processeur(bool systemeSeul = false) const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string tout((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t p = tout.rfind(')');
        if (p == std::string::npos) return 0;
        std::istringstream champs(tout.substr(p + 2));
        std::string x;
        unsigned long long utilisateur = 0, systeme = 0;
        for (int i = 3; i <= 13; ++i) champs >> x;  // état … cmajflt
        champs >> utilisateur >> systeme;
        return double((systemeSeul ? 0 : utilisateur) + systeme) / double(::sysconf(_SC_CLK_TCK));
    }

    void envoyer(const char etiquette[5], int64_t valeur) {
        unsigned char m[16] = {};
        std::memcpy(m, etiquette, 4);
        for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<unsigned char>(uint64_t(valeur) >> (8 * i));
        if (::write(entree_, m, sizeof m) != ssize_t(sizeof m)) std::fprintf(stderr, "écriture refusée\n");
    }

    // Un message à charge de 4 octets (CASE et son index).
    void envoyer(const char etiquette[5], int64_t valeur, uint32_t charge) {
        unsigned char m[20] = {};
        std::memcpy(m, etiquette, 4);
        m[4] = 4;
        for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<unsigned char>(uint64_t(valeur) >> (8 * i));
        for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<unsigned char>(charge >> (8 * i));
        if (::write(entree_, m, sizeof m) != ssize_t(sizeof m)) std::fprintf(stderr, "écriture refusée\n");
    }

    // Le texte de `cle` (une chaîne) dans la ligne `pret`.
    std::string texte(const std::string& cle) {
        std::lock_guard<std::mutex> g(verrou_);
        const size_t ligne = lignes_.find("{\"ev\":\"pret\"");
        const std::string marque = "\"" + cle + "\":\"";
        const size_t p = ligne == std::string::npos ? ligne : lignes_.find(marque, ligne);
        if (p == std::string::npos) return {};
        const size_t debut = p + marque.size();
        return lignes_.substr(debut, lignes_.find('"', debut) - debut);
    }

    // Combien de lignes `ev` sont arrivées (compté au fil de l'eau, sans relire le début).
    size_t compter(const std::string& ev) {
        std::lock_guard<std::mutex> g(verrou_);
        const std::string marque = "{\"ev\":\"" + ev + "\"";
        for (size_t p; (p = lignes_.find(marque, vu_[ev].second)) != std::string::npos;) {
            ++vu_[ev].first;
            vu_[ev].second = p + marque.size();
        }
        return vu_[ev].first;
    }

    // Les résultats des images du journal de la carte, comptés (completee, retard, perdue,
    // videe) ; l'étiquette nomme les premières qui ne sont pas passées à l'heure (où chercher
    // ce qui a manqué).
    void rapporterJournal(benchmark::State& etat) const {
        std::map<std::string, int> r;
        std::string ecarts;
        std::ifstream f(journal_);
        int dits = 0;
        for (std::string l; std::getline(f, l);) {
            if (l.find("\"ev\":\"image\"") == std::string::npos) continue;
            const size_t p = l.find("\"resultat\":\"");
            if (p == std::string::npos) continue;
            const std::string resultat = l.substr(p + 12, l.find('"', p + 12) - p - 12);
            ++r[resultat];
            const size_t t = l.find("\"temps\":");
            if (resultat != "completee" && resultat != "videe" && t != std::string::npos && dits++ < 8)
                ecarts += resultat + "@" + l.substr(t + 8, l.find_first_of(",}", t + 8) - t - 8) + " ";
        }
        for (const char* n : {"completee", "retard", "perdue", "videe"}) etat.counters[n] = r.count(n) ? r.at(n) : 0;
        etat.SetLabel(ecarts);
    }

    // La dernière valeur de `cle` dans une ligne d'événement `ev` ; 0 s'il n'y en a pas.
    long long nombre(const std::string& cle, const std::string& ev) {
        std::lock_guard<std::mutex> g(verrou_);
        const std::string marque = "{\"ev\":\"" + ev + "\"";
        size_t ligne = lignes_.rfind(marque);
        if (ligne == std::string::npos) return 0;
        size_t fin = lignes_.find('\n', ligne);
        if (fin == std::string::npos) return 0;  // ligne pas encore entière
        size_t p = lignes_.find(cle, ligne);
        if (p == std::string::npos || p > fin) return 0;
        return std::atoll(lignes_.c_str() + p + cle.size());
    }

private:
    std::filesystem::path dossier_;
    std::string journal_;
    std::map<std::string, std::pair<size_t, size_t>> vu_;  // par événement : combien, jusqu'où
    pid_t pid_ = -1;
    int entree_ = -1, sortie_ = -1, port_ = 0;
    std::thread lecteur_;
    std::mutex verrou_;
    std::string lignes_;
};

void debit(benchmark::State& etat, const char* binaire) {
    Programme p("vite", 4, binaire);
    if (p.port() == 0) {
        etat.SkipWithError("le programme n'a pas écrit pret");
        return;
    }
    p.envoyer("PART", 0);
    int total = 0;
    double secondes = 0;
    const double processeur = p.processeur(), systeme = p.processeur(true);
    for (auto _ : etat) {
        const double t = envoyer(p.port(), imagesParTour);
        if (t < 0) {
            etat.SkipWithError("envoi interrompu");
            break;
        }
        etat.SetIterationTime(t);
        total += imagesParTour;
        secondes += t;
    }
    rapporter(etat, total, secondes);
    if (total > 0) {
        etat.counters["ms_processeur_par_image"] = (p.processeur() - processeur) * 1000 / total;
        etat.counters["ms_noyau_par_image"] = (p.processeur(true) - systeme) * 1000 / total;
    }
}

void programme(benchmark::State& etat) { debit(etat, VORMEL_BINAIRE); }

void programmeReference(benchmark::State& etat) {
    const char* reference = std::getenv("VORMEL_BINAIRE_REFERENCE");
    if (!reference) {
        etat.SkipWithError("VORMEL_BINAIRE_REFERENCE non donné");
        return;
    }
    debit(etat, reference);
}

void tempsReel(benchmark::State& etat, const char* mode, int images, int avance = 6) {
    Programme p(mode, avance);
    if (p.port() == 0) {
        etat.SkipWithError("le programme n'a pas écrit pret");
        return;
    }
    p.envoyer("PART", 0);
    double t = 0;
    for (auto _ : etat) {
        t = envoyer(p.port(), images);
        if (t < 0) {
            etat.SkipWithError("envoi interrompu");
            break;
        }
        etat.SetIterationTime(t);
    }
    // Les dernières images passent encore à l'antenne : on attend leur fin sur la ligne d'état.
    const auto limite = Horloge::now() + std::chrono::seconds(10);
    while (p.nombre("\"affichees\":", "etat") + p.nombre("\"perdues\":", "etat") < images && Horloge::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rapporter(etat, images, t);
    etat.counters["ms_processeur_par_image"] = p.processeur() * 1000 / images;
    etat.counters["affichees"] = double(p.nombre("\"affichees\":", "etat"));
    etat.counters["enRetard"] = double(p.nombre("\"enRetard\":", "etat"));
    etat.counters["perdues"] = double(p.nombre("\"perdues\":", "etat"));
    p.rapporterJournal(etat);
}

// Le parent de la mémoire partagée : les cases de `pret`, ouvertes une fois (le premier CASE
// en retire le nom) et remplies d'une image prête.
struct CasesParent {
    unsigned char* base = nullptr;
    size_t octets = 0, taille = 0;
    long long cases = 0;
    std::vector<unsigned char> source;
    explicit CasesParent(Programme& p) {
        const std::string nom = p.texte("memoire");
        cases = p.nombre("\"cases\":", "pret");
        octets = size_t(p.nombre("\"octetsCase\":", "pret"));
        taille = octets * size_t(cases);
        const int fd = nom.empty() || taille == 0 ? -1 : ::shm_open(nom.c_str(), O_RDWR, 0);
        if (fd < 0) return;
        void* a = ::mmap(nullptr, taille, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (a == MAP_FAILED) return;
        base = static_cast<unsigned char*>(a);
        source.resize(octets);
        std::mt19937 g(5);
        for (auto& c : source) c = static_cast<unsigned char>(g());
        for (long long s = 0; s < cases; ++s) std::memcpy(base + size_t(s) * octets, source.data(), octets);
    }
    ~CasesParent() {
        if (base) ::munmap(base, taille);
    }
};

// `images` images, une par case tour à tour, chacune réécrite seulement après le `libre` de
// l'image d'avant dans la même case, à partir de l'image `premiere`. `complete` : chaque image
// est recopiée entière dans sa case depuis une image prête (un parent qui décode ailleurs) ;
// sinon seule la première rangée change (un parent qui rend directement dans la case : le
// plafond du programme seul). Rend les secondes, ou -1.
double envoyerCases(Programme& p, CasesParent& c, int64_t premiere, int images, bool complete) {
    if (!c.base) {
        std::fprintf(stderr, "cases de pret impossibles à ouvrir\n");
        return -1;
    }
    p.envoyer("PART", premiere);
    const size_t rendues = p.compter("libre");
    const auto debut = Horloge::now();
    for (int k = 0; k < images; ++k) {
        const long long s = k % c.cases;
        const auto limite = Horloge::now() + std::chrono::seconds(20);
        while (k >= c.cases && p.compter("libre") < rendues + size_t(k - c.cases + 1)) {
            if (Horloge::now() > limite) {
                std::fprintf(stderr, "image %lld jamais rendue\n", static_cast<long long>(premiere + k - c.cases));
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        unsigned char* ou = c.base + size_t(s) * c.octets;
        if (complete) std::memcpy(ou, c.source.data(), c.octets);
        else std::memset(ou, k & 0xFF, 64);
        p.envoyer("CASE", premiere + k, uint32_t(s));
    }
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

// Débit : le mode 8K à 1000 images par seconde, la carte ne limite jamais.
void memoire(benchmark::State& etat) {
    const int images = 60;
    Programme p("8kvi", 4, VORMEL_BINAIRE, true);
    if (p.port() == 0) {
        etat.SkipWithError("le programme n'a pas écrit pret");
        return;
    }
    CasesParent cases(p);
    double secondes = 0;
    int total = 0;
    const double processeur = p.processeur();
    for (auto _ : etat) {
        const double t = envoyerCases(p, cases, total, images, etat.range(0) != 0);
        if (t < 0) {
            etat.SkipWithError("cases refusées");
            break;
        }
        etat.SetIterationTime(t);
        secondes += t;
        total += images;
    }
    etat.counters["images_par_s"] = secondes > 0 ? total / secondes : 0;
    if (total > 0) etat.counters["ms_processeur_par_image"] = (p.processeur() - processeur) * 1000 / total;
}

// La référence des passages par la mémoire partagée : une copie d'une case entière (memcpy
// de `octets` octets, un seul fil) depuis la première case elle-même, la mémoire partagée où
// le programme lit, vers de la mémoire des images de la carte (pages_carte.hpp), où il écrit ;
// médiane de cinq, en ms, mesurée dans le même passage et sur les mêmes cœurs que le programme.
double copieDUneCase(const CasesParent& c) {
    if (!c.base) return 0;
    PagesCarte destination(c.octets);
    std::vector<double> mesures;
    for (int i = 0; i < 5; ++i) {
        const auto debut = Horloge::now();
        std::memcpy(destination.data(), c.base, c.octets);
        benchmark::DoNotOptimize(destination.data());
        mesures.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
    }
    std::sort(mesures.begin(), mesures.end());
    return mesures[2];
}

// Temps réel par la mémoire partagée : `secondes` au rythme du mode, compté dans le journal ;
// le temps de processeur du programme par image, et son rapport à une copie d'une case.
void memoireTempsReel(benchmark::State& etat, const char* mode, int images) {
    Programme p(mode, 8, VORMEL_BINAIRE, true);
    if (p.port() == 0) {
        etat.SkipWithError("le programme n'a pas écrit pret");
        return;
    }
    CasesParent cases(p);
    double t = 0;
    for (auto _ : etat) {
        t = envoyerCases(p, cases, 0, images, etat.range(0) != 0);
        if (t < 0) {
            etat.SkipWithError("cases refusées");
            break;
        }
        etat.SetIterationTime(t);
    }
    const auto limite = Horloge::now() + std::chrono::seconds(10);
    while (p.nombre("\"affichees\":", "etat") + p.nombre("\"perdues\":", "etat") < images && Horloge::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double parImage = p.processeur() * 1000 / images;
    etat.counters["ms_processeur_par_image"] = parImage;
    const double copie = copieDUneCase(cases);
    etat.counters["ms_copie_case"] = copie;
    if (copie > 0) etat.counters["rapport_copie"] = parImage / copie;
    p.envoyer("VIDE", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.rapporterJournal(etat);
}

void programme50(benchmark::State& etat) { tempsReel(etat, "4k50", 250); }
void memoire4k50(benchmark::State& etat) { memoireTempsReel(etat, "4k50", 250); }
void memoire8k60(benchmark::State& etat) { memoireTempsReel(etat, "8k60", 3600); }
void memoire8k50(benchmark::State& etat) { memoireTempsReel(etat, "8k50", 3000); }
void programme60(benchmark::State& etat) { tempsReel(etat, "4k60", 3600, int(etat.range(0))); }

BENCHMARK(receptionSeule)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(receptionSeuleTranches)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(programme)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(programmeReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(receptionSeule)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(receptionSeuleTranches)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(programme)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(programmeReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(programme50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(memoire4k50)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(programme60)->Arg(6)->Arg(12)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Par la mémoire partagée : 0, le parent ne réécrit qu'une rangée ; 1, l'image entière.
BENCHMARK(memoire)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(memoire8k60)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(memoire8k50)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
