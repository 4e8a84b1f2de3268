// La ligne de temps et les opérations d'une séance de lecture : lancer, arrêter, et remettre
// le récepteur TCP à zéro.
//
// Une image de numéro n passe à l'antenne à n × duree pendant duree, en unités d'echelle. Une
// séance : PART (demande) → images planifiées → avance atteinte → lancerLecture démarre la
// carte → … → VIDE, FIXE ou la fin de l'entrée → nouvelleSeance (entrée TCP) → arreterLecture.
#include "joue/couleur.hpp"
#include "joue/diffusion.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "revision.hpp"
#include "sortie.hpp"

#include <cmath>
#include <sys/socket.h>

using namespace std::chrono;

bool tempsImage(const Contexte& c, int64_t n, int64_t* temps) { return !__builtin_mul_overflow(n, c.duree, temps); }

bool planifier(Contexte& c, IDeckLinkMutableVideoFrame_v14_2_1* image, int64_t n) {
    int64_t temps = 0;
    if (!tempsImage(c, n, &temps)) {
        {
            std::lock_guard<std::mutex> garde(E.verrou);
            E.libres.push_back(image);
        }
        E.reveil.notify_all();
        return false;
    }
    int64_t fin = 0;
    if (__builtin_add_overflow(temps, c.duree, &fin)) fin = INT64_MAX;
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        E.enVol += 1;
        auto& r = E.remises[image];
        r = Etat::Remise{};
        r.aLaCarte = true;
        r.fin = fin;
    }
    if (c.journal) c.journal->planifiee(image, c.seance.load(), n);
    // Hors de E.verrou : le pilote peut rendre une image pendant l'appel.
    IDeckLinkVideoFrame_v14_2_1* remise = annoncer(c, image);
    if (c.sortie->ScheduleVideoFrame(remise, temps, c.duree, c.echelle) == S_OK) {
        E.envoyees.fetch_add(1);
        std::lock_guard<std::mutex> garde(E.verrou);
        // Déjà revenue (ou reprise, ou laissée par un arrêt venu entre-temps) : rien à compter.
        auto& r = E.remises[image];
        if (r.aLaCarte && !r.acceptee && !r.ancienne) {
            r.acceptee = true;
            E.propres.fetch_add(1);
        }
        return true;
    }
    if (c.journal) c.journal->refusee(c.seance.load(), n, temps);
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        E.enVol -= 1;
        E.remises[image] = Etat::Remise{};
        E.libres.push_back(image);  // l'image de la carte, jamais son enveloppe
    }
    E.reveil.notify_all();
    return false;
}

bool avanceAtteinte(Contexte& c) {
    uint32_t tampon = 0;
    c.sortie->GetBufferedVideoFrameCount(&tampon);
    if (static_cast<int32_t>(tampon) < c.avance) return false;
    // Depuis la révision 3, l'avance se compte en images de la séance : celles qu'un arrêt a
    // laissées à la carte (et que la carte compte peut-être encore) reviendront d'elles-mêmes,
    // vidées, et n'y entrent pas. Avant, l'arrêt laisse à la carte les images remises sans
    // départ, et seul un départ les rend : les exclure, quand elles tiennent la réserve,
    // empêcherait la séance suivante de jamais partir. La carte les compte donc, et les perd
    // au départ, leur heure passée.
    return revision < 3 || E.propres.load() >= c.avance;
}

bool seanceSansRetour(Contexte& c) {
    if (!E.lectureLancee.load()) return false;
    if (E.departRefuse.load()) return true;
    // Une carte qui ne dit pas si elle tourne est crue en marche : on l'attend, bornée par
    // son horloge.
    BooleenPilote enMarche = false;
    return c.sortie->IsScheduledPlaybackRunning(&enMarche) == S_OK && !enMarche;
}

