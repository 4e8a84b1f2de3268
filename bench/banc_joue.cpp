// Débit de `joue` sur l'entrée standard, par le vrai programme et la carte virtuelle.
//
//   LecteurSimple  un écrivain envoie des messages IMG d'une image UHD v210 (22 Mo) aussi vite
//                  qu'ils sont pris, sur un tuyau agrandi à 1 Mio ; un processus lecteur qui ne
//                  fait que lire l'en-tête puis la charge dans un tampon : le plafond du tuyau.
//                  Le tampon est de la mémoire des images de la carte (grandes pages, présentes
//                  dès la création, pages_carte.hpp), où `joue` lit lui aussi.
//   JoueImg        le même écrivain, les mêmes messages, lus par `joue` droit dans les images de
//                  la carte. La carte joue un mode UHD à 1000 images par seconde (décrit dans
//                  l'installation écrite par ce banc), bien au-delà du débit d'entrée : elle rend
//                  chaque image aussitôt et ne freine jamais l'écrivain.
//   TempsReelUhd60 le mode 4k60 de la carte par défaut, l'écrivain aussi rapide qu'il peut (la
//                  réserve d'images le freine) : combien d'images en retard ou perdues. Durée en
//                  secondes en argument (60 par défaut).
//
//   banc_joue --benchmark_filter='LecteurSimple|JoueImg'
//   banc_joue --benchmark_filter=TempsReel
#include "pages_carte.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr size_t rangeeUhd = ((3840 + 47) / 48) * 128;  // v210
constexpr size_t octetsUhd = rangeeUhd * 2160;

std::string entete(const char etiquette[5], uint32_t taille, int64_t valeur) {
    std::string r(etiquette, 4);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((taille >> (8 * i)) & 0xFF));
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>((static_cast<uint64_t>(valeur) >> (8 * i)) & 0xFF));
    return r;
}

