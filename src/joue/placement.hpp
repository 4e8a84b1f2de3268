// Placer une image du flux de commande (IMG, CASE) : une image libre, prise avec l'attente
// bornée de la boucle de commande, remplie, remise à la carte au numéro demandé, puis la séance
// lancée si elle peut partir. La boucle de commande décode ses messages ; ce qui décide du sort
// d'une image (attendre, refuser, remettre) est ici.
//
// Ce qui diffère de la porte TCP (reception.cpp), et pourquoi : une image du flux de commande
// a son numéro avant d'être prise (refusée d'emblée hors de la ligne de temps) ; elle n'attend
// une image libre que si la carte peut en rendre une, au plus jusqu'à l'instant où la carte
// doit la rendre plus 2 s, car rien d'autre ne se lit du flux pendant ce temps ; chaque refus
// a sa ligne, car le parent en attend une par message ; et lancerLecture ne suit qu'une image
// remise. Une image TCP est numérotée à sa remise, attend sa place jusqu'à `arret` (la
// réception, elle, continue), voit ses refus limités, et lance la séance après chaque essai.
//
// Fil principal seul (la boucle de commande) ; aucun verrou tenu pendant les appels à la
// carte ni pendant le remplissage.
#ifndef VORMEL_PLACEMENT_HPP
#define VORMEL_PLACEMENT_HPP

#include "joue/circulation.hpp"
#include "joue/joue.hpp"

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

private:
    class Remplissage {
    public:
        virtual bool remplir(void* octets) = 0;
        virtual void jeter() = 0;

    protected:
        ~Remplissage() = default;
    };
    Place placerAvec(int64_t valeur, Remplissage& r);
    ImageCarte* prendreImage();
    std::chrono::steady_clock::duration attenteDuRetour() const;
    bool raccrochee() const;

    Contexte& c_;
    bool carteMuette_ = false;      // une attente d'image libre a échoué…
    int64_t renduesAuSilence_ = 0;  // …et la carte n'avait alors rendu que ceci
    bool raccroche_ = false;        // le parent a fermé son bout de l'entrée : plus d'attente
    bool finie_ = false;            // fin demandée ou démontage pendant une attente
};

#endif