void lancerLecture(Contexte& c) {
    std::lock_guard<std::mutex> garde(c.verrouLecture);
    if (!c.departDemande || E.lectureLancee.load()) return;
    if (!avanceAtteinte(c)) return;

    // Un numéro de première image hors de la ligne de temps : départ au bout de celle-ci.
    int64_t depart = 0;
    if (__builtin_mul_overflow(c.premiereImage, c.duree, &depart))
        depart = ((c.premiereImage < 0) != (c.duree < 0)) ? INT64_MIN : INT64_MAX;

    if (c.echeanceFixee) {
        // La carte démarre K images avant la première, pour que celle-ci passe à l'échéance.
        const int64_t d = duration_cast<nanoseconds>(c.echeance - steady_clock::now()).count();
        if (d >= 1000) {
            const int64_t u = d / 1000;
            const double k = (static_cast<double>(c.echelle) * (static_cast<double>(u) * 0.000001)) /
                             static_cast<double>(c.duree);
            // Une échéance si lointaine qu'elle ne se compte plus en images sur 64 bits ne corrige
            // rien : mieux vaut partir tout de suite que sur un calcul débordé.
            int64_t correction = 0, corrige = 0;
            if (std::isfinite(k) && std::fabs(k) < 9.0e18) {
                const long long nombre = std::llround(k);
                if (!__builtin_mul_overflow(static_cast<int64_t>(nombre), c.duree, &correction) &&
                    !__builtin_sub_overflow(depart, correction, &corrige))
                    depart = corrige;
            }
        }
    }
    const auto appel = steady_clock::now();
    const auto heureAppel = system_clock::now();
    // `lecture` dit que la séance est lancée de notre côté ; une carte qui refuse de partir se
    // dit avant (une fois par séance : un seul départ est demandé par séance).
    const bool refuse = c.sortie->StartScheduledPlayback(depart, c.echelle, 1.0) != S_OK;
    if (refuse) erreur("départ de la lecture refusé par la carte");
    E.departRefuse.store(refuse);
    c.departInstant = steady_clock::now();
    c.departTemps = depart;
    if (c.journal)
        c.journal->lecture(c.seance.load(), c.premiereImage, depart, c.echelle, c.echeanceFixee, c.echeance, appel, heureAppel);
    E.lectureLancee.store(true);
    // Sous verrouLecture (rien ne passe entre le départ et sa ligne) : une place réservée, pour
    // qu'un parent lent ne retienne pas ici le récepteur TCP ou la boucle de commande.
    direSansAttendre(formater(120, "{\"ev\":\"lecture\",\"seance\":%lld}", static_cast<long long>(c.seance.load())));
}

void arreterLecture(Contexte& c) {
    BooleenPilote enMarche = false;
    c.sortie->IsScheduledPlaybackRunning(&enMarche);
    int32_t enVol = 0;
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        enVol = E.enVol;
    }
    if (enMarche) {
        c.sortie->StopScheduledPlayback(0, nullptr, 0);
    } else if (enVol > 0 && revision >= 3) {
        // Des images attendent une lecture jamais lancée : un départ suivi aussitôt d'un arrêt
        // les fait rendre par le pilote, vidées, et elles reviennent dans E.libres. (Avant la
        // révision 3, elles restent à la carte jusqu'à ce que la sortie soit coupée.)
        if (c.sortie->StartScheduledPlayback(0, c.echelle, 1.0) == S_OK) c.sortie->StopScheduledPlayback(0, nullptr, 0);
    }
    if (c.voies != 0) c.sortie->FlushBufferedAudioSamples();

    std::unique_lock<std::mutex> garde(E.verrou);
    // Une seule échéance pour toute l'attente : une carte qui ne rend plus rien ne retient pas
    // plus de 2 secondes.
    const auto limite = steady_clock::now() + seconds(2);
    while (E.enVol != 0) {
        if (E.reveil.wait_until(garde, limite) == std::cv_status::timeout && E.enVol != 0) break;
    }
    E.lectureLancee.store(false);
    E.departRefuse.store(false);
    {
        std::lock_guard<std::mutex> garde2(c.verrouLecture);
        c.departDemande = false;
    }
    // Ce que la carte n'a pas rendu à temps reviendra plus tard, mais n'est plus de la séance.
    int32_t restees = 0;
    for (auto& [image, r] : E.remises) {
        if (!r.aLaCarte) continue;
        r.ancienne = true;
        ++restees;
    }
    E.anciennes.store(restees);
    E.propres.store(0);
}

void nouvelleSeance(Contexte& c) {
    std::lock_guard<std::mutex> garde(c.verrouTcp);
    c.generationTcp += 1;
    c.departTcp = false;
    c.consignes.clear();
    if (c.connexion != -1) shutdown(c.connexion, SHUT_RDWR);
    c.reveilTcp.notify_all();
}