bool ecrireTout(int fd, const void* p, size_t n) {
    auto* o = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t r = ::write(fd, o, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        o += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool lireTout(int fd, void* p, size_t n) {
    auto* o = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, o, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        o += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

const std::vector<unsigned char>& image() {
    static const std::vector<unsigned char> i(octetsUhd, 0x40);
    return i;
}

// L'écrivain commun : PART (pour joue), puis `nombre` messages IMG d'une image UHD.
bool ecrire(int fd, int nombre, bool part) {
    if (part) {
        const std::string p = entete("PART", 0, 0);
        if (!ecrireTout(fd, p.data(), p.size())) return false;
    }
    for (int n = 0; n < nombre; ++n) {
        const std::string e = entete("IMG ", octetsUhd, n);
        if (!ecrireTout(fd, e.data(), e.size()) || !ecrireTout(fd, image().data(), image().size())) return false;
    }
    return true;
}

// Le programme lancé sur une installation virtuelle, sa sortie lue ligne à ligne par un fil.
class Programme {
public:
    Programme(const std::vector<std::string>& arguments, const std::string& installation) {
        int e[2], s[2];
        if (pipe2(e, O_CLOEXEC) || pipe2(s, O_CLOEXEC)) std::abort();
        std::vector<std::string> args{VORMEL_BINAIRE};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string variable = "VORMEL_CARTES=" + installation;
        // Un dossier d'exécution à ce banc (mkdtemp le crée en 0700) : la carte y tient les
        // verrous de ses sorties, sans disputer la carte par défaut aux autres programmes.
        static std::string dossierExecution = [] {
            char modele[] = "/tmp/vormel-banc-execution-XXXXXX";
            if (!mkdtemp(modele)) std::abort();
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(dossierExecution, ec);
            });
            return std::string(modele);
        }();
        std::string execution = "XDG_RUNTIME_DIR=" + dossierExecution;
        std::vector<char*> envp;
        for (char** p = environ; *p; ++p)
            if (std::strncmp(*p, "VORMEL_CARTES=", 14) != 0 && std::strncmp(*p, "XDG_RUNTIME_DIR=", 16) != 0)
                envp.push_back(*p);
        envp.push_back(variable.data());
        envp.push_back(execution.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(e[0], 0);
            dup2(s[1], 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(e[0]);
        close(s[1]);
        entree = e[1];
        sortie_ = s[0];
        lecteur_ = std::thread([this] {
            char t[4096];
            std::string reste;
            for (;;) {
                ssize_t n = read(sortie_, t, sizeof t);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard<std::mutex> g(verrou_);
                if (n <= 0) {
                    fini_ = true;
                    nouveau_.notify_all();
                    return;
                }
                reste.append(t, static_cast<size_t>(n));
                for (size_t f; (f = reste.find('\n')) != std::string::npos; reste.erase(0, f + 1))
                    lignes_.push_back(reste.substr(0, f));
                nouveau_.notify_all();
            }
        });
    }
    ~Programme() {
        if (entree >= 0) close(entree);
        int st = 0;
        waitpid(pid_, &st, 0);
        lecteur_.join();
        close(sortie_);
    }
    // La première ligne qui commence ainsi, après `depuis` lignes ; vide à la fin de la sortie.
    std::string attendre(const std::string& debut, size_t depuis = 0) {
        std::unique_lock<std::mutex> g(verrou_);
        for (;;) {
            for (size_t i = depuis; i < lignes_.size(); ++i)
                if (lignes_[i].rfind(debut, 0) == 0) return lignes_[i];
            if (fini_) return {};
            nouveau_.wait(g);
        }
    }
    size_t nombreLignes() {
        std::lock_guard<std::mutex> g(verrou_);
        return lignes_.size();
    }
    void finir() {
        const std::string f = entete("FIN ", 0, 0);
        ecrireTout(entree, f.data(), f.size());
        close(entree);
        entree = -1;
    }
    int entree = -1;

private:
    pid_t pid_ = -1;
    int sortie_ = -1;
    std::thread lecteur_;
    std::mutex verrou_;
    std::condition_variable nouveau_;
    std::vector<std::string> lignes_;
    bool fini_ = false;
};

// Une installation dans un fichier temporaire, effacé à la fin du processus.
std::string installation(const std::string& json) {
    static std::vector<std::string> fichiers;
    char modele[] = "/tmp/vormel-banc-XXXXXX";
    int fd = mkstemp(modele);
    if (fd < 0) std::abort();
    ecrireTout(fd, json.data(), json.size());
    close(fd);
    fichiers.push_back(modele);
    static bool pose = false;
    if (!pose) {
        pose = true;
        std::atexit([] {
            for (auto& f : fichiers) ::unlink(f.c_str());
        });
    }
    return modele;
}

// Un mode UHD à 1000 images par seconde : la carte n'attend jamais l'écrivain.
const std::string& installationRapide() {
    static const std::string chemin = installation(
        R"({"cartes":[{"modes":[{"id":"uhdr","nom":"UHD 1000","largeur":3840,"hauteur":2160,"duree":1,)"
        R"("echelle":1000,"champs":"prog","pixels":["v210"]}]}]})");
    return chemin;
}

long long champ(const std::string& ligne, const std::string& cle) {
    auto p = ligne.find("\"" + cle + "\":");
    return p == std::string::npos ? -1 : std::atoll(ligne.c_str() + p + cle.size() + 3);
}

void LecteurSimple(benchmark::State& etat) {
    const int nombre = static_cast<int>(etat.range(0));
    for (auto _ : etat) {
        etat.PauseTiming();
        // Le lecteur est un processus à part, comme `joue` : mêmes conditions pour le tuyau.
        int t[2];
        if (pipe(t)) std::abort();
#ifdef F_SETPIPE_SZ
        (void) fcntl(t[0], F_SETPIPE_SZ, 1 << 20);
#endif
        // Par exec, comme `joue` : le système place le lecteur comme il placerait le programme
        // (un simple fork le laisse d'abord sur le cœur de l'écrivain).
        const pid_t lecteur = fork();
        if (lecteur == 0) {
            dup2(t[0], 0);
            close(t[0]);
            close(t[1]);
            const std::string n = std::to_string(nombre);
            execl("/proc/self/exe", "banc_joue", "--lecteur-simple", n.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(t[0]);
        etat.ResumeTiming();
        ecrire(t[1], nombre, false);
        close(t[1]);
        int st = 0;
        waitpid(lecteur, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) etat.SkipWithError("images perdues");
    }
    etat.counters["images_par_s"] = benchmark::Counter(double(nombre), benchmark::Counter::kIsIterationInvariantRate);
    etat.counters["Go_par_s"] =
        benchmark::Counter(double(nombre) * double(octetsUhd) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void JoueImg(benchmark::State& etat) {
    const int nombre = static_cast<int>(etat.range(0));
    for (auto _ : etat) {
        etat.PauseTiming();
        Programme p({"joue", "--mode", "uhdr", "--voies", "0"}, installationRapide());
        if (p.attendre("{\"ev\":\"pret\"").empty()) {
            etat.SkipWithError("pas de pret");
            break;
        }
        etat.ResumeTiming();
        const bool ok = ecrire(p.entree, nombre, true);
        etat.PauseTiming();
        const std::string vide = entete("VIDE", 0, 0);
        ecrireTout(p.entree, vide.data(), vide.size());
        const std::string ligne = p.attendre("{\"ev\":\"vide\"");
        const size_t apres = p.nombreLignes();
        const std::string dernier = p.attendre("{\"ev\":\"etat\"", apres);
        p.finir();
        if (!ok || ligne.empty()) etat.SkipWithError("joue n'a pas tout lu");
        if (champ(dernier, "envoyees") != nombre) etat.SkipWithError(("images non envoyées : " + dernier).c_str());
        etat.ResumeTiming();
    }
    etat.counters["images_par_s"] = benchmark::Counter(double(nombre), benchmark::Counter::kIsIterationInvariantRate);
    etat.counters["Go_par_s"] =
        benchmark::Counter(double(nombre) * double(octetsUhd) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void TempsReelUhd60(benchmark::State& etat) {
    const auto duree = std::chrono::seconds(etat.range(0));
    static const std::string defaut = installation("{}");
    for (auto _ : etat) {
        Programme p({"joue", "--mode", "4k60", "--voies", "0"}, defaut);
        if (p.attendre("{\"ev\":\"pret\"").empty()) {
            etat.SkipWithError("pas de pret");
            break;
        }
        const std::string part = entete("PART", 0, 0);
        ecrireTout(p.entree, part.data(), part.size());
        const auto fin = std::chrono::steady_clock::now() + duree;
        int n = 0;
        while (std::chrono::steady_clock::now() < fin) {
            const std::string e = entete("IMG ", octetsUhd, n++);
            if (!ecrireTout(p.entree, e.data(), e.size()) || !ecrireTout(p.entree, image().data(), image().size())) break;
        }
        const std::string vide = entete("VIDE", 0, 0);
        ecrireTout(p.entree, vide.data(), vide.size());
        p.attendre("{\"ev\":\"vide\"");
        const std::string dernier = p.attendre("{\"ev\":\"etat\"", p.nombreLignes());
        p.finir();
        etat.counters["envoyees"] = double(champ(dernier, "envoyees"));
        etat.counters["affichees"] = double(champ(dernier, "affichees"));
        etat.counters["enRetard"] = double(champ(dernier, "enRetard"));
        etat.counters["perdues"] = double(champ(dernier, "perdues"));
    }
}

BENCHMARK(LecteurSimple)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(JoueImg)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TempsReelUhd60)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// Le lecteur simple : lit sur l'entrée standard `nombre` messages d'une image UHD ; statut 0 s'il
// les a tous.
int lecteurSimple(int nombre) {
    PagesCarte tampon(octetsUhd);
    unsigned char e[16];
    int lues = 0;
    while (lireTout(0, e, 16) && lireTout(0, tampon.data(), octetsUhd)) ++lues;
    return lues == nombre ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--lecteur-simple") == 0) return lecteurSimple(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
