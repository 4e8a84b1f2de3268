// Placer une image (IMG, CASE, TCP), une route pour toutes les entrées : voir placement.hpp.
#include "joue/placement.hpp"

#include "joue/circulation.hpp"
#include "joue/etat.hpp"
#include "plateforme.hpp"
#include "sortie.hpp"

#include <algorithm>
#include <poll.h>
#include <string>

using namespace std::chrono;

namespace {

// Combien de temps IMG attend une image libre au-delà de l'instant où la carte doit en rendre
// une, et par tranches de combien il regarde si l'entrée a été raccrochée.
constexpr auto attenteImageMax = seconds(2);
constexpr auto trancheAttente = milliseconds(200);
// Une attente plus longue que ceci (une trentaine d'années) est comptée pour ceci : l'échéance
// reste représentable sur l'horloge.
constexpr long double secondesAttenteMax = 1e9L;

// Les octets d'une image de la carte ; nul si elle n'en donne pas.
unsigned char* octetsDe(ImageCarte* image) {
    void* octets = nullptr;
    if (image->GetBytes(&octets) != S_OK) return nullptr;
    return static_cast<unsigned char*>(octets);
}

}  // namespace

// Combien de temps la carte en marche peut encore mettre avant de rendre une image : jusqu'à
// la fin du créneau de la plus proche des images de la séance qu'elle tient, sur son
// horloge. Une image laissée par un arrêt est déjà due (l'arrêt l'a vidée) ; une carte
// arrêtée ne rend rien de la séance. Rien de dû : zéro.
steady_clock::duration Placement::attenteDuRetour() const {
    bool ancienne = false;
    const int64_t prochaine = prochaineFinALaCarte(&ancienne);
    if (ancienne || prochaine == INT64_MAX || !E.lectureLancee.load()) return steady_clock::duration::zero();
    const long double temps = tempsDuFlux(c_);
    if (!(temps < static_cast<long double>(prochaine))) return steady_clock::duration::zero();
    const long double reste = (static_cast<long double>(prochaine) - temps) / static_cast<long double>(c_.reglages.echelle);
    const long double secondes = std::min(reste, secondesAttenteMax);
    return duration_cast<steady_clock::duration>(duration<long double>(secondes));
}

    // Le parent a-t-il fermé son bout de l'entrée ? Tout ce qu'il enverra est alors dans le
    // tuyau, et la fin de l'entrée qui suit démontera la séance, vidant la carte : attendre
    // qu'une image revienne ne servirait plus à rien.
    bool Placement::raccrochee() const {
        pollfd attente{c_.reglages.entree, POLLIN, 0};
        short fin = POLLHUP | POLLERR;
#ifdef POLLRDHUP
        attente.events |= POLLRDHUP;
        fin |= POLLRDHUP;
#endif
        return ::poll(&attente, 1, 0) > 0 && (attente.revents & fin) != 0;
    }

// Prend une image libre. Sans image libre ni lecture en marche, une PART venue après des
// images qui ont rempli la réserve peut la lancer ici : sinon rien ne reviendrait jamais.
// On n'attend que si des images peuvent revenir (la lecture est lancée et la carte est
// partie, ou un arrêt en a laissé à la carte), que la carte a rendu quelque chose depuis la dernière
// attente vaine, et que le parent n'a pas raccroché l'entrée. L'attente dure jusqu'à
// l'instant où la carte doit rendre une image, si loin soit-il (départ différé), plus
// attenteImageMax : une carte qui tient des images à venir les rend, une carte figée ne
// retient la boucle que jusque-là. Une carte qui a refusé de partir ne rend rien : son
// horloge arrêtée ne dit rien de l'heure des images, et l'image est refusée sans attendre
// que les images de la séance arrivent à leur heure. L'attente cesse aussi à la fin
// demandée, au démontage et quand le parent raccroche l'entrée.
// Sans image libre, nul ; `finie_` dit alors si la boucle doit s'arrêter.
ImageCarte* Placement::prendreImage() {
    const bool libre = uneImageLibre();
    if (!libre && !E.lectureLancee.load()) lancerLecture(c_);
    // Sans aucun verrou : demandé à la carte.
    const bool sansRetour = !libre && seanceSansRetour(c_);
    const auto limite = steady_clock::now() + attenteImageMax +
                        (libre || sansRetour ? steady_clock::duration::zero() : attenteDuRetour());
    struct Attente final : AttenteLibre {
        Placement& b;
        bool sansRetour;
        Attente(Placement& b, bool sansRetour) : b(b), sansRetour(sansRetour) {}
        bool finie() const override { return b.c_.fin.arret.load() || b.c_.fin.finDemandee.load(); }
        bool peutRevenir() const override { return imagesPeuventRevenir(sansRetour); }
        bool cesser() override { return b.raccroche_ = b.raccrochee(); }
    } attente(*this, sansRetour);
    const bool peutAttendre = attente.peutRevenir() && !raccroche_ &&
                              !(carteMuette_ && renduesParLaCarte() == renduesAuSilence_);
    const Prise prise = attendreLibre(attente, peutAttendre, limite, trancheAttente);
    if (prise.finie) {
        finie_ = true;
        return nullptr;
    }
    if (!prise.image) {
        if (peutAttendre && !raccroche_) {
            carteMuette_ = true;
            renduesAuSilence_ = renduesParLaCarte();
        }
        return nullptr;
    }
    carteMuette_ = false;
    return prise.image;
}

