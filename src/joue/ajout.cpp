// Le fichier d'ajout : l'ouverture prudente, l'ajout de lignes entières, le fil qui les fait.
//
// L'état partagé entre l'objet et son fil est tenu par les deux (shared_ptr) : un fil détaché
// parce qu'un appel ne revient pas le garde vivant, et le dernier des deux ferme le fichier.
// Sous `m` : la tâche demandée, son résultat, `abandon`, `enCours`, `termine`. Le reste
// (le descripteur et ce qu'on sait du fichier) n'est touché que par le fil, ou par
// l'appelant quand aucun fil ne tourne.
#include "joue/ajout.hpp"

#include "sortie.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

const char* raisonType(mode_t mode) {
    if (S_ISLNK(mode)) return "lien symbolique refusé";
    if (S_ISDIR(mode)) return "dossier, pas un fichier ordinaire";
    if (S_ISFIFO(mode)) return "tube nommé, pas un fichier ordinaire";
    if (S_ISSOCK(mode)) return "prise, pas un fichier ordinaire";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "périphérique, pas un fichier ordinaire";
    return "pas un fichier ordinaire";
}

std::string raisonErreur(int e) {
    switch (e) {
    case ELOOP: return "lien symbolique refusé";
    case EISDIR: return "dossier, pas un fichier ordinaire";
    case ENXIO: return "pas un fichier ordinaire";
    case ENOENT: return "dossier absent";
    case ENOTDIR: return "un élément du chemin n'est pas un dossier";
    case EACCES:
    case EPERM: return "droits insuffisants";
    case EROFS: return "système de fichiers en lecture seule";
    case ENOSPC:
    case EDQUOT: return "disque plein";
    case EMFILE:
    case ENFILE: return "trop de descripteurs ouverts";
    case ENAMETOOLONG: return "chemin trop long";
    case EWOULDBLOCK: return "fichier tenu par un autre programme (bail)";
    case ENOMEM: return "mémoire insuffisante";
    default: return formater(40, "erreur du système (errno %d)", e);
    }
}

// Réserve la place de [debut, debut + n) sans changer la taille du fichier. 0, ou errno.
int reserver(int fd, off_t debut, size_t n) {
#if defined(__linux__)
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, debut, static_cast<off_t>(n)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
#else
    (void)fd;
    (void)debut;
    (void)n;
    return EOPNOTSUPP;
#endif
}

}  // namespace

struct FichierAjout::Partage {
    ~Partage() {
        if (fd >= 0) ::close(fd);
    }

    enum class Tache { aucune, ouvrir, ajouter };

    std::mutex m;  // garde la tâche et ses drapeaux, de `tache` à `termine`
    std::condition_variable change;
    Tache tache = Tache::aucune;
    bool fait = false;      // la dernière tâche demandée est faite, `reussi` dit comment
    bool reussi = false;
    bool abandon = false;   // plus personne n'attend : le fil finit dès qu'il revient
    bool enCours = false;   // le fil est dans un appel au système de fichiers
    bool termine = false;   // le fil est sorti de sa boucle

    // La tâche, écrite par l'appelant sous `m` avant de la demander, lue par le fil ensuite.
    std::string chemin;
    std::string raison;  // écrite par le fil, lue par l'appelant après `fait`
    std::array<char, ligneMax + 1> ligne{};  // ligne[0] reste libre pour un saut de ligne
    size_t n = 0;

    // Le fichier.
    int fd = -1;
    bool relisible = false;   // ouvert aussi en lecture : on peut voir s'il finit sur '\n'
    bool reservable = true;   // le système sait réserver la place d'une ligne
    rlim_t tailleMax = RLIM_INFINITY;

    bool abandonne() {
        std::lock_guard<std::mutex> garde(m);
        return abandon;
    }
    bool ouvrirFichier();
    bool ajouterLigne();
    bool ajouterSousVerrou();
    void faire(Tache t) { reussi = t == Tache::ouvrir ? ouvrirFichier() : ajouterLigne(); }
};

