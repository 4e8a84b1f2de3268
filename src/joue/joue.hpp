// Les valeurs partagées d'une lecture (`joue`), déclarées une fois pour tous ses fichiers.
//
// Le chemin d'une image, de son message jusqu'à l'antenne et retour (le fichier de chaque pas) :
//   1. Le message. controle.cpp : Boucle::tourner lit l'en-tête ; IMG (Boucle::image) et CASE
//      (Boucle::caseMemoire, la case lue dans memoire.cpp) appellent Placement::placer
//      (placement.cpp), qui décide de l'attente, du refus et de la remise.
//      reception.cpp : Recepteur::recevoirUne reçoit une image TCP entière, dans une image
//      libre ou un tampon ; le fil traitant la passe à Recepteur::traiterUne, qui applique sa
//      consigne (SAUT, REPT) et numérote chaque copie depuis `prochaineImage` ; chaque copie
//      suit la même route que IMG par Placement::placerTcp (placement.cpp).
//   2. Une image libre. circulation.cpp : prendreSiLibre, ou attendreLibre avec sa borne (la
//      boucle de commande attend au plus jusqu'à l'instant où la carte doit en rendre une,
//      plus 2 s ; le récepteur TCP jusqu'à `arret`).
//   3. Le remplissage. IMG : lireTout dans l'image (controle.cpp) ; CASE et TCP : copierImage
//      (copie.cpp), ou Tranches::remplir en R12L pendant la réception (copie.hpp).
//   4. La remise. lecture.cpp : planifier calcule n × duree (tempsImage), compte l'image à la
//      carte (avantRemise, circulation.cpp), la fait annoncer (couleur.cpp : nue, ou son
//      enveloppe de couleur), appelle ScheduleVideoFrame, puis remiseAcceptee ou, au refus,
//      remiseRefusee (libre de nouveau). Puis lancerLecture (lecture.cpp) démarre la carte
//      quand la séance est demandée (PART) et l'avance atteinte (avanceAtteinte, circulation.cpp).
//   5. La carte la montre, puis son pilote appelle, sur son fil, Rappel::ScheduledFrameCompleted
//      (etat.cpp), qui compte le résultat.
//   6. Le retour. circulation.cpp : retourDeLaCarte retrouve l'image de la carte (une recherche
//      dans E.origines pour une enveloppe), la remet au bout de E.libres et réveille qui attend.
//
// Les autres fichiers :
//   joue.cpp       mise en place (petites étapes sur une DemandeJoue) et démontage ; ses prises
//                  tiennent tout ce que la lecture a pris à la carte
//   etat.*         E (images libres, images en vol, compteurs) et Rappel
//   circulation.*  les règles de la réserve : prendre, attendre, rendre, remettre, compter,
//                  l'avance, le départ refusé
//   format.*       les formats de pixel, décrits une fois
//   couleur.*      Couleur, couleurCourante, ImageAnnoncee, annoncer, le message COUL
//   lecture.cpp    planifier, lancerLecture, arreterLecture
//   controle.cpp   la boucle du flux de commande (entrée standard) : décode et répartit
//   placement.*    la route d'une image (IMG, CASE, TCP) : image libre, attente, remise, départ
//   reception.cpp  boucleTcp, le récepteur d'images TCP, et ses opérations (armer, consigne,
//                  nouvelle séance)
//   pair.*         le propriétaire d'une connexion TCP
//   copie.*        copierImage : copie simple et empaquetage 12 bits, réception par tranches
//   memoire.*      l'entrée par mémoire partagée (cases, message CASE)
//   diffusion.*, ajout.*  le journal de diffusion (--journal-diffusion) et son fichier
//   limite.*       les lignes d'erreur limitées
//   rapport.cpp    boucleEtat, la ligne d'état
//
// La fin demandée : un signal (le fil de veille de main), la mort du parent, ou tout fil qui
// juge la séance finie appelle demanderFin. Elle pose `finDemandee` et réveille chaque attente
// de la lecture (E.reveil, reveilTcp, reveilEtat, et la lecture de l'entrée par `reveilFin`).
// La boucle de commande finit alors exactement comme à la fin de l'entrée : même démontage,
// `fin`, statut 0. Toute attente du fil principal qui peut durer (une image libre pour IMG,
// par exemple) revérifie `finDemandee` avec sa condition, sous le verrou de son attente.
// Pendant la mise en place, la demande est gardée : la mise en place s'achève (`pret`), puis
// la boucle finit aussitôt.
//
// Verrous, dans l'ordre où ils s'emboîtent : E.verrou avant verrouLecture (le seul
// emboîtement, dans circulation.cpp). verrouTcp n'est
// jamais tenu avec E.verrou. couleurVerrou est une feuille, tenu le temps d'une copie de 112
// octets. `dire` met une ligne en file, mais une ligne gardée y attend sa place quand le parent
// lit lentement (sortie.hpp) : sous un verrou que d'autres fils attendent, `direSansAttendre`.
// verrouEtat ne sert qu'au sommeil du fil d'état (feuille, rien d'autre n'est pris sous lui).
// Aucun appel à la carte sous E.verrou.
// Chaque attente sur une variable de condition revérifie sa condition et `arret`, et aucune
// attente du fil principal n'est sans borne (images libres : 2 s au-delà de l'instant où la
// carte doit en rendre une ; images rendues par la carte : 2 s).
#ifndef VORMEL_JOUE_HPP
#define VORMEL_JOUE_HPP

