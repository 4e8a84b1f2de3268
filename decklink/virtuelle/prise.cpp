/*
 * Gives one process at a time the hold on a card's output, by an exclusive flock on a file named
 * after the card. The lock directory is chosen first, then the file is opened and locked without
 * waiting, and the holder's process number is written into it. The open descriptor is the hold
 * itself: closing it gives the output back. Failures come back as a reason in text, with a flag
 * that sets a lack of resources apart from an output held elsewhere.
 */
#include "prise.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace virtuelle {

namespace {

// Un dossier par défaut n'est sûr que s'il est un vrai dossier (pas un lien), à nous, et
// fermé au groupe et aux autres.
bool sur(const std::string& chemin, std::string& raison) {
    struct stat s {};
    if (lstat(chemin.c_str(), &s) != 0) {
        raison = chemin + " : " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(s.st_mode)) raison = chemin + " n'est pas un dossier";
    else if (s.st_uid != geteuid()) raison = chemin + " n'appartient pas à l'utilisateur";
    else if (s.st_mode & 077) raison = chemin + " est ouvert à d'autres utilisateurs (mode 0700 exigé)";
    else return true;
    return false;
}

// A persistent identifier of 42 gives vormel-carte-42.verrou; without one, the name falls back on
// the card's index.
std::string nomVerrou(const Carte& carte) {
    if (carte.persistant) return "vormel-carte-" + std::to_string(*carte.persistant) + ".verrou";
    return "vormel-carte-sans-identifiant-" + std::to_string(carte.index) + ".verrou";
}

}  // namespace

std::string dossierVerrous(const Installation& installation, std::string& raison) {
    if (installation.verrous) {
        std::error_code ec;
        std::filesystem::create_directories(*installation.verrous, ec);
        // This test decides, not the error from the creation: a directory that already exists
        // passes.
        if (!std::filesystem::is_directory(*installation.verrous, ec)) {
            raison = "verrous : " + *installation.verrous + " n'est pas un dossier utilisable";
            return {};
        }
        return *installation.verrous;
    }
    std::string refus;
    if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && d[0] == '/') {
        if (sur(d, refus)) return d;
    }
    const std::string repli = "/tmp/vormel-carte-virtuelle-" + std::to_string(geteuid());
    // EEXIST is normal after a first run; the directory found is then checked by sur like a new
    // one.
    if (mkdir(repli.c_str(), 0700) != 0 && errno != EEXIST) {
        raison = repli + " : " + std::strerror(errno);
        return {};
    }
    if (sur(repli, raison)) return repli;
    if (!refus.empty()) raison = refus + " ; " + raison;
    return {};
}

bool PriseSortie::prendre(const Installation& installation, const Carte& carte, std::string& raison, bool& manque) {
    // flock conflicts between two separate opens even within one process, so an earlier hold must
    // go first.
    rendre();
    manque = false;
    const std::string dossier = dossierVerrous(installation, raison);
    if (dossier.empty()) return false;
    const std::string chemin = dossier + "/" + nomVerrou(carte);
    const int fd = open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        // EnableVideoOutput turns this flag into E_OUTOFMEMORY instead of E_ACCESSDENIED.
        manque = e == EMFILE || e == ENFILE || e == ENOMEM;
        raison = chemin + " : " + std::strerror(e);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            char tenant[32] = {};
            // The read can come back empty, since the holder locks before it writes its number;
            // the message then names no process.
            const ssize_t n = pread(fd, tenant, sizeof tenant - 1, 0);
            std::string qui = n > 0 ? std::string(tenant, (size_t) n) : std::string();
            while (!qui.empty() && (qui.back() == '\n' || qui.back() == ' ')) qui.pop_back();
            raison = qui.empty() ? "sortie tenue par un autre processus" : "sortie tenue par le processus " + qui;
        } else {
            manque = e == ENOLCK || e == ENOMEM;
            raison = chemin + " : " + std::strerror(e);
        }
        close(fd);
        return false;
    }
    // Qui tient la sortie, pour celui qui la trouvera prise.
    const std::string texte = std::to_string(getpid()) + "\n";
    // Sans le numéro, la prise vaut quand même : l'échec d'écriture est sans suite.
    if (ftruncate(fd, 0) == 0) {
        const ssize_t ecrit = pwrite(fd, texte.data(), texte.size(), 0);
        (void) ecrit;
    }
    // Kept open until rendre, because closing it would drop the lock.
    fd_ = fd;
    return true;
}

void PriseSortie::rendre() {
    if (fd_ < 0) return;
    close(fd_);  // rend le verrou
    fd_ = -1;
}

}  // namespace virtuelle
