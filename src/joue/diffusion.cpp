// Le journal de diffusion : les fiches, leur file, et le fil qui les écrit en lignes JSON.
//
// Sens des champs d'une fiche, par genre :
//   lecture : seance, n = première image, temps = départ donné à la carte, a = echelle,
//             drapeau = une échéance était fixée, b = son instant monotone, c = son heure
//   arret   : seance, resultat = Cause, drapeau = la carte jouait
//   image   : seance, n, temps (tels que planifiés), resultat = résultat de la carte
//   refus   : seance, n, temps
//   fixe    : resultat = ce que DisplayVideoFrameSync a rendu
//   son     : seance, n, temps, a = trames offertes, b = trames prises
#include "joue/diffusion.hpp"

#include "ecrivain.hpp"
#include "joue/joue.hpp"
#include "sortie.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

std::string cheminDemande;

int64_t ns(steady_clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
int64_t ns(system_clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// "2026-12-18T21:00:00.123456Z" : l'heure UTC d'un instant de l'horloge murale.
void heureUtc(int64_t mural, char (&texte)[64]) {
    int64_t secondes = mural / 1000000000, reste = mural % 1000000000;
    if (reste < 0) {
        secondes -= 1;
        reste += 1000000000;
    }
    const time_t t = static_cast<time_t>(secondes);
    tm utc{};
    gmtime_r(&t, &utc);
    std::snprintf(texte, sizeof texte, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(reste / 1000));
}

const char* texteResultat(int32_t r) {
    switch (r) {
    case bmdOutputFrameCompleted: return "completee";
    case bmdOutputFrameDisplayedLate: return "retard";
    case bmdOutputFrameDropped: return "perdue";
    case bmdOutputFrameFlushed: return "videe";
    default: return "inconnu";
    }
}

const char* texteCause(int32_t c) {
    switch (static_cast<Cause>(c)) {
    case Cause::vide: return "VIDE";
    case Cause::fixe: return "FIXE";
    default: return "fin";
    }
}

}  // namespace

void choisirJournalDiffusion(std::string chemin) { cheminDemande = std::move(chemin); }
const std::string& cheminJournalDiffusion() { return cheminDemande; }

// Le fichier et son fil. `fin_`, `aDire_` et `total_` ne sont touchés que par le fil de
// l'écrivain (et par `commencer` avant le premier dépôt, `fermer` après la fin du fil).
struct JournalDiffusion::Ecriture {
    explicit Ecriture(int fd)
        : fd(fd), fin(::lseek(fd, 0, SEEK_END)),
          // 4096 fiches : plus d'une minute d'images en 60 i/s, tenues si le disque se fige.
          ecrivain(Reglages{4096, 0, 8192, 0}, [this](Fiche& f) { ecrire(f); },
                   [this](const Pertes& p) { compterPertes(p.jetables + p.limitees + p.gardees); }) {
        if (fin < 0) fin = 0;
    }
    ~Ecriture() { ::close(fd); }

    void compterPertes(uint64_t n) {
        aDire += n;
        total += n;
    }

    // Une ligne entière ou rien : une écriture refusée en chemin (disque plein, taille limite)
    // est retirée du fichier, qui finit toujours sur une ligne entière.
    bool ecrireLigne(const char* p, size_t n) {
        size_t fait = 0;
        while (fait < n) {
            const ssize_t r = ::write(fd, p + fait, n - fait);
            if (r > 0) {
                fait += static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (fait > 0 && ::ftruncate(fd, fin) != 0) fin += static_cast<off_t>(fait);
            return false;
        }
        fin += static_cast<off_t>(n);
        return true;
    }

    void ecrireOuCompter(const char* p, size_t n) {
        if (!ecrireLigne(p, n)) compterPertes(1);
    }

    void ecrire(const Fiche& f) {
        char heure[64];
        char ligne[512];
        if (aDire > 0) {
            heureUtc(ns(system_clock::now()), heure);
            const int k = std::snprintf(ligne, sizeof ligne, "{\"ev\":\"perdues\",\"nombre\":%llu,\"heure\":\"%s\",\"instant\":%lld}\n",
                                        static_cast<unsigned long long>(aDire), heure, static_cast<long long>(ns(steady_clock::now())));
            if (!ecrireLigne(ligne, static_cast<size_t>(k))) {
                compterPertes(1);
                return;
            }
            aDire = 0;
        }
        heureUtc(f.mural, heure);
        const auto seance = static_cast<long long>(f.seance), n = static_cast<long long>(f.n),
                   temps = static_cast<long long>(f.temps), instant = static_cast<long long>(f.monotone);
        int k = 0;
        switch (f.genre) {
        case Fiche::Genre::lecture: {
            char visee[72] = "null", instantVise[24] = "null";
            if (f.drapeau) {
                char h[64];
                heureUtc(f.c, h);
                std::snprintf(visee, sizeof visee, "\"%s\"", h);
                std::snprintf(instantVise, sizeof instantVise, "%lld", static_cast<long long>(f.b));
            }
            k = std::snprintf(ligne, sizeof ligne,
                              "{\"ev\":\"lecture\",\"seance\":%lld,\"premiere\":%lld,\"depart\":%lld,\"echelle\":%lld,"
                              "\"heureVisee\":%s,\"instantVise\":%s,\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, n, temps, static_cast<long long>(f.a), visee, instantVise, heure, instant);
            break;
        }
        case Fiche::Genre::arret:
            k = std::snprintf(ligne, sizeof ligne,
                              "{\"ev\":\"arret\",\"seance\":%lld,\"cause\":\"%s\",\"lecture\":%s,\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, texteCause(f.resultat), f.drapeau ? "true" : "false", heure, instant);
            break;
        case Fiche::Genre::image:
            k = std::snprintf(ligne, sizeof ligne,
                              "{\"ev\":\"image\",\"seance\":%lld,\"n\":%lld,\"temps\":%lld,\"resultat\":\"%s\",\"heure\":\"%s\","
                              "\"instant\":%lld}\n",
                              seance, n, temps, texteResultat(f.resultat), heure, instant);
            break;
        case Fiche::Genre::refus:
            k = std::snprintf(ligne, sizeof ligne,
                              "{\"ev\":\"refus\",\"seance\":%lld,\"n\":%lld,\"temps\":%lld,\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, n, temps, heure, instant);
            break;
        case Fiche::Genre::fixe:
            k = std::snprintf(ligne, sizeof ligne, "{\"ev\":\"fixe\",\"montree\":%s,\"heure\":\"%s\",\"instant\":%lld}\n",
                              f.resultat == S_OK ? "true" : "false", heure, instant);
            break;
        case Fiche::Genre::son:
            k = std::snprintf(ligne, sizeof ligne,
                              "{\"ev\":\"son\",\"seance\":%lld,\"n\":%lld,\"temps\":%lld,\"offertes\":%lld,\"prises\":%lld,"
                              "\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, n, temps, static_cast<long long>(f.a), static_cast<long long>(f.b), heure, instant);
            break;
        case Fiche::Genre::fin:
            // Le total compte cette ligne elle-même si elle ne passe pas.
            k = std::snprintf(ligne, sizeof ligne, "{\"ev\":\"fin\",\"perdues\":%llu,\"heure\":\"%s\",\"instant\":%lld}\n",
                              static_cast<unsigned long long>(total), heure, instant);
            break;
        }
        if (k > 0) ecrireOuCompter(ligne, static_cast<size_t>(k));
    }

    int fd;
    off_t fin;  // fin de la dernière ligne entière
    uint64_t aDire = 0, total = 0;
    Ecrivain<Fiche> ecrivain;  // dernier : son fil part quand tout le reste est prêt
};

std::unique_ptr<JournalDiffusion> JournalDiffusion::ouvrir(const std::string& chemin) {
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // Une taille de fichier limitée (ulimit -f) tuerait le processus au premier dépassement :
    // l'écriture doit seulement échouer, et le journal compter ce qu'il perd.
    std::signal(SIGXFSZ, SIG_IGN);
    return std::unique_ptr<JournalDiffusion>(new JournalDiffusion(fd));
}

JournalDiffusion::JournalDiffusion(int fd) : ecriture_(std::make_unique<Ecriture>(fd)) {}
JournalDiffusion::~JournalDiffusion() = default;

void JournalDiffusion::commencer(const Contexte& c, const std::string& nomCarte) {
    duree_ = c.duree;
    index_.clear();
    for (size_t i = 0; i < c.reserve.size(); ++i) index_.emplace_back(c.reserve[i], i);
    std::sort(index_.begin(), index_.end());
    places_ = std::make_unique<Place[]>(c.reserve.size());

    char heure[64];
    heureUtc(ns(system_clock::now()), heure);
    const std::string ligne = formater(
        800,
        "{\"ev\":\"session\",\"version\":\"%s\",\"carte\":%d,\"nom\":%s,\"mode\":%s,\"pixel\":%s,\"largeur\":%lld,"
        "\"hauteur\":%lld,\"duree\":%lld,\"echelle\":%lld,\"voies\":%d,\"avance\":%d,\"entree\":\"%s\",\"heure\":\"%s\","
        "\"instant\":%lld}\n",
        VORMEL_VERSION, c.carte, json(nomCarte).c_str(), json(quatre(c.mode)).c_str(), json(quatre(c.format.pixel)).c_str(),
        static_cast<long long>(c.format.largeur), static_cast<long long>(c.format.hauteur), static_cast<long long>(c.duree),
        static_cast<long long>(c.echelle), c.voies, c.avance, c.entreeTcp ? "tcp" : "standard", heure,
        static_cast<long long>(ns(steady_clock::now())));
    // Rien n'est encore déposé : le fil de l'écrivain attend, l'écriture se fait ici.
    ecriture_->ecrireOuCompter(ligne.data(), ligne.size());
}

void JournalDiffusion::deposer(Fiche&& f, bool gardee) {
    ecriture_->ecrivain.deposer(std::move(f), gardee ? Sorte::gardee : Sorte::jetable);
}

namespace {
Fiche maintenant(Fiche::Genre genre) {
    Fiche f;
    f.genre = genre;
    f.monotone = ns(steady_clock::now());
    f.mural = ns(system_clock::now());
    return f;
}
}  // namespace

void JournalDiffusion::planifiee(IDeckLinkMutableVideoFrame_v14_2_1* image, int64_t seance, int64_t n) {
    const auto i = std::lower_bound(index_.begin(), index_.end(), std::make_pair(static_cast<const void*>(image), size_t{0}));
    if (i == index_.end() || i->first != image) return;
    Place& p = places_[i->second];
    p.seance.store(seance, std::memory_order_relaxed);
    p.n.store(n, std::memory_order_relaxed);
    int64_t temps = 0;
    p.temps.store(__builtin_mul_overflow(n, duree_, &temps) ? 0 : temps, std::memory_order_relaxed);
}

void JournalDiffusion::refusee(int64_t seance, int64_t n, int64_t temps) {
    Fiche f = maintenant(Fiche::Genre::refus);
    f.seance = seance;
    f.n = n;
    f.temps = temps;
    deposer(std::move(f), false);
}

void JournalDiffusion::rendue(IDeckLinkMutableVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult resultat,
                              steady_clock::time_point quand, system_clock::time_point heure) {
    Fiche f;
    f.genre = Fiche::Genre::image;
    f.monotone = ns(quand);
    f.mural = ns(heure);
    f.resultat = static_cast<int32_t>(resultat);
    f.n = -1;
    const auto i = std::lower_bound(index_.begin(), index_.end(), std::make_pair(static_cast<const void*>(image), size_t{0}));
    if (i != index_.end() && i->first == image) {
        const Place& p = places_[i->second];
        f.seance = p.seance.load(std::memory_order_relaxed);
        f.n = p.n.load(std::memory_order_relaxed);
        f.temps = p.temps.load(std::memory_order_relaxed);
    }
    deposer(std::move(f), false);
}

void JournalDiffusion::lecture(int64_t seance, int64_t premiere, int64_t depart, int64_t echelle, bool echeanceFixee,
                               steady_clock::time_point echeance, steady_clock::time_point appel,
                               system_clock::time_point heureAppel) {
    Fiche f;
    f.genre = Fiche::Genre::lecture;
    f.monotone = ns(appel);
    f.mural = ns(heureAppel);
    f.seance = seance;
    f.n = premiere;
    f.temps = depart;
    f.a = echelle;
    f.drapeau = echeanceFixee && echeance != steady_clock::time_point::max();
    if (f.drapeau) {
        f.b = ns(echeance);
        f.c = f.mural + (f.b - f.monotone);  // l'heure visée, sur l'horloge murale du moment de l'appel
    }
    deposer(std::move(f), true);
}

void JournalDiffusion::arret(int64_t seance, Cause cause, bool enMarche) {
    Fiche f = maintenant(Fiche::Genre::arret);
    f.seance = seance;
    f.resultat = static_cast<int32_t>(cause);
    f.drapeau = enMarche;
    deposer(std::move(f), true);
}

void JournalDiffusion::fixe(HRESULT resultat) {
    Fiche f = maintenant(Fiche::Genre::fixe);
    f.resultat = static_cast<int32_t>(resultat);
    deposer(std::move(f), false);
}

void JournalDiffusion::son(int64_t seance, int64_t n, int64_t temps, uint32_t offertes, uint32_t prises) {
    Fiche f = maintenant(Fiche::Genre::son);
    f.seance = seance;
    f.n = n;
    f.temps = temps;
    f.a = offertes;
    f.b = prises;
    deposer(std::move(f), false);
}

uint64_t JournalDiffusion::fermer() {
    deposer(maintenant(Fiche::Genre::fin), true);
    const bool complet = ecriture_->ecrivain.finir(steady_clock::now() + seconds(5));
    // Une fin abandonnée (disque figé) perd au moins la ligne `fin` ; on ne sait pas combien
    // d'autres étaient encore en file.
    return ecriture_->total + (complet ? 0 : 1);
}