#include "DeckLinkAPI.h"
#include "joue/format.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ImageAnnoncee;

// Ce que le parent demande à `joue` : la ligne de commande, ou un essai. Les valeurs telles
// qu'elles ont été données ; la mise en place les normalise.
struct DemandeJoue {
    int carte = 0;
    uint32_t mode = 0;
    uint32_t pixel = 0;
    int voies = 2;
    int avance = 4;
    // L'entrée des images en plus de l'entrée standard. R12L impose la porte TCP, quelle que
    // soit celle-ci ; `memoire` n'ouvre rien dans les révisions qui n'ont pas la mémoire partagée.
    enum class Entree { standard, tcp, memoire };
    Entree entree = Entree::standard;
    // --journal-diffusion : absent, pas de journal ; donné, même vide, il va à la mise en place.
    std::optional<std::string> journal;
};

class Copieur;
class JournalDiffusion;
class EntreeMemoire;

// Les réglages d'une lecture : les arguments normalisés et la géométrie du mode, posés par
// la mise en place, lus seulement ensuite (par tous les fils, sans verrou).
struct ReglagesLecture {
    int carte = 0;
    uint32_t mode = 0;
    int voies = 2;
    int avance = 4;
    bool entreeTcp = false;
    bool entreeMemoire = false;  // --entree memoire : les cases de mémoire partagée et CASE
    int entree = 0;  // descripteur du flux de commande (l'entrée standard ; un autre pour les essais)
    FormatImage format;  // le format de pixel (posé aux arguments) et la taille des images
    int64_t duree = 0, echelle = 0;
};

// Les interfaces de la carte et sa réserve d'images, posées par la mise en place : des vues.
// Ce que la mise en place a pris à la carte est tenu (et rendu) par ses prises, dans
// joue.cpp ; les enveloppes aussi.
struct VuesCarte {
    IDeckLink* appareil = nullptr;
    IDeckLinkOutput_v14_2_1* sortie = nullptr;
    std::vector<IDeckLinkMutableVideoFrame_v14_2_1*> reserve;  // dans leur ordre de création
    IDeckLinkMutableVideoFrame_v14_2_1* imageFixe = nullptr;
    std::map<IDeckLinkMutableVideoFrame_v14_2_1*, ImageAnnoncee*> annonces;  // image → son enveloppe
};

// La fin de la lecture, vue de tous les fils.
struct FinLecture {
    std::atomic<bool> arret{false};        // écrit seulement par le démontage
    std::atomic<bool> finDemandee{false};  // posé par demanderFin, jamais effacé
    int reveilFin[2] = {-1, -1};  // tuyau : demanderFin y écrit, la lecture de l'entrée l'attend
};

// Le départ de la carte. verrouLecture garde les autres membres ; seuls demanderDepart et
// lancerLecture (lecture.cpp), et l'arrêt (terminerArret, circulation.cpp), les écrivent.
struct DepartLecture {
    std::mutex verrouLecture;
    bool departDemande = false;
    int64_t premiereImage = 0;
    bool echeanceFixee = false;
    std::chrono::steady_clock::time_point echeance{};
    // Le dernier départ de la carte : quand, et d'où sur la ligne de temps (de quoi suivre son
    // horloge quand elle ne répond pas).
    std::chrono::steady_clock::time_point departInstant{};
    int64_t departTemps = 0;
};

// Ce que le récepteur TCP partage. `ecoute` et `port` sont posés par la mise en place ;
// verrouTcp garde les autres, écrits seulement par reception.cpp (son fil et les opérations
// qu'il offre : armerTcp, consigneTcp, nouvelleSeance).
struct PartageTcp {
    int ecoute = -1;  // prise d'écoute, -1 sans entrée TCP
    int port = 0;
    std::mutex verrouTcp;
    std::condition_variable reveilTcp;
    uint64_t generationTcp = 0;
    bool departTcp = false;
    int64_t prochaineImage = 0;
    int connexion = -1;
    std::map<int64_t, int> consignes;
};

// Les fils de la lecture, à elle : lancés par joue.cpp (marcher) après la mise en place,
// joints par son démontage, le fil TCP avant le fil d'état ; aucun ne survit à la lecture.
struct FilsLecture {
    std::thread filEtat;
    std::thread filTcp;  // sans entrée TCP, jamais lancé
    // Le sommeil du fil d'état : le démontage le réveille au lieu d'attendre la fin de la
    // période. Feuille : rien d'autre n'est pris sous verrouEtat.
    std::mutex verrouEtat;
    std::condition_variable reveilEtat;
};

