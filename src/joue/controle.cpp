// La boucle du flux de commande : lit les messages sur l'entrée du contexte (l'entrée standard)
// jusqu'à FIN, la fin de l'entrée, une lecture en échec ou une fin demandée (demanderFin), les
// décode et les répartit : le sort d'une image IMG ou CASE est décidé par Placement
// (placement.hpp), la ligne de temps par lecture.cpp, les consignes par le récepteur TCP.
// Aucun message mal formé ne l'arrête : il est sauté, dit par une ligne `erreur`, et la
// lecture reprend au message suivant, toujours en phase avec le flux (chaque charge est lue ou
// sautée entière).
//
// Seul le fil principal lit l'entrée. Aucune attente de la boucle n'est sans borne : ni celle
// d'une image libre (IMG), ni celle des images rendues (arreterLecture), si bien que FIN, VIDE
// et la fin de l'entrée sont toujours honorés en un temps borné, même si la carte ne rend plus
// rien. L'attente d'une image libre dure jusqu'à ce que la carte doive en rendre une, si loin
// que ce soit (départ différé), et n'a pas lieu quand la carte a refusé de partir ; la fin
// demandée, le démontage et l'entrée raccrochée la coupent, les messages qui la suivent
// n'étant lus qu'après elle.
#include "joue/copie.hpp"
#include "joue/couleur.hpp"
#include "joue/diffusion.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "joue/limite.hpp"
#include "joue/memoire.hpp"
#include "joue/placement.hpp"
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



