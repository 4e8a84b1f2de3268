// Le journal de diffusion : les fiches, leur file, et le fil qui les écrit en lignes JSON.
//
// Sens des champs d'une fiche, par genre :
//   session : aucun (la ligne est faite d'avance, dans Ecriture::session)
//   lecture : seance, n = première image, temps = départ donné à la carte, a = echelle,
//             drapeau = une échéance était fixée, b = son instant monotone, c = son heure
//   arret   : seance, resultat = Cause, drapeau = la carte jouait
//   image   : seance, n, temps (tels que planifiés), resultat = résultat de la carte,
//             drapeau = l'instant d'antenne est connu, a = cet instant (monotone), b = son
//             heure, c = instant où l'image a été confiée à la carte, etiquette = en vigueur
//   refus   : seance, n, temps
//   fixe    : resultat = ce que DisplayVideoFrameSync a rendu
//   son     : seance, n, temps, a = trames offertes, b = trames prises
//   etiquette : seance, n = première image, etiquette = la nouvelle (absente : plus aucune)
//
// Format des lignes : `formatJournal`, écrit dans `session` ; il change quand une clé change de
// sens ou disparaît (2 : les lignes perdues se disent `lignesPerdues`, non plus `perdues`).
#include "joue/diffusion.hpp"

#include "ecrivain.hpp"
#include "joue/ajout.hpp"
#include "joue/joue.hpp"
#include "sortie.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace std::chrono;

namespace {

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

constexpr int formatJournal = 2;

// Une ligne `image` tient toujours : son étiquette échappée (au pis six octets par octet de
// contrôle), ses nombres et ses heures, derrière une ligne `lignesPerdues`.
static_assert(6 * TexteEtiquette::max + 2 + 600 < FichierAjout::ligneMax, "une ligne étiquetée doit tenir");

// Le texte d'une étiquette en chaîne JSON dans `ligne` (au plus `taille` octets), ou `null` ;
// sa longueur, 0 s'il n'y tient pas. Le texte est de l'UTF-8 vérifié : seuls le guillemet, la
// barre inverse et les octets de contrôle s'échappent.
size_t etiquetteJson(const TexteEtiquette& e, char* ligne, size_t taille) {
    if (!e.present) {
        if (taille < 4) return 0;
        std::memcpy(ligne, "null", 4);
        return 4;
    }
    size_t k = 0;
    auto mettre = [&](char o) {
        if (k < taille) ligne[k] = o;
        ++k;
    };
    mettre('"');
    for (size_t i = 0; i < e.longueur; ++i) {
        const auto o = static_cast<unsigned char>(e.octets[i]);
        if (o == '"' || o == '\\') {
            mettre('\\');
            mettre(static_cast<char>(o));
        } else if (o < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", o);
            for (int j = 0; j < 6; ++j) mettre(u[j]);
        } else {
            mettre(static_cast<char>(o));
        }
    }
    mettre('"');
    return k <= taille ? k : 0;
}

// Les clés `heure` et `instant` (leurs noms donnés) : une heure UTC et un instant, ou null et null.
int heureEtInstant(char* ligne, size_t taille, const char* heure, const char* instant, bool connu, int64_t mural,
                   int64_t monotone) {
    if (!connu) return std::snprintf(ligne, taille, ",\"%s\":null,\"%s\":null", heure, instant);
    char h[64];
    heureUtc(mural, h);
    return std::snprintf(ligne, taille, ",\"%s\":\"%s\",\"%s\":%lld", heure, h, instant, static_cast<long long>(monotone));
}

const char* texteCause(int32_t c) {
    switch (static_cast<Cause>(c)) {
    case Cause::vide: return "VIDE";
    case Cause::fixe: return "FIXE";
    default: return "fin";
    }
}

}  // namespace

