// La boucle du flux de commande : lit les messages sur l'entrée du contexte (l'entrée standard)
// jusqu'à FIN, la fin de l'entrée, une lecture en échec ou une fin demandée (demanderFin). Aucun message mal formé ne l'arrête :
// il est sauté, dit par une ligne `erreur`, et la lecture reprend au message suivant, toujours
// en phase avec le flux (chaque charge est lue ou sautée entière).
//
// Seul le fil principal lit l'entrée. Aucune attente de la boucle n'est sans borne : ni celle
// d'une image libre (IMG), ni celle des images rendues (arreterLecture), si bien que FIN, VIDE
// et la fin de l'entrée sont toujours honorés en un temps borné, même si la carte ne rend plus
// rien. L'attente d'une image libre dure jusqu'à ce que la carte doive en rendre une, si loin
// que ce soit (départ différé), et n'a pas lieu quand la carte a refusé de partir ; la fin
// demandée, le démontage et l'entrée raccrochée la coupent, les messages qui la suivent
// n'étant lus qu'après elle.
#include "joue/circulation.hpp"
#include "joue/copie.hpp"
#include "joue/couleur.hpp"
#include "joue/diffusion.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "joue/limite.hpp"
#include "joue/memoire.hpp"
#include "revision.hpp"
#include "sortie.hpp"
#include "veille.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

constexpr uint32_t etiquette(const char (&t)[5]) {
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}

// Le plus long bloc de son accepté : 10 secondes à 48 kHz. Au-delà, la carte ne le prendrait
// pas, et la mémoire doit rester bornée quoi que dise un en-tête.
constexpr uint64_t secondesSonMax = 10;

// Combien de temps IMG attend une image libre au-delà de l'instant où la carte doit en rendre
// une, et par tranches de combien il regarde si l'entrée a été raccrochée.
constexpr auto attenteImageMax = seconds(2);
constexpr auto trancheAttente = milliseconds(200);
// Une attente plus longue que ceci (une trentaine d'années) est comptée pour ceci : l'échéance
// reste représentable sur l'horloge.
constexpr long double secondesAttenteMax = 1e9L;


// Attend que l'entrée ait de quoi lire (ou qu'elle finisse), par tranches de 200 ms ; false
// quand la fin est demandée. Le tuyau de réveil coupe l'attente aussitôt ; sans lui (faute
// de descripteur), la tranche suivante voit la demande.
bool attendreEntree(Contexte& c) {
    for (;;) {
        regarderSansVeille();  // sans fil de veille, c'est ici que signaux et parent sont vus
        if (c.finDemandee.load()) return false;
        pollfd attente[2] = {{c.entree, POLLIN, 0}, {c.reveilFin[0], POLLIN, 0}};
        const int prets = ::poll(attente, c.reveilFin[0] != -1 ? 2 : 1, 200);
        if (c.finDemandee.load()) return false;
        // Une erreur de poll : la lecture qui suit dira ce qu'il en est de l'entrée.
        if (prets < 0 && errno != EINTR) return true;
        if (prets > 0 && attente[0].revents != 0) return true;
    }
}

