/*
 * Starts child processes through posix_spawnp with optional pipes on their standard input and
 * output, reaps them with waitpid, and moves whole buffers through descriptors. lancer keeps the
 * pid and the parent's pipe ends; attendre turns the child's end into one number and forgets the
 * pid. The signal handler and the rest of the program share one flag, which lireTout consults when
 * a read is interrupted and ecrireTout ignores. That flag can rise once installerInterruption has
 * run.
 */
#include "enfant.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vitrine {

namespace {
// sig_atomic_t with volatile is the kind of object a handler may write while ordinary code reads
// it.
volatile std::sig_atomic_t drapeauInterruption = 0;
extern "C" void surInterruption(int) { drapeauInterruption = 1; }
}  // namespace

bool interrompu() { return drapeauInterruption != 0; }
void oublierInterruption() { drapeauInterruption = 0; }

void installerInterruption() {
    struct sigaction action {};
    action.sa_handler = surInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // sans SA_RESTART : une écriture bloquée rend la main
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE. The write fallback in
    // ecrireTout relies on this, since MSG_NOSIGNAL covers send alone.
    signal(SIGPIPE, SIG_IGN);
}

// The pipes are closed first so that a child waiting for input sees its end and can exit by
// itself. After five seconds it is killed, and the second, unlimited wait reaps it so that no
// zombie remains.
Enfant::~Enfant() {
    fermerEntree();
    fermerSortie();
    if (pid_ > 0 && attendre(5000) == -2) {
        tuer();
        attendre();
    }
}

int Enfant::lancer(const std::vector<std::string>& arguments, const Reglages& reglages) {
    int tuyauE[2] = {-1, -1}, tuyauS[2] = {-1, -1};
    // O_CLOEXEC keeps the original ends out of the child. The copies that dup2 places on 0 and 1
    // do not carry the flag, so they survive the exec.
    if (reglages.tuyauEntree && pipe2(tuyauE, O_CLOEXEC) != 0) return errno;
    if (reglages.tuyauSortie && pipe2(tuyauS, O_CLOEXEC) != 0) {
        // errno is saved before the closes, which may change it.
        const int e = errno;
        if (tuyauE[0] >= 0) close(tuyauE[0]), close(tuyauE[1]);
        return e;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reglages.tuyauEntree)
        posix_spawn_file_actions_adddup2(&actions, tuyauE[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (reglages.tuyauSortie) posix_spawn_file_actions_adddup2(&actions, tuyauS[1], 1);
    if (!reglages.fichierErreurs.empty())
        posix_spawn_file_actions_addopen(&actions, 2, reglages.fichierErreurs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributs;
    posix_spawnattr_init(&attributs);
    posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group whose number is the child's own pid.
    posix_spawnattr_setpgroup(&attributs, 0);
    sigset_t signaux;
    sigemptyset(&signaux);
    // The set serves twice and the order matters: still empty here, it unblocks every signal in
    // the child; filled below, it lists those returned to their default action. SIGPIPE needs this
    // because an ignored signal stays ignored across exec.
    posix_spawnattr_setsigmask(&attributs, &signaux);
    sigaddset(&signaux, SIGPIPE);
    sigaddset(&signaux, SIGINT);
    sigaddset(&signaux, SIGTERM);
    posix_spawnattr_setsigdefault(&attributs, &signaux);

    std::vector<char*> argv;
    // The pointers borrow the strings of arguments, which outlive the spawn call.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error code is the return value here, not errno.
    const int resultat = posix_spawnp(&pid, argv[0], &actions, &attributs, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributs);
    // The parent must drop the child's ends. If it kept the write end of the output pipe, reading
    // sortie_ would never reach end of file.
    if (reglages.tuyauEntree) close(tuyauE[0]);
    if (reglages.tuyauSortie) close(tuyauS[1]);
    if (resultat != 0) {
        if (reglages.tuyauEntree) close(tuyauE[1]);
        if (reglages.tuyauSortie) close(tuyauS[0]);
        return resultat;
    }
    pid_ = pid;
    entree_ = reglages.tuyauEntree ? tuyauE[1] : -1;
    sortie_ = reglages.tuyauSortie ? tuyauS[0] : -1;
    return 0;
}

void Enfant::fermerEntree() {
    if (entree_ >= 0) close(entree_);
    // Resetting to -1 makes a second call harmless; otherwise it could close an unrelated
    // descriptor that had received the same number.
    entree_ = -1;
}

void Enfant::fermerSortie() {
    if (sortie_ >= 0) close(sortie_);
    sortie_ = -1;
}

// A negative delay blocks in waitpid; any other polls about every 10 ms, and 0 tests once before
// giving -2. Once the child is reaped, later calls return the stored status.
int Enfant::attendre(int delaiMs) {
    if (pid_ <= 0) return statut_;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(delaiMs);
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &st, delaiMs < 0 ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return statut_ = -1;
        }
        if (delaiMs >= 0) {
            if (std::chrono::steady_clock::now() >= limite) return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    pid_ = -1;
    // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
    statut_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return statut_;
}

void Enfant::tuer() {
    if (pid_ > 0) kill(pid_, SIGKILL);
}

bool ecrireTout(int fd, const void* octets, size_t taille, int delaiSansProgresMs) {
    // Descripteur non bloquant et poll par tranches : un lecteur qui ne lit plus rien
    // (programme bloqué) ne fige pas la vitrine. Une interruption demandée n'arrête pas une
    // écriture commencée : un message coupé désaccorderait tout le flux de commande.
    const int drapeaux = fcntl(fd, F_GETFL);
    // The flag belongs to the open file description, so it remains set after the return and
    // affects duplicates of fd too.
    if (drapeaux >= 0 && !(drapeaux & O_NONBLOCK)) fcntl(fd, F_SETFL, drapeaux | O_NONBLOCK);
    const char* p = static_cast<const char*>(octets);
    auto dernierProgres = std::chrono::steady_clock::now();
    while (taille > 0) {
        // send sur une prise (sans SIGPIPE), write sur un tuyau.
        ssize_t n = send(fd, p, taille, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, p, taille);
        if (n > 0) {
            p += n;
            taille -= static_cast<size_t>(n);
            // The clock restarts at each partial write: the limit measures a stall, not the whole
            // transfer, which may last much longer.
            dernierProgres = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() - dernierProgres > std::chrono::milliseconds(delaiSansProgresMs)) {
            // Set explicitly so that the caller can tell a stalled reader from a broken pipe.
            errno = ETIMEDOUT;
            return false;
        }
        pollfd attente{fd, POLLOUT, 0};
        // The result is not needed, as the next send finds out by itself. The 200 ms cap lets the
        // stall test run even when the descriptor never becomes writable.
        poll(&attente, 1, 200);
    }
    return true;
}

long long lireTout(int fd, void* octets, size_t taille) {
    char* p = static_cast<char*>(octets);
    size_t lu = 0;
    while (lu < taille) {
        const ssize_t n = read(fd, p + lu, taille - lu);
        if (n < 0 && errno == EINTR) {
            // A signal that did not raise the flag just restarts the read. On a requested
            // interruption the result is -1, even if some bytes were already read.
            if (interrompu()) return -1;
            continue;
        }
        if (n < 0) return -1;
        if (n == 0) break;
        lu += static_cast<size_t>(n);
    }
    return static_cast<long long>(lu);
}

}  // namespace vitrine