// Attend que l'entrée ait de quoi lire (ou qu'elle finisse), par tranches de 200 ms ; false
// quand la fin est demandée. Le tuyau de réveil coupe l'attente aussitôt ; sans lui (faute
// de descripteur), la tranche suivante voit la demande.
bool attendreEntree(Contexte& c) {
    for (;;) {
        regarderSansVeille();  // sans fil de veille, c'est ici que signaux et parent sont vus
        if (c.fin.finDemandee.load()) return false;
        pollfd attente[2] = {{c.reglages.entree, POLLIN, 0}, {c.fin.reveilFin[0], POLLIN, 0}};
        const int prets = ::poll(attente, c.fin.reveilFin[0] != -1 ? 2 : 1, 200);
        if (c.fin.finDemandee.load()) return false;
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
        ssize_t r = ::read(c.reglages.entree, p, n);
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
    explicit Boucle(Contexte& c) : c_(c), placement_(c) {}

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
        case etiquette("ETIQ"):
            if (avecEtiquettes()) return etiquetteMatiere(taille, valeur);
            return inconnu(etiq, taille);  // les révisions antérieures ne connaissent pas ETIQ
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
        if (c_.reglages.voies == 0) return sauter(c_, taille);  // pas de son : la charge est jetée
        int64_t temps = 0;
        if (!tempsImage(c_, valeur, &temps)) {
            sauter(c_, taille);
            erreur("son refusé : numéro d'image hors de la ligne de temps");
            return true;
        }
        const uint64_t octetsParEchantillon = 4 * static_cast<uint64_t>(c_.reglages.voies);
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
        const HRESULT resultat =
            c_.vues.sortie->ScheduleAudioSamples(echantillons_.data(), offertes, temps, c_.reglages.echelle, &ecrits);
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
        demanderDepart(c_, valeur, delai);
        c_.seance.fetch_add(1);
        if (c_.reglages.entreeTcp) armerTcp(c_, valeur);
        return true;
    }

    bool image(uint32_t taille, int64_t valeur) {
        if (taille != c_.reglages.format.octets) {
            sauter(c_, taille);
            erreur("image de mauvaise taille");
            return true;
        }
        return placement_.placer(
                   valeur, [&](void* octets) { return lireTout(c_, octets, taille); },
                   [&] { sauter(c_, taille); }) != Placement::Place::finEntree;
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
        Placement::Place place = Placement::Place::refusee;
        if (!illisible) {
            place = placement_.placer(
                valeur, [&](void* destination) {
                    illisible = !c_.memoire->copierCase(static_cast<int>(s), [&](const unsigned char* source) {
                        copierImage(c_, destination, source);
                    });
                    return !illisible;
                },
                [] {});
            if (illisible) place = Placement::Place::refusee;
        }
        if (illisible) erreur("case illisible : la mémoire partagée a rétréci");
        dire(formater(100, "{\"ev\":\"libre\",\"case\":%u,\"n\":%lld}", s, static_cast<long long>(valeur)));
        return place != Placement::Place::finEntree;
    }

    // SAUT, REPT : pour le récepteur TCP seul (reception.cpp dit ce qu'il en garde) ; sans
    // entrée TCP, ou pour un ordinal négatif, aucune image ne pourra la porter.
    bool consigne(uint32_t taille, int64_t valeur, int sens) {
        if (taille != 0) sauter(c_, taille);
        if (!c_.reglages.entreeTcp || valeur < 0) return true;
        if (!consigneTcp(c_, valeur, sens))
            erreur(sens < 0 ? "saut refusé : trop de consignes en attente" : "répétition refusée : trop de consignes en attente");
        return true;
    }

    void arreter(Cause cause) {
        if (c_.journal) c_.journal->arret(c_.seance.load(), cause, E.lectureLancee.load());
        if (c_.reglages.entreeTcp) nouvelleSeance(c_);
        arreterLecture(c_);
    }

    bool fixe(uint32_t taille) {
        if ((taille != c_.reglages.format.octets && taille != c_.reglages.format.octetsEntree) || !c_.vues.imageFixe) {
            sauter(c_, taille);
            erreur("image fixe de mauvaise taille");
            return true;
        }
        // R12L en 16 bits par composante passe par un tampon de l'image entière, qui peut
        // manquer sous une limite de mémoire : il est pris avant d'arrêter quoi que ce soit, et
        // sans lui l'image est refusée, la lecture en cours continue.
        std::unique_ptr<unsigned char[]> entree;
        if (taille != c_.reglages.format.octets) {
            entree.reset(new (std::nothrow) unsigned char[taille]);
            if (!entree) {
                if (!sauter(c_, taille)) return false;
                erreur("image fixe refusée : mémoire insuffisante");
                return true;
            }
        }
        arreter(Cause::fixe);
        void* octets = nullptr;
        c_.vues.imageFixe->GetBytes(&octets);
        if (!octets) {
            if (!sauter(c_, taille)) return false;
        } else if (!entree) {
            // La disposition de la carte, telle quelle (en R12L : déjà empaquetée, comme IMG).
            if (!lireTout(c_, octets, taille)) return false;
        } else {
            if (!lireTout(c_, entree.get(), taille)) return false;
            copierImage(c_, octets, entree.get());  // empaqueté
        }
        const HRESULT montree = c_.vues.sortie->DisplayVideoFrameSync(annoncer(c_, c_.vues.imageFixe));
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

    // ETIQ : à partir de l'image `valeur`, la matière à l'antenne est la charge (un texte UTF-8
    // d'au plus JournalDiffusion::etiquetteMax octets ; vide : plus d'étiquette). Elle n'a
    // d'effet que sur le journal de diffusion ; sans lui, elle est lue, vérifiée, et oubliée.
    bool etiquetteMatiere(uint32_t taille, int64_t valeur) {
        if (taille > JournalDiffusion::etiquetteMax) {
            if (!sauter(c_, taille)) return false;
            static_assert(JournalDiffusion::etiquetteMax == 200, "le texte de l'erreur le dit");
            erreur("étiquette refusée : plus de 200 octets");
            return true;
        }
        char texte[JournalDiffusion::etiquetteMax];
        if (!lireTout(c_, texte, taille)) return false;
        if (!utf8Valide(std::string_view(texte, taille))) {
            erreur("étiquette refusée : UTF-8 invalide");
            return true;
        }
        if (c_.journal && !c_.journal->etiquette(c_.seance.load(), valeur, std::string_view(texte, taille)))
            erreur("étiquette refusée : trop d'étiquettes à venir");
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
    Placement placement_;  // IMG et CASE : l'image libre, sa remise, le départ
};

}  // namespace

void boucleControle(Contexte& c) {
    Boucle boucle(c);
    boucle.tourner();
    boucle.solder();
}