// Une lecture. `joue` en crée une, la remplit pendant la mise en place, la partage par
// référence avec la boucle de commande, le fil d'état, le récepteur TCP et les opérations de
// lecture, et la rend entière avant de revenir. Chaque groupe dit qui l'écrit et sous quel
// verrou ; la réserve d'images et ses comptes sont à E (etat.hpp), sous E.verrou.
struct Contexte {
    ReglagesLecture reglages;
    VuesCarte vues;
    std::unique_ptr<Copieur> copieur;  // copie et empaquetage (copie.hpp)
    std::unique_ptr<JournalDiffusion> journal;  // --journal-diffusion (diffusion.hpp), nul sans
    std::unique_ptr<EntreeMemoire> memoire;  // les cases, avec --entree memoire (memoire.hpp)

    FinLecture fin;
    DepartLecture depart;
    std::atomic<int64_t> seance{0};  // le numéro de la séance (chaque PART en ouvre une)
    std::atomic<int64_t> lu{0};      // images TCP reçues depuis le dernier PART
    PartageTcp tcp;
    FilsLecture fils;

    Contexte();
    ~Contexte();
    Contexte(const Contexte&) = delete;
    Contexte& operator=(const Contexte&) = delete;
};

// joue.cpp
// Demande la fin de la lecture, depuis n'importe quel fil, sans aucun verrou de la lecture
// tenu (elle prend E.verrou, verrouTcp et verrouEtat, chacun seul). Sans effet une seconde fois.
void demanderFin(Contexte& c);
// (La même demande venue de hors de la lecture, signal ou parent disparu : inscription.hpp.)
// Ce que la mise en place fait de `voies` (0, 2, 8 ou 16 ; toute autre valeur devient 2) et
// d'`avance` (ramenée entre 2 et 16) ; la ligne de commande s'en sert pour le dire au parent.
int normaliserVoies(int voies);
int normaliserAvance(int avance);
// Lance une lecture et rend son statut (0 après `pret`, 3 à 10 quand la mise en place échoue).
// Fil principal, une lecture à la fois.
int joue(const DemandeJoue& d);
// La même lecture, le flux de commande lu sur `entree` au lieu de l'entrée standard
// (cibles de fuzzing, essais dans le processus), et qui attend en plus que ses lignes soient
// écrites (5 secondes au plus) avant de revenir.
int joueDepuis(int entree, const DemandeJoue& d);

// lecture.cpp
// L'instant de l'image n sur la ligne de temps, n × duree ; false quand il ne tient pas sur
// 64 bits signés (une telle image ne peut pas être placée).
bool tempsImage(const Contexte& c, int64_t n, int64_t* temps);
// Remet une image à la carte à l'image n, avec la tenue de compte de la réserve
// (circulation.hpp) : à la carte avant l'appel, envoyees + 1 au succès, libre au refus.
// Passe par annoncer (l'image nue ou son enveloppe de couleur). Rend false au refus, ou quand
// n × duree ne tient pas sur 64 bits : rien n'est alors remis et l'image est rendue à E.libres.
// N'écrit rien : à l'appelant de dire le refus s'il le doit. Sans aucun verrou tenu.
bool planifier(Contexte& c, IDeckLinkMutableVideoFrame_v14_2_1* image, int64_t n);
// PART : la séance est demandée, sa première image est `premiere`, et un `delai` positif ou
// nul (en microsecondes) fixe l'échéance de cette image. Sous verrouLecture ; seules ces
// opérations et l'arrêt écrivent verrouLecture et les valeurs qu'il garde.
void demanderDepart(Contexte& c, int64_t premiere, int64_t delai);
// Le temps du flux de la carte, en unités d'echelle ; une horloge illisible se déduit du
// dernier départ (d'où il est parti, et depuis combien de temps). Interroge la carte.
long double tempsDuFlux(Contexte& c);
void lancerLecture(Contexte& c);
void arreterLecture(Contexte& c);

// controle.cpp
void boucleControle(Contexte& c);

// reception.cpp : le récepteur d'images TCP et ce qu'il offre aux autres fils. Ses valeurs
// partagées (PartageTcp, sous verrouTcp) ne sont écrites que par ces fonctions et par son fil.
void boucleTcp(Contexte& c);
// PART : la séance arme le récepteur ; la prochaine image TCP prend le numéro `premiere`, et
// `lu` repart de 0. (Les consignes restent.)
void armerTcp(Contexte& c, int64_t premiere);
// SAUT (sens -1), REPT (+1) pour l'ordinal `ordinal` (positif) ; false quand la table des
// consignes est pleine et que l'ordinal n'y est pas : la consigne est refusée.
bool consigneTcp(Contexte& c, int64_t ordinal, int sens);
// VIDE, FIXE, la fin : le récepteur lâche sa connexion et oublie les consignes.
void nouvelleSeance(Contexte& c);
// Réveille le récepteur qui attend du travail : il revérifie `arret`.
void reveillerRecepteur(Contexte& c);

// rapport.cpp
void boucleEtat(Contexte& c);

#endif
