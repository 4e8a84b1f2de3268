// L'entrée par mémoire partagée : création, nom, ménage des restes (contrat dans memoire.hpp).
#include "joue/memoire.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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
    void* a = ::mmap(nullptr, m->taille_, PROT_READ, MAP_SHARED, m->fd_, 0);
    if (a == MAP_FAILED) return nullptr;
    m->adresse_ = static_cast<unsigned char*>(a);
    return m;
}

EntreeMemoire::~EntreeMemoire() {
    if (adresse_) ::munmap(adresse_, taille_);
    if (fd_ >= 0) ::close(fd_);
    retirerNom();
}

void EntreeMemoire::retirerNom() {
    if (nomRetire_ || nom_.empty()) return;
    ::shm_unlink(nom_.c_str());
    nomRetire_ = true;
}

const unsigned char* EntreeMemoire::lire(int s) const {
    if (s < 0 || s >= nombreCases || !adresse_) return nullptr;
    // Lire au-delà de la fin d'un objet rétréci tuerait le programme (SIGBUS) : on regarde.
    struct stat etat {};
    if (::fstat(fd_, &etat) != 0 || static_cast<uint64_t>(etat.st_size) < taille_) return nullptr;
    return adresse_ + static_cast<size_t>(s) * octetsCase_;
}
