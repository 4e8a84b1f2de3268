/*
 * Runs a child process under another uid that opens TCP connections to a local port and counts how
 * many the other end closes. Two pipes link it to the parent: commande carries the time limit,
 * compte brings back one state byte and then the count. The constructor waits for the state,
 * fermees sends the limit and reads the count, and the destructor closes commande, which is the
 * child's signal to exit.
 */
#include "soutien/etranger.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace soutien {

namespace {

constexpr int connexionsMax = 64;

int64_t maintenantMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool lireUn(int fd, void* ou, size_t n) {
    ssize_t r;
    do {
        r = read(fd, ou, n);
    } while (r < 0 && errno == EINTR);
    // A short read or end of file counts as failure, so a closed pipe ends the exchange.
    return r == static_cast<ssize_t>(n);
}

// Le corps de l'enfant : des appels système seulement (le parent a plusieurs fils).
[[noreturn]] void enfant(uid_t uid, const Etranger::Options& o, int commande, int compte) {
    const char echec = 'e', pret = 'c';
    // Groups and gid must change before setuid, which gives up the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        (void) !write(compte, &echec, 1);
        _exit(1);
    }
    int prises[connexionsMax];
    const int n = o.connexions < connexionsMax ? o.connexions : connexionsMax;
    for (int i = 0; i < n; ++i) {
        prises[i] = socket(o.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int r = -1;
        if (o.v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(o.port));
            a.sin6_addr.s6_addr[10] = 0xff;
            a.sin6_addr.s6_addr[11] = 0xff;
            a.sin6_addr.s6_addr[12] = 127;
            a.sin6_addr.s6_addr[15] = 1;
            r = connect(prises[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(o.port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = connect(prises[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (prises[i] < 0 || r != 0) {
            (void) !write(compte, &echec, 1);
            _exit(1);
        }
    }
    (void) !write(compte, &pret, 1);
    for (int i = 0; i < n; ++i)
        if (!o.envoi.empty()) (void) !send(prises[i], o.envoi.data(), o.envoi.size(), MSG_DONTWAIT | MSG_NOSIGNAL);

    int32_t delai = 0;
    // End of file here means the parent closed commande without calling fermees.
    if (!lireUn(commande, &delai, sizeof delai)) _exit(0);  // le parent a fini sans demander
    bool fermee[connexionsMax] = {};
    int fermees = 0;
    const int64_t limite = maintenantMs() + delai;
    while (fermees < n && maintenantMs() < limite) {
        pollfd attentes[connexionsMax];
        // poll ignores a negative descriptor, so closed connections no longer wake it. The 50 ms
        // slice lets the loop recheck the limit.
        for (int i = 0; i < n; ++i) attentes[i] = pollfd{fermee[i] ? -1 : prises[i], POLLIN | POLLRDHUP, 0};
        if (poll(attentes, static_cast<nfds_t>(n), 50) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fermee[i] || attentes[i].revents == 0) continue;
            char octet;
            // Reads one byte per pass, so received data is drained before the close shows as 0.
            // Errors such as a reset also count as closed.
            const ssize_t r = recv(prises[i], &octet, 1, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                fermee[i] = true;
                ++fermees;
            }
        }
    }
    const char vu = static_cast<char>(fermees);
    (void) !write(compte, &vu, 1);
    // Keeps the remaining connections open until the parent closes commande.
    char rien;
    while (read(commande, &rien, 1) > 0) {
    }
    _exit(0);
}

}  // namespace

std::optional<uid_t> Etranger::uidLibre() {
    if (geteuid() != 0) return std::nullopt;
    for (uid_t u = 47000; u < 48000; ++u)
        if (!getpwuid(u)) return u;
    return std::nullopt;
}

Etranger::Etranger(uid_t uid, const Options& options) {
    int c[2], r[2];
    if (pipe2(c, O_CLOEXEC) != 0) return;
    if (pipe2(r, O_CLOEXEC) != 0) {
        // The members aren't set yet, so the destructor couldn't close these.
        close(c[0]);
        close(c[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // If the child kept this write end, it would never see end of file on commande.
        close(c[1]);
        close(r[0]);
        enfant(uid, options, c[0], r[1]);
    }
    close(c[0]);
    close(r[1]);
    commande_ = c[1];
    compte_ = r[0];
    if (pid_ < 0) return;
    pollfd attente{compte_, POLLIN, 0};
    char etat = 0;
    // If the child dies early, the pipe closes and the read fails instead of waiting the full 20
    // s.
    connecte_ = poll(&attente, 1, 20000) > 0 && lireUn(compte_, &etat, 1) && etat == 'c';
}

// Call it once: after answering, the child discards whatever it reads, so a second call would time
// out. A result of 0 can also mean that the exchange failed.
int Etranger::fermees(std::chrono::milliseconds delai) {
    if (!connecte_) return 0;
    const int32_t ms = static_cast<int32_t>(delai.count());
    if (write(commande_, &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) return 0;
    pollfd attente{compte_, POLLIN, 0};
    char vu = 0;
    if (poll(&attente, 1, ms + 10000) <= 0 || !lireUn(compte_, &vu, 1)) return 0;
    return vu;
}

Etranger::~Etranger() {
    if (commande_ >= 0) close(commande_);
    if (pid_ > 0) {
        int statut = 0;
        // Allows about 5 s (100 × 50 ms) for a normal exit. If the child was reaped here, the next
        // waitpid returns -1, not 0, so no signal goes to a recycled pid.
        for (int i = 0; i < 100 && waitpid(pid_, &statut, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &statut, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &statut, 0);
        }
    }
    if (compte_ >= 0) close(compte_);
}

}  // namespace soutien
