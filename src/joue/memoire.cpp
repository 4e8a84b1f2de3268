// L'entrée par mémoire partagée : création, nom, ménage des restes (contrat dans memoire.hpp).
#include "joue/memoire.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

namespace {

// Le nom « /vormel-<pid>-<12 chiffres hexadécimaux> » : au plus 8 + 7 + 1 + 12 = 28 octets.
bool tirerNom(std::string* nom) {
    unsigned char hasard[6];
    if (::getentropy(hasard, sizeof hasard) != 0) return false;
    char texte[64];
    std::snprintf(texte, sizeof texte, "/%s%ld-%02x%02x%02x%02x%02x%02x", EntreeMemoire::prefixe,
                  static_cast<long>(::getpid()), hasard[0], hasard[1], hasard[2], hasard[3], hasard[4], hasard[5]);
    *nom = texte;
    return true;
}

// Le numéro de processus d'un nom de reste (sans barre), ou -1 si le nom n'est pas des nôtres.
long processusDuReste(const char* nom) {
    const size_t n = std::strlen(EntreeMemoire::prefixe);
    if (std::strncmp(nom, EntreeMemoire::prefixe, n) != 0) return -1;
    const char* p = nom + n;
    char* fin = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &fin, 10);
    if (errno != 0 || fin == p || *fin != '-' || pid <= 0) return -1;
    const char* hex = fin + 1;
    if (std::strlen(hex) != 12) return -1;
    for (const char* h = hex; *h; ++h)
        if (!((*h >= '0' && *h <= '9') || (*h >= 'a' && *h <= 'f'))) return -1;
    return pid;
}

// La projection de l'objet en cours, pour le gestionnaire de SIGBUS : [debut, fin), 0 quand
// il n'y en a pas. Des atomiques sans verrou, seules choses qu'un gestionnaire de signal
// puisse lire sûrement.
std::atomic<uintptr_t> zoneDebut{0}, zoneFin{0};
std::atomic<uint64_t> fautesZone{0};  // fautes réparées dans la projection depuis le début
uintptr_t taillePage = 4096;
struct sigaction ancienGestionnaire {};

// SIGBUS : une lecture au-delà de la fin d'un objet rétréci (ou dont une page ne peut plus être
// trouvée). Dans la projection, les pages de la faute à la fin deviennent des pages anonymes
// de zéros (mmap MAP_FIXED : un appel système direct, sans verrou ni allocation de la
// bibliothèque, qui remplace la projection sans rien y lire), et la lecture reprend sur elles.
// Ailleurs, la faute n'est pas à nous : le gestionnaire d'avant, ou la mort par défaut.
void surFaute(int numero, siginfo_t* info, void* contexte) {
    const uintptr_t adresse = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t debut = zoneDebut.load(std::memory_order_acquire), fin = zoneFin.load(std::memory_order_acquire);
    if (info->si_code > 0 && debut != 0 && adresse >= debut && adresse < fin) {
        const uintptr_t page = adresse & ~(taillePage - 1);
        if (::mmap(reinterpret_cast<void*>(page), fin - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            fautesZone.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
    }
    if ((ancienGestionnaire.sa_flags & SA_SIGINFO) && ancienGestionnaire.sa_sigaction) {
        ancienGestionnaire.sa_sigaction(numero, info, contexte);
        return;
    }
    if (ancienGestionnaire.sa_handler != SIG_DFL && ancienGestionnaire.sa_handler != SIG_IGN) {
        ancienGestionnaire.sa_handler(numero);
        return;
    }
    // Par défaut : la faute, rejouée au retour, tue comme sans nous ; un SIGBUS envoyé, lui,
    // ne se rejoue pas et est renvoyé.
    struct sigaction defaut {};
    defaut.sa_handler = SIG_DFL;
    sigemptyset(&defaut.sa_mask);
    ::sigaction(numero, &defaut, nullptr);
    if (info->si_code <= 0) ::raise(numero);
}

// Pose le gestionnaire, une fois par processus.
void poserGestionnaire() {
    static std::once_flag une;
    std::call_once(une, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) taillePage = static_cast<uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = surFaute;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        // L'ancien lu d'abord : le gestionnaire, dès qu'il est posé, peut le lire.
        ::sigaction(SIGBUS, nullptr, &ancienGestionnaire);
        ::sigaction(SIGBUS, &action, nullptr);
    });
}

}  // namespace