Placement::Place Placement::placerAvec(int64_t valeur, Remplissage& r) {
    int64_t temps = 0;
    if (!tempsImage(c_, valeur, &temps)) {
        r.jeter();
        erreur("image refusée : numéro d'image hors de la ligne de temps");
        return Place::refusee;
    }
    IDeckLinkMutableVideoFrame_v14_2_1* image = prendreImage();
    if (!image) {
        if (finie_) return Place::finEntree;  // la fin demandée pendant l'attente
        // Ni image libre ni espoir d'en voir revenir une à temps : l'image est refusée, le
        // flux reste en phase, rien d'autre n'est perdu.
        r.jeter();
        erreur("image refusée : aucune image libre");
        return Place::refusee;
    }
    void* octets = nullptr;
    image->GetBytes(&octets);
    if (!octets || !r.remplir(octets)) {
        rendreLibre(image, false);
        if (octets) return Place::finEntree;  // l'entrée a fini au milieu de l'image
        r.jeter();
        erreur("image refusée par la carte");
        return Place::refusee;
    }
    if (!planifier(c_, image, valeur)) {
        erreur("image refusée par la carte");
        return Place::refusee;
    }
    lancerLecture(c_);
    return Place::placee;
}


// Avant d'attendre, lancerLecture : si toute la réserve est déjà à la carte (des images TCP
// arrivées avant PART, par exemple), seul le départ de la lecture en rendra une, et aucune
// planification ne viendra l'appeler pendant l'attente. Sans aucun verrou : il parle à la carte.
ImageCarte* Placement::prendreTcp() {
    if (!uneImageLibre()) lancerLecture(c_);
    struct Attente final : AttenteLibre {
        const Contexte& c;
        explicit Attente(const Contexte& c) : c(c) {}
        bool finie() const override { return c.fin.arret.load(); }
    } attente(c_);
    // Une tranche ne borne rien : elle garde l'échéance représentable sur l'horloge.
    return attendreLibre(attente, true, steady_clock::time_point::max(), hours(1)).image;
}

Placement::Place Placement::placerTcpAvec(ImageCarte* recue, RemplissageTcp& r) {
    ImageCarte* image = recue;
    if (image && c_.fin.arret.load()) {
        rendreLibre(image, true);  // reçue dans la carte, elle n'a servi à rien : en tête
        return Place::finEntree;
    }
    if (!image) {
        image = prendreTcp();
        if (!image) return Place::finEntree;  // arret
        if (unsigned char* octets = octetsDe(image)) r.remplir(octets);
    }
    int64_t n = 0;
    if (!r.numeroter(&n)) {
        rendreLibre(image, false);  // remplie, mais la séance a changé
        return Place::finEntree;
    }
    Place place = Place::placee;
    if (!planifier(c_, image, n)) {
        int64_t temps = 0;
        if (tempsImage(c_, n, &temps))
            refusCarte_.dire("image TCP refusée par la carte (numéro " + std::to_string(n) + ")");
        else
            refusTemps_.dire("image TCP refusée : numéro d'image hors de la ligne de temps");
        place = Place::refusee;
    }
    // Après chaque essai TCP, remis ou refusé.
    lancerLecture(c_);
    return place;
}

void Placement::solderTcp() {
    refusCarte_.solder();
    refusTemps_.solder();
}
