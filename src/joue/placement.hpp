// Placer une image sur la ligne de temps, une seule route pour toutes les entrées : une image
// libre, remplie, remise à la carte à son numéro (planifier), puis la séance lancée si elle peut
// partir (lancerLecture). Le flux de commande (IMG, CASE) passe par `placer`, la porte TCP par
// `placerTcp` ; les entrées décodent ou reçoivent, ce qui décide du sort d'une image (attendre,
// refuser, remettre) est ici.
//
// Ce qui diffère selon l'entrée, et pourquoi :
//   - le numéro : une image du flux de commande a le sien avant d'être prise (refusée d'emblée
//     hors de la ligne de temps) ; une image TCP est numérotée à sa remise, par le récepteur
//     (`numeroter`), qui garde aussi ses consignes (saut, répétition) ;
//   - l'attente d'une image libre : le flux de commande n'attend que si la carte peut en rendre
//     une, au plus jusqu'à l'instant où la carte doit la rendre plus 2 s, car rien d'autre ne se
//     lit du flux pendant ce temps ; une image TCP entière attend sa place jusqu'à `arret`
//     seulement (la réception, elle, continue) ;
//   - les refus : chacun a sa ligne pour le flux de commande, car le parent en attend une par
//     message ; ceux des images TCP sont limités (une carte qui refuse tout le ferait à chaque
//     image) ;
//   - le départ : lancerLecture ne suit qu'une image IMG remise, mais chaque essai TCP, remis
//     ou refusé ;
//   - une image TCP reçue dans la carte et qui ne sert pas retourne en tête des images libres,
//     comme si elle n'avait jamais été prise.
//
// `placer` : fil principal seul (la boucle de commande), dont il garde l'état des attentes.
// `prendreTcp`, `placerTcp` : sans état propre autre que leurs refus limités (sûrs entre
// fils), appelables des deux fils du récepteur TCP. Aucun verrou tenu pendant les appels à la
// carte ni pendant le remplissage.
#ifndef VORMEL_PLACEMENT_HPP
#define VORMEL_PLACEMENT_HPP

#include "joue/circulation.hpp"
#include "joue/joue.hpp"

#include "joue/limite.hpp"

#include <chrono>
#include <cstdint>

class Placement {
public:
    explicit Placement(Contexte& c) : c_(c) {}
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    // Ce que devient une image placée comme IMG (par IMG ou par CASE).
    enum class Place { placee, refusee, finEntree };

    // Place une image au numéro `valeur` : une image libre (attente bornée), `remplir(octets)`
    // qui la remplit (false : l'entrée a fini au milieu), planifier, lancerLecture. finEntree :
    // l'entrée a fini, ou la fin a été demandée pendant l'attente ; la boucle s'arrête. Chaque
    // refus est dit par son `erreur` ; `jeter()` est appelé quand l'image est refusée avant
    // d'avoir été remplie, pour que le flux reste en phase (IMG y saute sa charge).
    template <class Remplir, class Jeter>
    Place placer(int64_t valeur, Remplir&& remplir, Jeter&& jeter) {
        struct Par final : Remplissage {
            Remplir& r;
            Jeter& j;
            Par(Remplir& r, Jeter& j) : r(r), j(j) {}
            bool remplir(void* octets) override { return r(octets); }
            void jeter() override { j(); }
        } par(remplir, jeter);
        return placerAvec(valeur, par);
    }

    // Place une image TCP entière : `recue`, l'image de la carte où elle a été reçue (ou nul :
    // une image libre est alors prise, en l'attendant jusqu'à `arret`, et `remplir(octets)` la
    // remplit), numérotée par `numeroter(&n)` (false : la séance a changé), planifiée, puis
    // lancerLecture. finEntree : la connexion s'arrête (`arret`, ou séance changée) ; l'image
    // est alors rendue. refusee : la carte ou la ligne de temps l'a refusée (ligne limitée) ;
    // son numéro n'est pas repris.
    template <class Remplir, class Numeroter>
    Place placerTcp(ImageCarte* recue, Remplir&& remplir, Numeroter&& numeroter) {
        struct Par final : RemplissageTcp {
            Remplir& r;
            Numeroter& n;
            Par(Remplir& r, Numeroter& n) : r(r), n(n) {}
            void remplir(unsigned char* octets) override { r(octets); }
            bool numeroter(int64_t* numero) override { return n(numero); }
        } par(remplir, numeroter);
        return placerTcpAvec(recue, par);
    }

    // Prend l'image libre de tête pour une image TCP, en l'attendant jusqu'à `arret` seulement ;
    // nul si `arret` (même si une image est libre).
    ImageCarte* prendreTcp();

    // Au démontage, quand plus aucun fil ne place d'image TCP : les refus tus se disent.
    void solderTcp();

private:
    class Remplissage {
    public:
        virtual bool remplir(void* octets) = 0;
        virtual void jeter() = 0;

    protected:
        ~Remplissage() = default;
    };
    class RemplissageTcp {
    public:
        virtual void remplir(unsigned char* octets) = 0;
        virtual bool numeroter(int64_t* numero) = 0;

    protected:
        ~RemplissageTcp() = default;
    };
    Place placerAvec(int64_t valeur, Remplissage& r);
    Place placerTcpAvec(ImageCarte* recue, RemplissageTcp& r);
    ImageCarte* prendreImage();
    std::chrono::steady_clock::duration attenteDuRetour() const;
    bool raccrochee() const;

    Contexte& c_;
    bool carteMuette_ = false;      // une attente d'image libre a échoué…
    int64_t renduesAuSilence_ = 0;  // …et la carte n'avait alors rendu que ceci
    bool raccroche_ = false;        // le parent a fermé son bout de l'entrée : plus d'attente
    bool finie_ = false;            // fin demandée ou démontage pendant une attente

    ErreurLimitee refusCarte_, refusTemps_;  // images TCP refusées
};

#endif
