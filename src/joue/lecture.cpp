// La ligne de temps et les opérations d'une séance de lecture : remettre une image, lancer,
// arrêter. La tenue de compte de la réserve est celle de circulation.cpp ; ici, les appels à
// la carte, faits sans aucun verrou de la réserve tenu.
//
// Une image de numéro n passe à l'antenne à n × duree pendant duree, en unités d'echelle. Une
// séance : PART (demande) → images planifiées → avance atteinte → lancerLecture démarre la
// carte → … → VIDE, FIXE ou la fin de l'entrée → nouvelleSeance (reception.cpp, entrée TCP)
// → arreterLecture.
#include "joue/circulation.hpp"
#include "joue/couleur.hpp"
#include "joue/diffusion.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "revision.hpp"
#include "sortie.hpp"

#include <cmath>

using namespace std::chrono;

bool tempsImage(const Contexte& c, int64_t n, int64_t* temps) { return !__builtin_mul_overflow(n, c.reglages.duree, temps); }

bool planifier(Contexte& c, IDeckLinkMutableVideoFrame_v14_2_1* image, int64_t n) {
    int64_t temps = 0;
    if (!tempsImage(c, n, &temps)) {
        rendreLibre(image, false);
        return false;
    }
    int64_t fin = 0;
    if (__builtin_add_overflow(temps, c.reglages.duree, &fin)) fin = INT64_MAX;
    avantRemise(image, fin);
    if (c.journal) c.journal->planifiee(image, c.seance.load(), n);
    // Sans aucun verrou : le pilote peut rendre une image pendant l'appel.
    IDeckLinkVideoFrame_v14_2_1* remise = annoncer(c, image);
    if (c.vues.sortie->ScheduleVideoFrame(remise, temps, c.reglages.duree, c.reglages.echelle) == S_OK) {
        E.envoyees.fetch_add(1);
        remiseAcceptee(image);
        return true;
    }
    if (c.journal) c.journal->refusee(c.seance.load(), n, temps);
    remiseRefusee(image);
    return false;
}

void demanderDepart(Contexte& c, int64_t premiere, int64_t delai) {
    {
        std::lock_guard<std::mutex> garde(c.depart.verrouLecture);
        c.depart.echeanceFixee = delai >= 0;
        if (c.depart.echeanceFixee) {
            // Un délai qui ne se compte pas en nanosecondes sur 64 bits : l'échéance est au
            // bout de l'horloge.
            const auto maintenant = steady_clock::now();
            int64_t nanos = 0, fin = 0;
            if (__builtin_mul_overflow(delai, int64_t(1000), &nanos) ||
                __builtin_add_overflow(maintenant.time_since_epoch().count(), nanos, &fin))
                c.depart.echeance = steady_clock::time_point::max();
            else
                c.depart.echeance = steady_clock::time_point(steady_clock::duration(fin));
        }
        c.depart.departDemande = true;
        c.depart.premiereImage = premiere;
    }
}

// Le temps du flux de la carte, en unités d'echelle. Une horloge illisible se déduit du
// dernier départ : d'où il est parti, et depuis combien de temps.
long double tempsDuFlux(Contexte& c) {
    BMDTimeValue temps = 0;
    double vitesse = 0;
    if (c.vues.sortie->GetScheduledStreamTime(c.reglages.echelle, &temps, &vitesse) == S_OK)
        return static_cast<long double>(temps);
    std::lock_guard<std::mutex> garde(c.depart.verrouLecture);
    const long double ecoule = duration<long double>(steady_clock::now() - c.depart.departInstant).count();
    return static_cast<long double>(c.depart.departTemps) + ecoule * static_cast<long double>(c.reglages.echelle);
}

void lancerLecture(Contexte& c) {
    std::lock_guard<std::mutex> garde(c.depart.verrouLecture);
    if (!c.depart.departDemande || E.lectureLancee.load()) return;
    if (!avanceAtteinte(c)) return;

    // Un numéro de première image hors de la ligne de temps : départ au bout de celle-ci.
    int64_t depart = 0;
    if (__builtin_mul_overflow(c.depart.premiereImage, c.reglages.duree, &depart))
        depart = ((c.depart.premiereImage < 0) != (c.reglages.duree < 0)) ? INT64_MIN : INT64_MAX;

    if (c.depart.echeanceFixee) {
        // La carte démarre K images avant la première, pour que celle-ci passe à l'échéance.
        const int64_t d = duration_cast<nanoseconds>(c.depart.echeance - steady_clock::now()).count();
        if (d >= 1000) {
            const int64_t u = d / 1000;
            const double k = (static_cast<double>(c.reglages.echelle) * (static_cast<double>(u) * 0.000001)) /
                             static_cast<double>(c.reglages.duree);
            // Une échéance si lointaine qu'elle ne se compte plus en images sur 64 bits ne corrige
            // rien : mieux vaut partir tout de suite que sur un calcul débordé.
            int64_t correction = 0, corrige = 0;
            if (std::isfinite(k) && std::fabs(k) < 9.0e18) {
                const long long nombre = std::llround(k);
                if (!__builtin_mul_overflow(static_cast<int64_t>(nombre), c.reglages.duree, &correction) &&
                    !__builtin_sub_overflow(depart, correction, &corrige))
                    depart = corrige;
            }
        }
    }
    const auto appel = steady_clock::now();
    const auto heureAppel = system_clock::now();
    // `lecture` dit que la séance est lancée de notre côté ; une carte qui refuse de partir se
    // dit avant (une fois par séance : un seul départ est demandé par séance).
    const bool refuse = c.vues.sortie->StartScheduledPlayback(depart, c.reglages.echelle, 1.0) != S_OK;
    if (refuse) erreur("départ de la lecture refusé par la carte");
    c.depart.departInstant = steady_clock::now();
    c.depart.departTemps = depart;
    if (c.journal)
        c.journal->lecture(c.seance.load(), c.depart.premiereImage, depart, c.reglages.echelle, c.depart.echeanceFixee,
                           c.depart.echeance, appel, heureAppel);
    noterDepart(refuse);
    // Sous verrouLecture (rien ne passe entre le départ et sa ligne) : une place réservée, pour
    // qu'un parent lent ne retienne pas ici le récepteur TCP ou la boucle de commande.
    direSansAttendre(formater(120, "{\"ev\":\"lecture\",\"seance\":%lld}", static_cast<long long>(c.seance.load())));
}

void arreterLecture(Contexte& c) {
    BooleenPilote enMarche = false;
    c.vues.sortie->IsScheduledPlaybackRunning(&enMarche);
    if (enMarche) {
        c.vues.sortie->StopScheduledPlayback(0, nullptr, 0);
    } else if (rendAvantDepart() && imagesEnVol() > 0) {
        // Des images attendent une lecture jamais lancée : un départ suivi aussitôt d'un arrêt
        // les fait rendre par le pilote, vidées, et elles reviennent libres. (Sinon, elles
        // restent à la carte jusqu'à ce que la sortie soit coupée.)
        if (c.vues.sortie->StartScheduledPlayback(0, c.reglages.echelle, 1.0) == S_OK)
            c.vues.sortie->StopScheduledPlayback(0, nullptr, 0);
    }
    if (c.reglages.voies != 0) c.vues.sortie->FlushBufferedAudioSamples();
    terminerArret(c);
}
