#include "veille.hpp"

#include "joue/joue.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

int tuyau[2] = {-1, -1};  // le gestionnaire y écrit le numéro du signal

extern "C" void recevoir(int numero) {
    const int sauve = errno;
    const unsigned char octet = static_cast<unsigned char>(numero);
    (void) !::write(tuyau[1], &octet, 1);
    errno = sauve;
}

sigset_t signauxDeFin() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    sigaddset(&s, SIGURG);
    return s;
}

[[noreturn]] void finirAussitot(int numero) {
    std::signal(numero, SIG_DFL);
    std::raise(numero);  // débloqué dans ce fil : l'action ordinaire, la fin du processus
    ::_exit(128 + numero);
}

void veiller(pid_t parent) {
    const sigset_t signaux = signauxDeFin();
    pthread_sigmask(SIG_UNBLOCK, &signaux, nullptr);
    // Le premier signal reçu pour une lecture la finit ; un second pour la même (son démontage
    // dure) finit le processus. Un processus qui joue plusieurs lectures de suite (essais dans
    // le processus) reçoit ainsi un premier signal pour chacune.
    bool signalRecu = false;
    uint64_t visee = 0;
    bool parentParti = false;
    for (;;) {
        pollfd attente{tuyau[0], POLLIN, 0};
        if (::poll(&attente, 1, 500) > 0) {
            unsigned char octets[16];
            const ssize_t n = ::read(tuyau[0], octets, sizeof octets);
            for (ssize_t i = 0; i < n; ++i) {
                if (octets[i] == SIGURG) continue;  // un indice : le regard ci-dessous tranche
                const uint64_t lecture = demanderFinDuProcessus();
                if (signalRecu && lecture == visee) finirAussitot(octets[i]);
                signalRecu = true;
                visee = lecture;
            }
        }
        if (!parentParti && ::getppid() != parent) {
            parentParti = true;
            demanderFinDuProcessus();
        }
    }
}

void rendreLesSignaux(const sigset_t& signaux) {
    for (int numero : {SIGTERM, SIGINT, SIGHUP}) std::signal(numero, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signaux, nullptr);
}

}  // namespace

void preparerVeille() {
    const sigset_t signaux = signauxDeFin();
    pthread_sigmask(SIG_BLOCK, &signaux, nullptr);
    const pid_t parent = ::getppid();
    if (::pipe(tuyau) != 0) {
        rendreLesSignaux(signaux);
        return;
    }
    for (int fd : tuyau) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = recevoir;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int numero : {SIGTERM, SIGINT, SIGHUP, SIGURG}) sigaction(numero, &action, nullptr);
    try {
        std::thread(veiller, parent).detach();
    } catch (const std::exception&) {
        rendreLesSignaux(signaux);
        return;
    }
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGURG);
#endif
}