// Lit exactement n octets ; false à la fin de l'entrée, sur une erreur, ou quand la fin est
// demandée. Ni un signal qui interrompt la lecture ni une entrée non bloquante vide (EAGAIN)
// ne sont une fin : on attend qu'elle soit prête.
bool lireTout(Contexte& c, void* tampon, size_t n) {
    auto* p = static_cast<unsigned char*>(tampon);
    while (n > 0) {
        if (!attendreEntree(c)) return false;
        ssize_t r = ::read(c.entree, p, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int64_t lire64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// Le tampon où `sauter` jette les octets dont on ne veut pas : 64 Kio, statique pour ne
// jamais manquer quand la mémoire manque, gardé jusqu'à la fin du processus.
unsigned char* poubelle() {
    static unsigned char tampon[65536];
    return tampon;
}

// Jette les n octets suivants de l'entrée ; false si elle finit avant. Le message en cours
// s'achève quand même (sauf quand il lui fallait la charge) : c'est l'en-tête suivant qui
// rencontrera la fin de l'entrée.
bool sauter(Contexte& c, uint64_t n) {
    unsigned char* p = poubelle();
    while (n > 0) {
        const size_t morceau = n < 65536 ? static_cast<size_t>(n) : 65536;
        if (!lireTout(c, p, morceau)) return false;
        n -= morceau;
    }
    return true;
}

class Boucle {
public:
    explicit Boucle(Contexte& c) : c_(c) {}

    void tourner() {
        unsigned char entete[16];
        while (lireTout(c_, entete, sizeof entete)) {
            const uint32_t etiq = (uint32_t(entete[0]) << 24) | (uint32_t(entete[1]) << 16) |
                                  (uint32_t(entete[2]) << 8) | uint32_t(entete[3]);
            const uint32_t taille = uint32_t(entete[4]) | (uint32_t(entete[5]) << 8) | (uint32_t(entete[6]) << 16) |
                                    (uint32_t(entete[7]) << 24);
            const int64_t valeur = lire64(entete + 8);
            if (etiq == etiquette("FIN ")) return;
            if (!traiter(etiq, taille, valeur)) return;
        }
    }

private:
    // false : l'entrée a fini (ou a échoué) au milieu du message.
    bool traiter(uint32_t etiq, uint32_t taille, int64_t valeur) {
        switch (etiq) {
        case etiquette("SON "): return son(taille, valeur);
        case etiquette("PART"): return part(taille, valeur);
        case etiquette("IMG "): return image(taille, valeur);
        case etiquette("SAUT"): return consigne(taille, valeur, -1);
        case etiquette("REPT"): return consigne(taille, valeur, +1);
        case etiquette("FIXE"): return fixe(taille);
        case etiquette("VIDE"): return vide(taille);
        case etiquette("COUL"):
            if (avecCouleur()) return couleur(taille);
            return inconnu(etiq, taille);  // la première révision ne connaît pas COUL
        case etiquette("CASE"):
            if (c_.memoire) return caseMemoire(taille, valeur);
            return inconnu(etiq, taille);  // sans --entree memoire, une étiquette comme une autre
        default: return inconnu(etiq, taille);
        }
    }

    bool inconnu(uint32_t etiq, uint32_t taille) {
        sauter(c_, taille);
        erreur("message inconnu : " + quatre(etiq));
        return true;
    }

    bool son(uint32_t taille, int64_t valeur) {
        if (c_.voies == 0) return sauter(c_, taille);  // pas de son : la charge est jetée
        int64_t temps = 0;
        if (!tempsImage(c_, valeur, &temps)) {
            sauter(c_, taille);
            erreur("son refusé : numéro d'image hors de la ligne de temps");
            return true;
        }
        const uint64_t octetsParEchantillon = 4 * static_cast<uint64_t>(c_.voies);
        if (taille / octetsParEchantillon > 48000 * secondesSonMax) {
            sauter(c_, taille);
            erreur("son refusé : bloc trop grand");
            return true;
        }
        if (echantillons_.size() < taille) {  // ne fait que grandir
            try {
                echantillons_.resize(taille);
            } catch (const std::bad_alloc&) {
                if (!sauter(c_, taille)) return false;
                erreur("son refusé : mémoire insuffisante");
                return true;
            }
        }
        if (!lireTout(c_, echantillons_.data(), taille)) return false;
        const auto offertes = static_cast<uint32_t>(taille / octetsParEchantillon);
        uint32_t ecrits = 0;
        const HRESULT resultat = c_.sortie->ScheduleAudioSamples(echantillons_.data(), offertes, temps, c_.echelle, &ecrits);
        if (c_.journal) c_.journal->son(c_.seance.load(), valeur, temps, offertes, ecrits);
        // Ce que la carte n'a pas pris est perdu : le parent envoie le bloc suivant à la suite.
        // Ces lignes peuvent revenir à chaque image : limitées.
        if (resultat != S_OK)
            sonRefuse_.dire("son refusé par la carte : bloc perdu (trames : " + std::to_string(offertes) + ")");
        else if (ecrits < offertes)
            sonPartiel_.dire("son pris en partie par la carte : trames perdues " + std::to_string(offertes - ecrits) + " sur " +
                             std::to_string(offertes));
        return true;
    }

    bool part(uint32_t taille, int64_t valeur) {
        int64_t delai = -1;
        if (taille == 8) {
            unsigned char octets[8];
            if (!lireTout(c_, octets, 8)) return false;
            delai = lire64(octets);
        } else if (taille != 0) {
            sauter(c_, taille);  // une fin de l'entrée ici finira la boucle au prochain en-tête
        }
        {
            std::lock_guard<std::mutex> garde(c_.verrouLecture);
            c_.echeanceFixee = delai >= 0;
            if (c_.echeanceFixee) {
                // Un délai qui ne se compte pas en nanosecondes sur 64 bits : l'échéance est au
                // bout de l'horloge.
                const auto maintenant = steady_clock::now();
                int64_t nanos = 0, fin = 0;
                if (__builtin_mul_overflow(delai, int64_t(1000), &nanos) ||
                    __builtin_add_overflow(maintenant.time_since_epoch().count(), nanos, &fin))
                    c_.echeance = steady_clock::time_point::max();
                else
                    c_.echeance = steady_clock::time_point(steady_clock::duration(fin));
            }
            c_.departDemande = true;
            c_.premiereImage = valeur;
        }
        c_.seance.fetch_add(1);
        if (c_.entreeTcp) armerTcp(c_, valeur);
        return true;
    }

    // Le temps du flux de la carte, en unités d'echelle. Une horloge illisible se déduit du
    // dernier départ : d'où il est parti, et depuis combien de temps.
    long double tempsDuFlux() {
        BMDTimeValue temps = 0;
        double vitesse = 0;
        if (c_.sortie->GetScheduledStreamTime(c_.echelle, &temps, &vitesse) == S_OK)
            return static_cast<long double>(temps);
        std::lock_guard<std::mutex> garde(c_.verrouLecture);
        const long double ecoule = duration<long double>(steady_clock::now() - c_.departInstant).count();
        return static_cast<long double>(c_.departTemps) + ecoule * static_cast<long double>(c_.echelle);
    }

    // Combien de temps la carte en marche peut encore mettre avant de rendre une image : jusqu'à
    // la fin du créneau de la plus proche des images de la séance qu'elle tient, sur son
    // horloge. Une image laissée par un arrêt est déjà due (l'arrêt l'a vidée) ; une carte
    // arrêtée ne rend rien de la séance. Rien de dû : zéro.
    steady_clock::duration attenteDuRetour() {
        bool ancienne = false;
        const int64_t prochaine = prochaineFinALaCarte(&ancienne);
        if (ancienne || prochaine == INT64_MAX || !E.lectureLancee.load()) return steady_clock::duration::zero();
        const long double temps = tempsDuFlux();
        if (!(temps < static_cast<long double>(prochaine))) return steady_clock::duration::zero();
        const long double reste = (static_cast<long double>(prochaine) - temps) / static_cast<long double>(c_.echelle);
        const long double secondes = std::min(reste, secondesAttenteMax);
        return duration_cast<steady_clock::duration>(duration<long double>(secondes));
    }

    // Le parent a-t-il fermé son bout de l'entrée ? Tout ce qu'il enverra est alors dans le
    // tuyau, et la fin de l'entrée qui suit démontera la séance, vidant la carte : attendre
    // qu'une image revienne ne servirait plus à rien.
    bool raccrochee() {
        pollfd attente{c_.entree, POLLIN, 0};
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
    IDeckLinkMutableVideoFrame_v14_2_1* prendreImage() {
        const bool libre = uneImageLibre();
        if (!libre && !E.lectureLancee.load()) lancerLecture(c_);
        // Sans aucun verrou : demandé à la carte.
        const bool sansRetour = !libre && seanceSansRetour(c_);
        const auto limite = steady_clock::now() + attenteImageMax +
                            (libre || sansRetour ? steady_clock::duration::zero() : attenteDuRetour());
        struct Attente final : AttenteLibre {
            Boucle& b;
            bool sansRetour;
            Attente(Boucle& b, bool sansRetour) : b(b), sansRetour(sansRetour) {}
            bool finie() const override { return b.c_.arret.load() || b.c_.finDemandee.load(); }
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

    // Ce que devient une image placée comme IMG (par IMG ou par CASE).
    enum class Place { placee, refusee, finEntree };

    // Place une image au numéro `valeur` : une image libre (attente bornée), `remplir(octets)`
    // qui la remplit (false : l'entrée a fini au milieu), planifier, lancerLecture. finEntree :
    // l'entrée a fini, ou la fin a été demandée pendant l'attente ; la boucle s'arrête. Chaque refus
    // est dit par son `erreur` ; `jeter()` est appelé quand l'image est refusée avant d'avoir été
    // remplie, pour que le flux reste en phase (IMG y saute sa charge).
    template <class Remplir, class Jeter>
    Place placer(int64_t valeur, Remplir&& remplir, Jeter&& jeter) {
        int64_t temps = 0;
        if (!tempsImage(c_, valeur, &temps)) {
            jeter();
            erreur("image refusée : numéro d'image hors de la ligne de temps");
            return Place::refusee;
        }
        IDeckLinkMutableVideoFrame_v14_2_1* image = prendreImage();
        if (!image) {
            if (finie_) return Place::finEntree;  // la fin demandée pendant l'attente
            // Ni image libre ni espoir d'en voir revenir une à temps : l'image est refusée, le
            // flux reste en phase, rien d'autre n'est perdu.
            jeter();
            erreur("image refusée : aucune image libre");
            return Place::refusee;
        }
        void* octets = nullptr;
        image->GetBytes(&octets);
        if (!octets || !remplir(octets)) {
            rendreLibre(image, false);
            if (octets) return Place::finEntree;  // l'entrée a fini au milieu de l'image
            jeter();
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

    bool image(uint32_t taille, int64_t valeur) {
        if (taille != c_.format.octets) {
            sauter(c_, taille);
            erreur("image de mauvaise taille");
            return true;
        }
        return placer(
                   valeur, [&](void* octets) { return lireTout(c_, octets, taille); },
                   [&] { sauter(c_, taille); }) != Place::finEntree;
    }

    // CASE : la case s (charge de 4 octets, petit-boutiste) tient l'image numéro `valeur`. Elle
    // est copiée ou empaquetée dans une image libre et placée comme IMG, puis rendue au parent
    // par `libre`, qu'elle ait été placée ou refusée ; une case inconnue n'est pas rendue (elle
    // n'a pas été remise). Tout se fait avant de lire le message suivant : une case n'est donc
    // jamais en cours quand le parent en remet une, et `libre` précède tout effet des messages
    // suivants.
    bool caseMemoire(uint32_t taille, int64_t valeur) {
        if (taille != 4) {
            if (!sauter(c_, taille)) return false;
            erreur("case de mauvaise taille");
            return true;
        }
        unsigned char octets[4];
        if (!lireTout(c_, octets, 4)) return false;
        const uint32_t s = uint32_t(octets[0]) | uint32_t(octets[1]) << 8 | uint32_t(octets[2]) << 16 |
                           uint32_t(octets[3]) << 24;
        // Le parent a forcément ouvert l'objet avant d'y écrire : son nom peut disparaître.
        c_.memoire->retirerNom();
        if (s >= static_cast<uint32_t>(c_.memoire->cases())) {
            erreur(formater(100, "case inconnue : %u", s));
            return true;
        }
        // Rétréci avant ou pendant la copie, l'objet ne tient plus la case : refusée, l'image de
        // la carte rendue aux libres (placer dit alors « fin d'entrée », ce qu'elle n'est pas).
        bool illisible = !c_.memoire->lisible(static_cast<int>(s));
        Place place = Place::refusee;
        if (!illisible) {
            place = placer(
                valeur, [&](void* destination) {
                    illisible = !c_.memoire->copierCase(static_cast<int>(s), [&](const unsigned char* source) {
                        copierImage(c_, destination, source);
                    });
                    return !illisible;
                },
                [] {});
            if (illisible) place = Place::refusee;
        }
        if (illisible) erreur("case illisible : la mémoire partagée a rétréci");
        dire(formater(100, "{\"ev\":\"libre\",\"case\":%u,\"n\":%lld}", s, static_cast<long long>(valeur)));
        return place != Place::finEntree;
    }

    // SAUT, REPT : pour le récepteur TCP seul (reception.cpp dit ce qu'il en garde) ; sans
    // entrée TCP, ou pour un ordinal négatif, aucune image ne pourra la porter.
    bool consigne(uint32_t taille, int64_t valeur, int sens) {
        if (taille != 0) sauter(c_, taille);
        if (!c_.entreeTcp || valeur < 0) return true;
        if (!consigneTcp(c_, valeur, sens))
            erreur(sens < 0 ? "saut refusé : trop de consignes en attente" : "répétition refusée : trop de consignes en attente");
        return true;
    }

    void arreter(Cause cause) {
        if (c_.journal) c_.journal->arret(c_.seance.load(), cause, E.lectureLancee.load());
        if (c_.entreeTcp) nouvelleSeance(c_);
        arreterLecture(c_);
    }

    bool fixe(uint32_t taille) {
        if ((taille != c_.format.octets && taille != c_.format.octetsEntree) || !c_.imageFixe) {
            sauter(c_, taille);
            erreur("image fixe de mauvaise taille");
            return true;
        }
        // R12L en 16 bits par composante passe par un tampon de l'image entière, qui peut
        // manquer sous une limite de mémoire : il est pris avant d'arrêter quoi que ce soit, et
        // sans lui l'image est refusée, la lecture en cours continue.
        std::unique_ptr<unsigned char[]> entree;
        if (taille != c_.format.octets) {
            entree.reset(new (std::nothrow) unsigned char[taille]);
            if (!entree) {
                if (!sauter(c_, taille)) return false;
                erreur("image fixe refusée : mémoire insuffisante");
                return true;
            }
        }
        arreter(Cause::fixe);
        void* octets = nullptr;
        c_.imageFixe->GetBytes(&octets);
        if (!octets) {
            if (!sauter(c_, taille)) return false;
        } else if (!entree) {
            // La disposition de la carte, telle quelle (en R12L : déjà empaquetée, comme IMG).
            if (!lireTout(c_, octets, taille)) return false;
        } else {
            if (!lireTout(c_, entree.get(), taille)) return false;
            copierImage(c_, octets, entree.get());  // empaqueté
        }
        const HRESULT montree = c_.sortie->DisplayVideoFrameSync(annoncer(c_, c_.imageFixe));
        if (c_.journal) c_.journal->fixe(montree);
        // `fixe` dit que le message est traité ; que l'image n'ait pas été montrée se dit avant.
        if (montree != S_OK) erreur("image fixe refusée par la carte");
        dire("{\"ev\":\"fixe\"}");
        return true;
    }

    bool vide(uint32_t taille) {
        if (taille != 0) sauter(c_, taille);
        arreter(Cause::vide);
        dire("{\"ev\":\"vide\"}");
        return true;
    }

    bool couleur(uint32_t taille) {
        unsigned char octets[tailleCouleur];
        const size_t gardes = taille < tailleCouleur ? taille : tailleCouleur;
        if (!lireTout(c_, octets, gardes)) return false;
        if (gardes < tailleCouleur) {
            erreur("couleur de mauvaise taille");
            return true;
        }
        // Au-delà des 112 octets, la charge est jetée : la mémoire ne dépend pas de l'en-tête.
        if (!sauter(c_, taille - tailleCouleur)) return false;
        recevoirCouleur(octets);
        return true;
    }

public:
    // Au démontage : les lignes limitées qui restent à dire.
    void solder() {
        sonRefuse_.solder();
        sonPartiel_.solder();
    }

private:
    Contexte& c_;
    std::vector<unsigned char> echantillons_;  // réutilisé d'un SON au suivant
    ErreurLimitee sonRefuse_, sonPartiel_;
    bool carteMuette_ = false;                 // une attente d'image libre a échoué…
    int64_t renduesAuSilence_ = 0;             // …et la carte n'avait alors rendu que ceci
    bool raccroche_ = false;  // le parent a fermé son bout de l'entrée : plus d'attente
    bool finie_ = false;      // fin demandée ou démontage pendant une attente
};

}  // namespace

void boucleControle(Contexte& c) {
    Boucle boucle(c);
    boucle.tourner();
    boucle.solder();
}
