/*
 * Starts a program with its three standard streams on pipes, feeds its input and gathers its
 * output for a test. Two reader threads run from construction and fill buffers shared under
 * verrou_: finished output lines, the unfinished tail of the output, and the error text. attendre
 * walks those lines as they come in, while lignes, evenements, erreurs and sortieBrute return
 * copies of what has arrived so far. terminer closes the input, collects the status and joins the
 * readers, so call it before reading final output. Helpers build stream messages, temporary
 * folders and card descriptions, and read files and journals back.
 */
#include "soutien/processus.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace soutien {

std::string entete(const char etiquette[5], uint32_t taille, int64_t valeur) {
    // The label must hold at least four characters; exactly four are copied, without the
    // terminator.
    std::string r(etiquette, 4);
    // Low byte first whatever the machine's own order: a size of 0x0102 goes out as 02 01 00 00,
    // and a value of -1 below as eight FF bytes.
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((taille >> (8 * i)) & 0xFF));
    const auto v = static_cast<uint64_t>(valeur);
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return r;
}

std::string message(const char etiquette[5], int64_t valeur, const std::string& charge) {
    return entete(etiquette, static_cast<uint32_t>(charge.size()), valeur) + charge;
}

std::string binaireRevision(int revision) {
    switch (revision) {
    case 1: return VORMEL_BINAIRE_R1;
    case 2: return VORMEL_BINAIRE_R2;
    case 3: return VORMEL_BINAIRE_R3;
    // Any number other than 1 to 3 gives the current program, not an error.
    default: return VORMEL_BINAIRE;
    }
}

Processus::Processus(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environnement,
                     const std::string& binaire) {
    int e[2], s[2], r[2];
    // Close-on-exec keeps the parent's pipe ends out of the launched program. If it inherited the
    // write end of its own input, it would never see that input end.
    if (pipe2(e, O_CLOEXEC) || pipe2(s, O_CLOEXEC) || pipe2(r, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> args{binaire};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> ajouts = environnement;
    // emplace leaves an XDG_RUNTIME_DIR given by the caller as it is.
    ajouts.emplace("XDG_RUNTIME_DIR", dossierExecution());
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        std::string v(*p);
        auto egal = v.find('=');
        // An inherited variable that is also in ajouts is dropped here, so that the name appears
        // once in the new environment, with the added value.
        if (egal != std::string::npos && ajouts.count(v.substr(0, egal))) continue;
        env.push_back(v);
    }
    for (auto& [cle, valeur] : ajouts) env.push_back(cle + "=" + valeur);
    // These arrays point into args and env, which must not change from here to execve. They are
    // built before the fork because the child of a process with several threads should do very
    // little before exec: another thread may have held the allocator's lock.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& a : env) envp.push_back(a.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(e[0], 0);
        dup2(s[1], 1);
        dup2(r[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed; terminer then reports 127. _exit skips the exit handlers
        // and buffers copied from the test.
        _exit(127);
    }
    // The parent gives up the child's ends. While it held a write end of the output or error pipe,
    // the matching reader would never meet end of file and its join would hang.
    close(e[0]);
    close(s[1]);
    close(r[1]);
    entree_ = e[1];
    sortie_ = s[0];
    erreur_ = r[0];
    lecteurSortie_ = std::thread([this] { lire(sortie_, true); });
    lecteurErreur_ = std::thread([this] { lire(erreur_, false); });
}

Processus::~Processus() {
    // -2 means that the status has not been collected yet. Killing comes before the joins, because
    // the readers return only when the write ends of their pipes are closed; the descriptors they
    // read are closed last.
    if (statut_ == -2 && pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    fermerEntree();
    if (lecteurSortie_.joinable()) lecteurSortie_.join();
    if (lecteurErreur_.joinable()) lecteurErreur_.join();
    if (sortie_ >= 0) close(sortie_);
    if (erreur_ >= 0) close(erreur_);
}

void Processus::lire(int fd, bool estSortie) {
    char tampon[65536];
    for (;;) {
        ssize_t n = read(fd, tampon, sizeof tampon);
        if (n < 0 && errno == EINTR) continue;
        // The lock is taken after read returns, so a silent program does not keep the test from
        // using the buffers.
        std::lock_guard<std::mutex> garde(verrou_);
        if (n <= 0) {
            if (estSortie) sortieFermee_ = true;
            nouveau_.notify_all();
            return;
        }
        if (!estSortie) {
            erreurs_.append(tampon, static_cast<size_t>(n));
            continue;
        }
        brut_.append(tampon, static_cast<size_t>(n));
        size_t debut = 0;
        // Cuts off each finished line and leaves the rest for the next read: with "ab\ncd\nef" in
        // brut_, "ab" and "cd" become lines and "ef" stays.
        for (size_t fin; (fin = brut_.find('\n', debut)) != std::string::npos; debut = fin + 1)
            lignes_.push_back(brut_.substr(debut, fin - debut));
        brut_.erase(0, debut);
        nouveau_.notify_all();
    }
}

bool Processus::ecrire(const void* octets, size_t taille) {
    // Un programme qui finit avant d'avoir tout lu (un échec de mise en place, par exemple)
    // ferme le tube : l'écriture doit alors échouer, pas tuer l'essai par SIGPIPE. Le signal
    // est bloqué le temps de l'écriture sur ce fil, et celui qu'elle a levé est consommé.
    sigset_t tube, avant;
    sigemptyset(&tube);
    sigaddset(&tube, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &tube, &avant);
    const char* p = static_cast<const char*>(octets);
    bool reussi = true;
    while (taille > 0) {
        if (entree_ < 0) { reussi = false; break; }
        ssize_t n = write(entree_, p, taille);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno == EPIPE) {
                const timespec aussitot{0, 0};
                // Must happen before the old mask comes back, since a SIGPIPE still pending would
                // be delivered on unblocking. The zero timeout makes the loop stop as soon as none
                // is left.
                while (sigtimedwait(&tube, nullptr, &aussitot) == SIGPIPE) {}
            }
            reussi = false;
            break;
        }
        p += n;
        taille -= static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &avant, nullptr);
    return reussi;
}

bool Processus::ecrire(const std::string& octets) { return ecrire(octets.data(), octets.size()); }

void Processus::fermerEntree() {
    if (entree_ >= 0) close(entree_);
    entree_ = -1;
}

std::optional<nlohmann::json> Processus::attendre(const std::string& ev, std::chrono::milliseconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    std::unique_lock<std::mutex> garde(verrou_);
    for (;;) {
        while (rendues_ < lignes_.size()) {
            // rendues_ moves past each line examined, matching or not. Waiting for a second event
            // therefore never finds one that came before the first, though evenements still lists
            // it. A line that is not JSON is skipped without an exception.
            auto j = nlohmann::json::parse(lignes_[rendues_++], nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.value("ev", "") == ev) return j;
        }
        if (sortieFermee_) return std::nullopt;
        // The deadline is fixed on entry, so wakeups for other lines do not extend it. Lines that
        // arrived just as it passed are still examined before giving up.
        if (nouveau_.wait_until(garde, limite) == std::cv_status::timeout && rendues_ >= lignes_.size())
            return std::nullopt;
    }
}

int Processus::terminer(std::chrono::milliseconds delai) {
    // The process can be waited for only once, so later calls return the stored status.
    if (statut_ != -2) return statut_;
    fermerEntree();
    const auto limite = std::chrono::steady_clock::now() + delai;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > limite) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            statut_ = -1;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A program ended by a signal gives 128 plus its number, for instance 134 for signal 6. The -1
    // set after a timeout is kept.
    if (statut_ != -1) statut_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (lecteurSortie_.joinable()) lecteurSortie_.join();
    if (lecteurErreur_.joinable()) lecteurErreur_.join();
    return statut_;
}

