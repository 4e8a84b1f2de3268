// La circulation des images de la carte : les règles de la réserve, écrites une fois.
//
// Une image est libre (dans E.libres), tenue par le fil qui la remplit, ou à la carte (comptée
// dans E.enVol et marquée dans E.remises, de juste avant ScheduleVideoFrame jusqu'à son retour
// par Rappel). Ce fichier et le sien sont les seuls à faire passer une image d'un état à
// l'autre et à tenir les comptes qui vont avec (enVol, remises, propres, anciennes) : prendre
// une image libre (tout de suite, ou en l'attendant avec sa borne), la rendre, la remettre à
// la carte, la recevoir de la carte, compter ce que la carte tient et ce qu'un arrêt y a
// laissé, dire que l'avance est atteinte et si une image peut encore revenir.
//
// Verrous : toute la tenue de compte se fait sous E.verrou, et aucune fonction d'ici n'appelle
// la carte en le tenant (le pilote peut livrer une fin d'image pendant n'importe quel appel,
// et Rappel doit alors pouvoir le prendre). Les fonctions qui interrogent la carte le disent.
// Le seul emboîtement de verrous de la lecture est ici : E.verrou, puis verrouLecture
// (terminerArret). Appelables de tout fil de la lecture, sauf mention.
#ifndef VORMEL_CIRCULATION_HPP
#define VORMEL_CIRCULATION_HPP

#include "DeckLinkAPI.h"

#include <chrono>
#include <cstdint>

struct Contexte;
class JournalDiffusion;

using ImageCarte = IDeckLinkMutableVideoFrame_v14_2_1;

// --- Mise en place et démontage (aucun autre fil de la lecture ne tourne) ---
// Vide la circulation (libres, enveloppes, remises, comptes) : avant de la remplir, et au
// démontage quand plus aucun rappel ni fil ne peut la lire.
void viderCirculation();
// Une image de la réserve entre en circulation, libre.
void mettreEnCirculation(ImageCarte* image);
// Une enveloppe de couleur (vue comme image) qui revient de la carte désigne `image`.
void connaitreEnveloppe(IDeckLinkVideoFrame_v14_2_1* enveloppe, ImageCarte* image);

// --- Prendre et rendre ---
bool uneImageLibre();
// L'image libre de tête s'il y en a une tout de suite, sinon nul.
ImageCarte* prendreSiLibre();

// Ce qui borne une attente d'image libre. `finie` et `peutRevenir` sont lus sous E.verrou (des
// atomiques seulement) ; `cesser` est appelé hors de tout verrou entre deux tranches.
class AttenteLibre {
public:
    virtual bool finie() const = 0;                  // fin demandée, démontage : plus d'image
    virtual bool peutRevenir() const { return true; }  // une image peut encore revenir de la carte
    virtual bool cesser() { return false; }           // l'attente n'a plus de sens (entrée raccrochée)
protected:
    ~AttenteLibre() = default;
};
struct Prise {
    ImageCarte* image = nullptr;
    bool finie = false;  // l'attente a vu `finie` : aucune image n'est prise, même libre
};
// Prend l'image libre de tête, en l'attendant jusqu'à `limite` (par tranches de `tranche`)
// tant que `attendre`, que l'attente n'est pas finie et qu'une image peut revenir.
Prise attendreLibre(AttenteLibre& a, bool attendre, std::chrono::steady_clock::time_point limite,
                    std::chrono::steady_clock::duration tranche);

// Rend une image prise et jamais remise à la carte : en tête quand elle n'a servi à rien
// (l'ordre des images libres reste celui qu'il aurait été), au bout sinon.
void rendreLibre(ImageCarte* image, bool enTete);

// --- La carte ---
// Juste avant ScheduleVideoFrame : l'image compte à la carte (enVol), son créneau finit à `fin`.
void avantRemise(ImageCarte* image, int64_t fin);
// ScheduleVideoFrame l'a acceptée : elle compte pour l'avance, sauf si elle est déjà revenue
// ou qu'un arrêt venu entre-temps l'a laissée.
void remiseAcceptee(ImageCarte* image);
// ScheduleVideoFrame l'a refusée : elle redevient libre, au bout.
void remiseRefusee(ImageCarte* image);
// Le retour d'une image (Rappel, fil du pilote) : l'image de la carte, même si c'est son
// enveloppe qui revient, au bout des libres, les comptes tenus. `journal` (nul sans) apprend
// son retour avant qu'elle ne soit libre : une fois reprise, son numéro change.
void retourDeLaCarte(IDeckLinkVideoFrame_v14_2_1* image, JournalDiffusion* journal, BMDOutputFrameCompletionResult resultat,
                     std::chrono::steady_clock::time_point arrivee, std::chrono::system_clock::time_point heure);
// Réveille les attentes sur E.reveil : chacune revérifie sa condition.
void reveillerPreneurs();
// La même chose après qu'un drapeau lu par ces attentes (arret, finDemandee) a été posé : le
// verrou pris puis rendu d'abord, pour qu'une attente qui a vu le drapeau faux soit déjà
// endormie et ne manque pas le réveil.
void reveillerPreneursSousVerrou();

// --- Les comptes et ce qu'ils décident ---
int32_t imagesEnVol();
// Ce que la carte a rendu depuis le début du processus (montrées, perdues, vidées).
int64_t renduesParLaCarte();
// L'avance : la carte tient assez d'images pour que la séance parte. Interroge la carte.
bool avanceAtteinte(Contexte& c);
// Le départ demandé à la carte : `refuse` quand elle a refusé de partir.
void noterDepart(bool refuse);
// La séance est lancée de notre côté, mais la carte ne tourne pas (elle a refusé de partir) :
// aucune de ses images ne peut revenir avant l'arrêt, quoi que dise l'horloge de la carte.
// Interroge la carte.
bool seanceSansRetour(Contexte& c);
// Une image peut revenir de la carte : la séance est lancée et la carte n'est pas `sansRetour`,
// ou un arrêt en a laissé à la carte (elles reviendront vidées).
bool imagesPeuventRevenir(bool sansRetour);
// La fin de créneau la plus proche des images de la séance que tient la carte (INT64_MAX sans
// elles) ; `ancienne` : un arrêt en a laissé une, déjà due.
int64_t prochaineFinALaCarte(bool* ancienne);
// Après l'ordre d'arrêt donné à la carte : attend ses images (2 s au plus pour toutes), clôt
// la séance (lancée, départ refusé, départ demandé), et compte ce qui reste à la carte comme
// laissé par l'arrêt.
void terminerArret(Contexte& c);

#endif