// Les fiches en file, le fil qui les met en lignes, et le fichier. `aDire`, `total` et
// `traitees` ne sont touchés que par le fil de l'écrivain (et par `fermer` une fois ce fil
// joint) ; `session` est écrite avant le premier dépôt.
struct JournalDiffusion::Ecriture {
    explicit Ecriture(std::unique_ptr<FichierAjout> f)
        : fichier(std::move(f)),
          // 4096 fiches : plus d'une minute d'images en 60 i/s, tenues si le disque se fige.
          ecrivain(Reglages{4096, 0, 8192, 0}, [this](Fiche& f) { ecrire(f); },
                   [this](const Pertes& p) { compterPertes(p.jetables + p.limitees + p.gardees); }) {}

    void compterPertes(uint64_t n) {
        aDire += n;
        total += n;
    }

    void ecrire(const Fiche& f) {
        ecrireFiche(f);
        ++traitees;
    }

    // La ligne de la fiche, précédée s'il le faut du compte des pertes, d'un seul ajout : les
    // deux passent ensemble ou la fiche est comptée perdue (le compte sera redit).
    void ecrireFiche(const Fiche& f) {
        char heure[64];
        char ligne[FichierAjout::ligneMax];
        size_t k = 0;
        if (aDire > 0) {
            heureUtc(ns(system_clock::now()), heure);
            k = static_cast<size_t>(std::snprintf(ligne, sizeof ligne, "{\"ev\":\"lignesPerdues\",\"nombre\":%llu,\"heure\":\"%s\",\"instant\":%lld}\n",
                                                  static_cast<unsigned long long>(aDire), heure, static_cast<long long>(ns(steady_clock::now()))));
        }
        const size_t n = formaterFiche(f, ligne + k, sizeof ligne - k);
        if (n == 0 || !fichier->ajouter(ligne, k + n)) {
            compterPertes(1);
            return;
        }
        aDire = 0;
    }