bool FichierAjout::Partage::ouvrirFichier() {
    // Une cible qui existe et n'est pas un fichier ordinaire est refusée sans être ouverte :
    // ouvrir un périphérique n'est pas sans effet. L'ouverture elle-même revérifie (O_NOFOLLOW,
    // fstat), au cas où la cible changerait entre-temps.
    struct stat s {};
    if (::lstat(chemin.c_str(), &s) == 0 && !S_ISREG(s.st_mode)) {
        raison = raisonType(s.st_mode);
        return false;
    }
    const int drapeaux = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int essaisBail = 40;  // un bail se rompt à la première tentative : 2 s pour que son tenant le rende
    for (;;) {
        fd = ::open(chemin.c_str(), O_RDWR | drapeaux, 0644);
        relisible = fd >= 0;
        // Permis en écriture seulement : on ajoute sans pouvoir relire la fin du fichier.
        if (fd < 0 && errno == EACCES) fd = ::open(chemin.c_str(), O_WRONLY | drapeaux, 0644);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && --essaisBail > 0 && !abandonne()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        raison = raisonErreur(errno);
        return false;
    }
    if (const bool lu = ::fstat(fd, &s) == 0; !lu || !S_ISREG(s.st_mode)) {
        raison = lu ? raisonType(s.st_mode) : raisonErreur(errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    // Les écritures attendent le disque (sur ce fil) plutôt que d'échouer en EAGAIN.
    if (const int f = ::fcntl(fd, F_GETFL); f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
    rlimit limite{};
    if (::getrlimit(RLIMIT_FSIZE, &limite) == 0) tailleMax = limite.rlim_cur;
    return true;
}

bool FichierAjout::Partage::ajouterLigne() {
    // Sans verrou (un système qui n'en a pas), l'ajout se fait quand même : O_APPEND place
    // chaque écriture à la fin, seule la réservation peut alors être prise par un autre.
    int r = 0;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    const bool ok = ajouterSousVerrou();
    if (r == 0) ::flock(fd, LOCK_UN);
    return ok;
}

bool FichierAjout::Partage::ajouterSousVerrou() {
    struct stat s {};
    if (::fstat(fd, &s) != 0) return false;
    const off_t fin = s.st_size;
    // Un bout de ligne en fin de fichier (coupé par un disque plein là où la place ne se
    // réserve pas, par une panne, par un autre programme) est fini avant d'ajouter.
    char dernier = '\n';
    const bool saut = relisible && fin > 0 && ::pread(fd, &dernier, 1, fin - 1) == 1 && dernier != '\n';
    const char* debut = ligne.data() + (saut ? 0 : 1);
    const size_t total = n + (saut ? 1 : 0);
    if (saut) ligne[0] = '\n';
    if (tailleMax != RLIM_INFINITY && static_cast<rlim_t>(fin) + total > tailleMax) return false;
    if (reservable) {
        const int e = reserver(fd, fin, total);
        if (e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) reservable = false;
        else if (e != 0) return false;  // plein (ENOSPC, EDQUOT) ou autre : rien n'est écrit
    }
    size_t fait = 0;
    while (fait < total) {
        const ssize_t k = ::write(fd, debut + fait, total - fait);
        if (k > 0) {
            fait += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // Coupée en chemin (sans réservation) : le bout est fini par un saut de ligne si la
        // place le permet ; sinon la prochaine ligne, d'ici ou d'ailleurs, le finira.
        if (fait > 0 && debut[fait - 1] != '\n') {
            while (::write(fd, "\n", 1) < 0 && errno == EINTR) {
            }
        }
        return false;
    }
    return true;
}

FichierAjout::FichierAjout(std::shared_ptr<Partage> partage, std::thread fil)
    : partage_(std::move(partage)), fil_(std::move(fil)) {}

std::unique_ptr<FichierAjout> FichierAjout::ouvrir(const std::string& chemin, std::chrono::milliseconds delai,
                                                   std::string& raison) {
    if (chemin.empty()) {
        raison = "chemin vide";
        return nullptr;
    }
    std::unique_ptr<FichierAjout> fichier;
    try {
        auto p = std::make_shared<Partage>();
        p->chemin = chemin;
        std::thread fil([p] { tourner(p); });
        fichier.reset(new FichierAjout(p, std::move(fil)));
    } catch (const std::system_error&) {
        raison = "fil d'écriture impossible à lancer";
        return nullptr;
    } catch (const std::bad_alloc&) {
        raison = "mémoire insuffisante";
        return nullptr;
    }
    Partage& p = *fichier->partage_;
    std::unique_lock<std::mutex> garde(p.m);
    p.tache = Partage::Tache::ouvrir;
    p.change.notify_all();
    if (!p.change.wait_for(garde, delai, [&] { return p.fait; })) {
        raison = "le système de fichiers ne répond pas";
        return nullptr;  // le destructeur abandonne le fil, pris dans l'ouverture
    }
    p.fait = false;
    if (!p.reussi) {
        raison = p.raison;
        return nullptr;
    }
    return fichier;
}

bool FichierAjout::ajouter(const char* ligne, size_t n) {
    Partage& p = *partage_;
    std::unique_lock<std::mutex> garde(p.m);
    if (p.abandon || n == 0 || n > ligneMax) return false;
    std::memcpy(p.ligne.data() + 1, ligne, n);
    p.n = n;
    p.tache = Partage::Tache::ajouter;
    p.change.notify_all();
    p.change.wait(garde, [&] { return p.fait || p.abandon; });
    if (!p.fait) return false;
    p.fait = false;
    return p.reussi;
}

void FichierAjout::abandonner() {
    {
        std::lock_guard<std::mutex> garde(partage_->m);
        partage_->abandon = true;
    }
    partage_->change.notify_all();
}

FichierAjout::~FichierAjout() {
    bool pris = false;
    {
        std::lock_guard<std::mutex> garde(partage_->m);
        partage_->abandon = true;
        // Hors d'un appel, le fil voit l'abandon sous ce verrou avant d'en commencer un autre :
        // il finit aussitôt. Dans un appel qui peut ne jamais revenir, on ne l'attend pas.
        pris = partage_->enCours && !partage_->termine;
    }
    partage_->change.notify_all();
    if (pris) fil_.detach();
    else fil_.join();
}

// Une tâche à la fois, jusqu'à l'abandon ; l'abandon vu hors d'un appel finit le fil aussitôt.
void FichierAjout::tourner(const std::shared_ptr<Partage>& p) {
    using Tache = Partage::Tache;
    std::unique_lock<std::mutex> garde(p->m);
    for (;;) {
        p->change.wait(garde, [&] { return p->tache != Tache::aucune || p->abandon; });
        if (p->abandon) break;
        const Tache t = p->tache;
        p->tache = Tache::aucune;
        p->enCours = true;
        garde.unlock();
        p->faire(t);
        garde.lock();
        p->enCours = false;
        p->fait = true;
        p->change.notify_all();
    }
    p->termine = true;
}
