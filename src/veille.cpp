#include "veille.hpp"

#include "inscription.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

pid_t parent = 0;            // noté par noterParent, avant tout
int tuyau[2] = {-1, -1};     // le gestionnaire y écrit un octet par signal, s'il existe
constexpr int suivis[] = {SIGTERM, SIGINT, SIGHUP, SIGURG};
std::atomic<unsigned> recus[4];   // signaux reçus, pas encore regardés, par place de `suivis`
std::atomic<bool> sansFil{false};  // la boucle de commande fait le regard
std::atomic<bool> unSignalDeja{false};  // sans fil : un signal de fin a déjà été reçu
static_assert(std::atomic<unsigned>::is_always_lock_free, "le gestionnaire de signal compte sans verrou");

[[noreturn]] void finirAussitot(int numero) {
    std::signal(numero, SIG_DFL);
    std::raise(numero);  // débloqué dans ce fil : l'action ordinaire, la fin du processus
    ::_exit(128 + numero);
}

extern "C" void recevoir(int numero) {
    const int sauve = errno;
    for (size_t i = 0; i < sizeof suivis / sizeof suivis[0]; ++i)
        if (suivis[i] == numero) recus[i].fetch_add(1);
    if (tuyau[1] != -1) {
        const unsigned char octet = static_cast<unsigned char>(numero);
        (void) !::write(tuyau[1], &octet, 1);
    }
    // Sans fil de veille, personne ne regarde pendant le démontage : le second signal de fin
    // agit d'ici. Le signal, bloqué pendant son gestionnaire, arrive au retour avec son action
    // ordinaire.
    if (sansFil.load() && numero != SIGURG && unSignalDeja.exchange(true)) {
        struct sigaction ordinaire {};
        ordinaire.sa_handler = SIG_DFL;
        sigemptyset(&ordinaire.sa_mask);
        sigaction(numero, &ordinaire, nullptr);
        ::raise(numero);
    }
    errno = sauve;
}

sigset_t signauxDeFin() {
    sigset_t s;
    sigemptyset(&s);
    for (int numero : suivis) sigaddset(&s, numero);
    return s;
}

// Ce que le regard retient d'une fois sur l'autre.
struct Regard {
    bool signalRecu = false;
    uint64_t visee = 0;
    bool parentParti = false;
};

// Les signaux reçus depuis la dernière fois, puis le parent. Le premier signal reçu pour une
// lecture la finit ; un second pour la même (son démontage dure) finit le processus, quand
// `tuer` (le fil de veille). Un processus qui joue plusieurs lectures de suite (essais dans le
// processus) reçoit ainsi un premier signal pour chacune.
void regarder(Regard& r, bool tuer) {
    for (size_t i = 0; i < sizeof suivis / sizeof suivis[0]; ++i) {
        if (suivis[i] == SIGURG) {
            recus[i].store(0);  // un indice : le regard du parent ci-dessous tranche
            continue;
        }
        for (unsigned n = recus[i].exchange(0); n > 0; --n) {
            const uint64_t lecture = demanderFinDuProcessus();
            if (tuer && r.signalRecu && lecture == r.visee) finirAussitot(suivis[i]);
            r.signalRecu = true;
            r.visee = lecture;
        }
    }
    if (!r.parentParti && ::getppid() != parent) {
        r.parentParti = true;
        demanderFinDuProcessus();
    }
}

void veiller() {
    const sigset_t signaux = signauxDeFin();
    pthread_sigmask(SIG_UNBLOCK, &signaux, nullptr);
    Regard r;
    for (;;) {
        // Sans tuyau, un signal interrompt l'attente (ce fil est seul à les recevoir) ; un
        // signal venu juste avant elle attend la tranche suivante.
        pollfd attente{tuyau[0], POLLIN, 0};
        if (::poll(&attente, tuyau[0] != -1 ? 1 : 0, 500) > 0) {
            unsigned char octets[64];
            while (::read(tuyau[0], octets, sizeof octets) > 0) {
            }
        }
        regarder(r, true);
    }
}

Regard regardSansFil;  // seul le fil principal y touche (regarderSansVeille)

}  // namespace

void noterParent() {
    parent = ::getppid();
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGURG);
#endif
    // Un parent mort entre les deux n'enverra plus rien : son successeur a déjà pris sa place,
    // et le premier regard le verra.
}

void preparerVeille() {
    const sigset_t signaux = signauxDeFin();
    pthread_sigmask(SIG_BLOCK, &signaux, nullptr);
    // Le tuyau ne sert qu'à réveiller le fil aussitôt ; faute de descripteurs, on s'en passe.
    if (::pipe(tuyau) == 0) {
        for (int fd : tuyau) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    } else {
        tuyau[0] = tuyau[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = recevoir;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int numero : suivis) sigaction(numero, &action, nullptr);
    try {
        std::thread(veiller).detach();
    } catch (const std::exception&) {
        // Les signaux vont à tout fil ; la boucle de commande regardera.
        sansFil.store(true);
        pthread_sigmask(SIG_UNBLOCK, &signaux, nullptr);
    }
}

void regarderSansVeille() {
    if (sansFil.load()) regarder(regardSansFil, false);
}

bool veilleReduite() { return sansFil.load(); }