    // La ligne d'une fiche dans `ligne` (au plus `taille` octets) ; sa longueur, 0 si elle n'y
    // tient pas.
    size_t formaterFiche(const Fiche& f, char* ligne, size_t taille) {
        char heure[64];
        heureUtc(f.mural, heure);
        const auto seance = static_cast<long long>(f.seance), n = static_cast<long long>(f.n),
                   temps = static_cast<long long>(f.temps), instant = static_cast<long long>(f.monotone);
        int k = 0;
        switch (f.genre) {
        case Fiche::Genre::session:
            if (session.size() >= taille) return 0;
            std::memcpy(ligne, session.data(), session.size());
            return session.size();
        case Fiche::Genre::lecture: {
            char visee[72] = "null", instantVise[24] = "null";
            if (f.drapeau) {
                char h[64];
                heureUtc(f.c, h);
                std::snprintf(visee, sizeof visee, "\"%s\"", h);
                std::snprintf(instantVise, sizeof instantVise, "%lld", static_cast<long long>(f.b));
            }
            k = std::snprintf(ligne, taille,
                              "{\"ev\":\"lecture\",\"seance\":%lld,\"premiere\":%lld,\"depart\":%lld,\"echelle\":%lld,"
                              "\"heureVisee\":%s,\"instantVise\":%s,\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, n, temps, static_cast<long long>(f.a), visee, instantVise, heure, instant);
            break;
        }
        case Fiche::Genre::arret:
            k = std::snprintf(ligne, taille,
                              "{\"ev\":\"arret\",\"seance\":%lld,\"cause\":\"%s\",\"lecture\":%s,\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, texteCause(f.resultat), f.drapeau ? "true" : "false", heure, instant);
            break;
        case Fiche::Genre::image:
        case Fiche::Genre::etiquette:
            return formaterEtiquetee(f, ligne, taille, heure);
        case Fiche::Genre::refus:
            k = std::snprintf(ligne, taille,
                              "{\"ev\":\"refus\",\"seance\":%lld,\"n\":%lld,\"temps\":%lld,\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, n, temps, heure, instant);
            break;
        case Fiche::Genre::fixe:
            k = std::snprintf(ligne, taille, "{\"ev\":\"fixe\",\"montree\":%s,\"heure\":\"%s\",\"instant\":%lld}\n",
                              f.resultat == S_OK ? "true" : "false", heure, instant);
            break;
        case Fiche::Genre::son:
            k = std::snprintf(ligne, taille,
                              "{\"ev\":\"son\",\"seance\":%lld,\"n\":%lld,\"temps\":%lld,\"offertes\":%lld,\"prises\":%lld,"
                              "\"heure\":\"%s\",\"instant\":%lld}\n",
                              seance, n, temps, static_cast<long long>(f.a), static_cast<long long>(f.b), heure, instant);
            break;
        case Fiche::Genre::fin:
            // Le total compte cette ligne elle-même si elle ne passe pas.
            k = std::snprintf(ligne, taille, "{\"ev\":\"fin\",\"lignesPerdues\":%llu,\"heure\":\"%s\",\"instant\":%lld}\n",
                              static_cast<unsigned long long>(total), heure, instant);
            break;
        }
        return k > 0 && static_cast<size_t>(k) < taille ? static_cast<size_t>(k) : 0;
    }

    // Les lignes qui portent une étiquette : `image` (celle en vigueur, l'instant d'antenne et
    // celui où l'image a été confiée) et `etiquette` (un changement). Sa longueur, 0 si elle
    // ne tient pas dans `taille`.
    size_t formaterEtiquetee(const Fiche& f, char* ligne, size_t taille, const char* heure) {
        const auto seance = static_cast<long long>(f.seance), n = static_cast<long long>(f.n);
        int k = f.genre == Fiche::Genre::image
                    ? std::snprintf(ligne, taille, "{\"ev\":\"image\",\"seance\":%lld,\"n\":%lld,\"temps\":%lld,\"resultat\":\"%s\","
                                    "\"etiquette\":", seance, n, static_cast<long long>(f.temps), texteResultat(f.resultat))
                    : std::snprintf(ligne, taille, "{\"ev\":\"etiquette\",\"seance\":%lld,\"n\":%lld,\"etiquette\":", seance, n);
        if (k <= 0 || static_cast<size_t>(k) >= taille) return 0;
        size_t fait = static_cast<size_t>(k);
        const size_t e = etiquetteJson(f.etiquette, ligne + fait, taille - fait);
        if (e == 0) return 0;
        fait += e;
        if (f.genre == Fiche::Genre::image) {
            k = heureEtInstant(ligne + fait, taille - fait, "heureAntenne", "instantAntenne", f.drapeau, f.b, f.a);
            if (k <= 0 || static_cast<size_t>(k) >= taille - fait) return 0;
            fait += static_cast<size_t>(k);
            k = std::snprintf(ligne + fait, taille - fait, ",\"instantConfiee\":%lld", static_cast<long long>(f.c));
            if (k <= 0 || static_cast<size_t>(k) >= taille - fait) return 0;
            fait += static_cast<size_t>(k);
        }
        k = std::snprintf(ligne + fait, taille - fait, ",\"heure\":\"%s\",\"instant\":%lld}\n", heure,
                          static_cast<long long>(f.monotone));
        if (k <= 0 || static_cast<size_t>(k) >= taille - fait) return 0;
        return fait + static_cast<size_t>(k);
    }

    std::unique_ptr<FichierAjout> fichier;  // avant l'écrivain : son fil s'en sert jusqu'au bout
    std::string session;
    uint64_t aDire = 0, total = 0;
    uint64_t traitees = 0;  // fiches passées à `ecrire`, écrites ou comptées perdues
    std::atomic<uint64_t> acceptees{0};  // fiches acceptées par la file
    Ecrivain<Fiche> ecrivain;  // dernier : son fil part quand tout le reste est prêt
};

std::unique_ptr<JournalDiffusion> JournalDiffusion::ouvrir(const std::string& chemin, std::string& raison) {
    auto fichier = FichierAjout::ouvrir(chemin, seconds(5), raison);
    if (!fichier) {
        if (!chemin.empty()) raison += " (" + chemin + ")";
        return nullptr;
    }
    // Une taille de fichier limitée (ulimit -f) tuerait le processus au premier dépassement :
    // le fichier ne la dépasse pas, mais un autre qui y ajoute peut l'y pousser entre deux lignes.
    std::signal(SIGXFSZ, SIG_IGN);
    return std::unique_ptr<JournalDiffusion>(new JournalDiffusion(std::move(fichier)));
}

JournalDiffusion::JournalDiffusion(std::unique_ptr<FichierAjout> fichier)
    : ecriture_(std::make_unique<Ecriture>(std::move(fichier))) {}
JournalDiffusion::~JournalDiffusion() = default;

void JournalDiffusion::commencer(const Contexte& c, const std::string& nomCarte) {
    const ReglagesLecture& r = c.reglages;
    duree_ = r.duree;
    echelle_ = r.echelle > 0 ? r.echelle : 1;
    index_.clear();
    for (size_t i = 0; i < c.vues.reserve.size(); ++i) index_.emplace_back(c.vues.reserve[i], i);
    std::sort(index_.begin(), index_.end());
    places_ = std::make_unique<Place[]>(c.vues.reserve.size());

    char heure[64];
    heureUtc(ns(system_clock::now()), heure);
    const char* entree = r.entreeMemoire ? "memoire" : r.entreeTcp ? "tcp" : "standard";
    ecriture_->session = formater(
        800,
        "{\"ev\":\"session\",\"format\":%d,\"version\":\"%s\",\"carte\":%d,\"nom\":%s,\"mode\":%s,\"pixel\":%s,\"largeur\":%lld,"
        "\"hauteur\":%lld,\"duree\":%lld,\"echelle\":%lld,\"voies\":%d,\"avance\":%d,\"entree\":\"%s\",\"heure\":\"%s\","
        "\"instant\":%lld}\n",
        formatJournal, VORMEL_VERSION, r.carte, json(nomCarte).c_str(), json(quatre(r.mode)).c_str(), json(quatre(r.format.pixel)).c_str(),
        static_cast<long long>(r.format.largeur), static_cast<long long>(r.format.hauteur), static_cast<long long>(r.duree),
        static_cast<long long>(r.echelle), r.voies, r.avance, entree, heure,
        static_cast<long long>(ns(steady_clock::now())));
    Fiche f;
    f.genre = Fiche::Genre::session;
    deposer(std::move(f), true);
}

void JournalDiffusion::deposer(Fiche&& f, bool gardee) {
    if (ecriture_->ecrivain.deposer(std::move(f), gardee ? Sorte::gardee : Sorte::jetable))
        ecriture_->acceptees.fetch_add(1, std::memory_order_relaxed);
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
    // L'étiquette en vigueur pour l'image n : le dernier changement d'au plus n. Ceux d'avant
    // ne serviront plus ; lui vaut désormais pour toute image antérieure (une image en retard
    // sur la séance garde la matière en cours).
    {
        std::lock_guard<std::mutex> garde(verrouEtiquettes_);
        size_t k = 0;
        while (k < nombreChangements_ && changements_[k].depuis <= n) ++k;
        if (k == 0) {
            p.etiquette.present = false;
        } else {
            p.etiquette = changements_[k - 1].texte;
            if (k > 1) {
                std::move(changements_ + k - 1, changements_ + nombreChangements_, changements_);
                nombreChangements_ -= k - 1;
            }
            changements_[0].depuis = INT64_MIN;
        }
    }
    p.confiee.store(ns(steady_clock::now()), std::memory_order_relaxed);
}

bool JournalDiffusion::etiquette(int64_t seance, int64_t n, std::string_view texte) {
    Fiche f = maintenant(Fiche::Genre::etiquette);
    f.seance = seance;
    f.n = n;
    f.etiquette.present = !texte.empty();
    f.etiquette.longueur = static_cast<uint16_t>(std::min(texte.size(), TexteEtiquette::max));
    std::memcpy(f.etiquette.octets, texte.data(), f.etiquette.longueur);
    {
        std::lock_guard<std::mutex> garde(verrouEtiquettes_);
        size_t k = 0;
        while (k < nombreChangements_ && changements_[k].depuis < n) ++k;
        if (k == nombreChangements_ || changements_[k].depuis != n) {
            if (nombreChangements_ == etiquettesMax) return false;
            std::move_backward(changements_ + k, changements_ + nombreChangements_, changements_ + nombreChangements_ + 1);
            ++nombreChangements_;
        }
        changements_[k].depuis = n;
        changements_[k].texte = f.etiquette;
    }
    deposer(std::move(f), true);
    return true;
}

// L'instant où une image montrée est passée à l'antenne, déduit du départ de sa séance : la
// carte a pris le temps du flux `depart` à l'instant du départ, et une image à l'heure passe à
// son temps. Une image en retard passe au premier créneau de la carte après qu'elle lui a été
// confiée (et pas avant son heure). Faux : perdue, vidée, ou d'une séance dont on n'a pas le
// départ.
bool JournalDiffusion::instantAntenne(const Place& p, BMDOutputFrameCompletionResult resultat, int64_t& monotone,
                                      int64_t& mural) {
    if (resultat != bmdOutputFrameCompleted && resultat != bmdOutputFrameDisplayedLate) return false;
    Depart d;
    {
        std::lock_guard<std::mutex> garde(verrouDepart_);
        d = depart_;
    }
    if (d.seance != p.seance.load(std::memory_order_relaxed) || d.echelle <= 0) return false;
    using i128 = __int128;
    const i128 milliard = 1000000000;
    // (temps / echelle − depart / echelleDepart) secondes, en nanosecondes.
    const i128 du = (static_cast<i128>(p.temps.load(std::memory_order_relaxed)) * d.echelle -
                     static_cast<i128>(d.temps) * echelle_) * milliard / (static_cast<i128>(echelle_) * d.echelle);
    i128 antenne = d.monotone + du;
    if (resultat == bmdOutputFrameDisplayedLate && duree_ > 0) {
        // Créneaux de duree / echelle secondes depuis le départ : le premier qui suit la remise.
        const i128 ecoule = static_cast<i128>(p.confiee.load(std::memory_order_relaxed)) - d.monotone;
        const i128 periode = static_cast<i128>(duree_) * milliard;  // × echelle_ ns par créneau
        const i128 k = ecoule <= 0 ? 0 : (ecoule * echelle_ + periode - 1) / periode;
        antenne = std::max(antenne, d.monotone + k * periode / echelle_);
    }
    if (antenne > INT64_MAX || antenne < INT64_MIN) return false;
    monotone = static_cast<int64_t>(antenne);
    mural = d.mural + (monotone - d.monotone);
    return true;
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
        f.c = p.confiee.load(std::memory_order_relaxed);
        f.etiquette = p.etiquette;
        f.drapeau = instantAntenne(p, resultat, f.a, f.b);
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
    {
        std::lock_guard<std::mutex> garde(verrouDepart_);
        depart_ = Depart{seance, f.monotone, f.mural, depart, echelle};
    }
    deposer(std::move(f), true);
}

void JournalDiffusion::arret(int64_t seance, Cause cause, bool enMarche) {
    {
        std::lock_guard<std::mutex> garde(verrouEtiquettes_);
        nombreChangements_ = 0;  // la séance finie, sa matière aussi
    }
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
    Ecriture& e = *ecriture_;
    deposer(maintenant(Fiche::Genre::fin), true);
    // Un disque figé (système de fichiers qui ne répond plus) : l'ajout en cours est abandonné,
    // son fil détaché, et la file jetée ; tout ce qui n'est pas écrit est compté.
    if (!e.ecrivain.attendreVide(steady_clock::now() + seconds(5))) e.fichier->abandonner();
    e.ecrivain.finir(steady_clock::now());
    const Pertes tues = e.ecrivain.pertes();  // jetées par la file depuis son dernier bilan
    return e.total + tues.jetables + tues.limitees + tues.gardees +
           (e.acceptees.load(std::memory_order_relaxed) - e.traitees);
}