int nettoyerRestesMemoire() {
    int retires = 0;
#if defined(__linux__)
    DIR* dossier = ::opendir("/dev/shm");
    if (!dossier) return 0;
    while (dirent* e = ::readdir(dossier)) {
        const long pid = processusDuReste(e->d_name);
        if (pid < 0 || pid == static_cast<long>(::getpid())) continue;
        // Vivant (ou à un autre utilisateur, EPERM) : on n'y touche pas.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat etat {};
        if (::fstatat(::dirfd(dossier), e->d_name, &etat, AT_SYMLINK_NOFOLLOW) != 0 || etat.st_uid != ::geteuid() ||
            !S_ISREG(etat.st_mode))
            continue;
        const std::string nom = std::string("/") + e->d_name;
        if (::shm_unlink(nom.c_str()) == 0) ++retires;
    }
    ::closedir(dossier);
#endif
    return retires;
}

std::unique_ptr<EntreeMemoire> EntreeMemoire::creer(size_t octetsCase) {
    nettoyerRestesMemoire();
    if (octetsCase == 0 || octetsCase > SIZE_MAX / nombreCases) return nullptr;
    std::unique_ptr<EntreeMemoire> m(new EntreeMemoire);
    m->octetsCase_ = octetsCase;
    m->taille_ = octetsCase * nombreCases;
    // Un nom déjà pris n'est jamais le nôtre : un autre tirage, quelques fois au plus.
    for (int essai = 0; essai < 8 && m->fd_ < 0; ++essai) {
        std::string nom;
        if (!tirerNom(&nom)) return nullptr;
        m->fd_ = ::shm_open(nom.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (m->fd_ >= 0) m->nom_ = nom;  // le nôtre : c'est lui que le destructeur retirera
        else if (errno != EEXIST) return nullptr;
    }
    if (m->fd_ < 0) return nullptr;
    // Le masque de création ne peut qu'ôter des droits ; fchmod les fixe à 0600 exactement.
    if (::fchmod(m->fd_, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(m->fd_, static_cast<off_t>(m->taille_)) != 0)
        return nullptr;  // le destructeur retire le nom
#if defined(__linux__)
    // ftruncate ne réserve rien : les pages sont prises ici, toutes, ou la création échoue.
    if (::posix_fallocate(m->fd_, 0, static_cast<off_t>(m->taille_)) != 0) return nullptr;
#endif
    void* a = ::mmap(nullptr, m->taille_, PROT_READ, MAP_SHARED, m->fd_, 0);
    if (a == MAP_FAILED) return nullptr;
    m->adresse_ = static_cast<unsigned char*>(a);
    poserGestionnaire();
    m->fautesVues_ = fautesZone.load();
    zoneFin.store(reinterpret_cast<uintptr_t>(a) + m->taille_, std::memory_order_release);
    zoneDebut.store(reinterpret_cast<uintptr_t>(a), std::memory_order_release);
    return m;
}

EntreeMemoire::~EntreeMemoire() {
    if (adresse_ && zoneDebut.load() == reinterpret_cast<uintptr_t>(adresse_)) {
        zoneDebut.store(0, std::memory_order_release);
        zoneFin.store(0, std::memory_order_release);
    }
    if (adresse_) ::munmap(adresse_, taille_);
    if (fd_ >= 0) ::close(fd_);
    retirerNom();
}

void EntreeMemoire::retirerNom() {
    if (nomRetire_ || nom_.empty()) return;
    ::shm_unlink(nom_.c_str());
    nomRetire_ = true;
}

bool EntreeMemoire::lisible(int s) {
    if (s < 0 || s >= nombreCases || !adresse_) return false;
    // Une faute réparée a laissé des zéros dans la projection : elle est refaite sur l'objet
    // (que le parent a pu regrandir) avant toute lecture. Aucune copie n'est en cours.
    if (fautesZone.load(std::memory_order_acquire) != fautesVues_ && !abimee_) {
        fautesVues_ = fautesZone.load(std::memory_order_acquire);
        abimee_ = ::mmap(adresse_, taille_, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED;
    }
    if (abimee_) return false;
    // Lire au-delà de la fin d'un objet rétréci est une faute : on regarde d'abord.
    struct stat etat {};
    return ::fstat(fd_, &etat) == 0 && static_cast<uint64_t>(etat.st_size) >= taille_;
}

bool EntreeMemoire::intacte(uint64_t avant) {
    // Une faute pendant la copie, ou un objet rétréci depuis (la copie a pu lire des pages déjà
    // rendues, puis l'objet regrandir) : la case ne vaut rien.
    if (fautesZone.load(std::memory_order_acquire) != avant) return false;
    struct stat etat {};
    return ::fstat(fd_, &etat) == 0 && static_cast<uint64_t>(etat.st_size) >= taille_;
}