std::vector<std::string> Processus::lignes() {
    std::lock_guard<std::mutex> garde(verrou_);
    return lignes_;
}

std::vector<nlohmann::json> Processus::evenements(const std::string& ev) {
    std::vector<nlohmann::json> r;
    // Works on a copy of the lines, so the parsing does not hold up the reader thread.
    for (auto& l : lignes()) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (ev.empty() || j.value("ev", "") == ev) r.push_back(j);
    }
    return r;
}

std::string Processus::erreurs() {
    std::lock_guard<std::mutex> garde(verrou_);
    return erreurs_;
}

std::string Processus::sortieBrute() {
    std::lock_guard<std::mutex> garde(verrou_);
    std::string r;
    // Puts back the newlines removed by lire, then adds the unfinished tail: lines "a" and "b"
    // with "c" pending give "a\nb\nc".
    for (auto& l : lignes_) r += l + "\n";
    return r + brut_;
}

Resultat executer(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environnement,
                  const std::string& entree, std::chrono::milliseconds delai, const std::string& binaire) {
    Processus p(arguments, environnement, binaire);
    // A failed write is not fatal here: a program that stopped early still has its status and
    // output collected below.
    if (!entree.empty()) p.ecrire(entree);
    Resultat r;
    r.statut = p.terminer(delai);
    r.sortie = p.sortieBrute();
    r.erreurs = p.erreurs();
    return r;
}

const std::string& dossierExecution() {
    // Built before chemin, which uses it, and destroyed at the exit of the test process, which
    // removes the folder.
    static const Dossier dossier;
    static const std::string chemin = [] {
        const std::string c = dossier.chemin("execution").string();
        if (mkdir(c.c_str(), 0700) != 0 || chmod(c.c_str(), 0700) != 0)
            throw std::runtime_error("dossier d'exécution " + c + " : " + std::strerror(errno));
        return c;
    }();
    return chemin;
}

Dossier::Dossier() {
    std::random_device alea;
    racine_ = std::filesystem::temp_directory_path() /
              ("vormel-test-" + std::to_string(getpid()) + "-" + std::to_string(alea()));
    std::filesystem::create_directories(racine_);
}

Dossier::~Dossier() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(racine_, ec);
}

void Dossier::ecrireFichier(const std::string& nom, const std::string& contenu) {
    std::ofstream f(chemin(nom), std::ios::binary);
    f << contenu;
}

std::map<std::string, std::string> Dossier::installation(const nlohmann::json& description, const std::string& nom) {
    nlohmann::json d = description;
    // Works on a copy, and a lock folder named by the caller wins. Calls on the same Dossier
    // otherwise share one lock folder, even with different file names.
    if (d.is_object() && !d.contains("verrous")) d["verrous"] = chemin("verrous").string();
    ecrireFichier(nom, d.dump());
    return {{"VORMEL_CARTES", chemin(nom).string()}};
}

std::string lireFichier(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, just like an empty file.
    s << f.rdbuf();
    return s.str();
}

std::vector<nlohmann::json> lireJournal(const std::filesystem::path& chemin) {
    std::vector<nlohmann::json> r;
    std::ifstream f(chemin);
    for (std::string l; std::getline(f, l);) {
        // Sans fin de ligne, la carte est en train de l'écrire (elle peut sortir en deux
        // écritures) : elle sera entière à la lecture suivante.
        if (f.eof()) break;
        if (l.empty()) continue;
        // A finished line that is not valid JSON throws, unlike in attendre and evenements.
        r.push_back(nlohmann::json::parse(l));
    }
    return r;
}

}  // namespace soutien
