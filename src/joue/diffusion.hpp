// Le journal de diffusion : la preuve, image par image, de ce qui est passé à l'antenne et quand.
//
// Demandé par `--journal-diffusion FICHIER`, il ajoute au fichier une ligne JSON par événement :
// l'ouverture de la session (carte, mode, format, voies, avance, entrée, version du programme),
// chaque départ et chaque arrêt de séance, chaque image rendue par la carte avec son résultat,
// chaque image que la carte a refusée, chaque image fixe, chaque bloc de son planifié. Chaque
// ligne porte son instant deux fois : `heure`, l'heure UTC à la microseconde (pour qui lit), et
// `instant`, l'horloge monotone en nanosecondes (pour compter ; celle du journal de la carte
// virtuelle). Les lignes sont décrites dans le guide du protocole.
//
// Qui appelle quoi :
//   - `ouvrir` au début de la mise en place (fil principal) ; `commencer` juste avant `pret`,
//     quand la réserve d'images existe et que rien n'est encore planifié ; `fermer` au
//     démontage, rappel retiré et fils joints.
//   - `planifiee`, `refusee` : les planificateurs (fil principal, récepteur TCP), sans verrou.
//     `lecture`, `arret`, `fixe`, `son` : ceux qui font ces opérations, sans verrou ou sous
//     verrouLecture (lecture).
//   - `rendue` : Rappel, sur le fil du pilote.
// Chacune ne fait qu'une fiche de taille fixe, déposée dans une file bornée (Ecrivain) qu'un
// seul fil met en lignes ; le fichier lui-même n'est touché que par le fil du fichier
// (FichierAjout, ajout.hpp), qui n'ajoute que des lignes entières. Aucune n'alloue, n'écrit ni
// n'attend le disque ; elles ne prennent que le verrou de la file (une feuille), le temps d'y
// ranger la fiche. File pleine (disque trop lent) : la fiche d'une image, d'un refus, d'un bloc
// de son ou d'une image fixe est jetée et comptée ; celles des séances sont toujours gardées.
// Une ligne que le fichier ne prend pas (disque plein, taille de fichier limitée) est comptée
// perdue. Les pertes sont écrites (`perdues`) avant la première ligne qui passe ensuite, leur
// total dans la dernière (`fin`) ; `fermer` rend ce total, que le démontage dit sur la sortie
// standard, seul endroit sûr quand le disque ne prend plus rien. Un disque figé ne retient
// jamais le programme : l'ouverture l'attend 5 s au plus, la fin aussi, et ce qui n'est pas
// écrit alors est compté perdu.
#ifndef VORMEL_DIFFUSION_HPP
#define VORMEL_DIFFUSION_HPP

#include "DeckLinkAPI.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Contexte;
class FichierAjout;

// Une étiquette du parent (ETIQ) : au plus `max` octets d'UTF-8, gardés sans allouer.
struct TexteEtiquette {
    static constexpr size_t max = 200;
    bool present = false;  // faux : pas d'étiquette
    uint16_t longueur = 0;
    char octets[max];
};

// Une fiche : ce que l'événement a d'utile, sans rien qui alloue. Le sens de a, b et c dépend
// du genre (voir diffusion.cpp).
struct Fiche {
    enum class Genre : uint8_t { session, lecture, arret, image, refus, fixe, son, etiquette, fin };
    Genre genre = Genre::fin;
    bool drapeau = false;
    int32_t resultat = 0;
    int64_t monotone = 0, mural = 0;  // nanosecondes : horloge monotone, horloge murale
    int64_t seance = 0, n = 0, temps = 0;
    int64_t a = 0, b = 0, c = 0;
    TexteEtiquette etiquette;  // image : celle en vigueur ; etiquette : la nouvelle
};

// Pourquoi une séance s'arrête.
enum class Cause : int32_t { vide, fixe, fin };

class JournalDiffusion {
public:
    // Ouvre le fichier en ajout, 5 s au plus ; nul s'il ne s'ouvre pas, et `raison` dit pourquoi
    // (« chemin vide », ou la cause suivie du chemin entre parenthèses).
    static std::unique_ptr<JournalDiffusion> ouvrir(const std::string& chemin, std::string& raison);
    ~JournalDiffusion();
    JournalDiffusion(const JournalDiffusion&) = delete;
    JournalDiffusion& operator=(const JournalDiffusion&) = delete;

    // La ligne d'ouverture, et les images de la réserve (pour retrouver le numéro d'une image
    // rendue). Fil principal, avant toute planification.
    void commencer(const Contexte& c, const std::string& nomCarte);

    void planifiee(IDeckLinkMutableVideoFrame_v14_2_1* image, int64_t seance, int64_t n);
    void refusee(int64_t seance, int64_t n, int64_t temps);
    void rendue(IDeckLinkMutableVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult resultat,
                std::chrono::steady_clock::time_point quand, std::chrono::system_clock::time_point heure);
    void lecture(int64_t seance, int64_t premiere, int64_t depart, int64_t echelle, bool echeanceFixee,
                 std::chrono::steady_clock::time_point echeance, std::chrono::steady_clock::time_point appel,
                 std::chrono::system_clock::time_point heureAppel);
    void arret(int64_t seance, Cause cause, bool enMarche);
    void fixe(HRESULT resultat);
    void son(int64_t seance, int64_t n, int64_t temps, uint32_t offertes, uint32_t prises);

    // ETIQ, fil de la boucle de commande : à partir de l'image n, la matière est `texte` (UTF-8
    // déjà vérifié, au plus etiquetteMax octets ; vide : plus d'étiquette). Elle vaut pour les
    // images planifiées ensuite, jusqu'à l'arrêt de la séance (VIDE, FIXE, la fin) qui les
    // oublie toutes ; faux si etiquettesMax changes sont déjà à venir.
    static constexpr size_t etiquetteMax = TexteEtiquette::max;
    static constexpr size_t etiquettesMax = 64;
    bool etiquette(int64_t seance, int64_t n, std::string_view texte);

    // Écrit `fin`, attend que tout soit écrit (5 s au plus) ; rend le nombre de lignes perdues,
    // celles que le fichier n'a pas prises et celles encore en file quand l'attente a cessé.
    uint64_t fermer();

private:
    struct Ecriture;
    explicit JournalDiffusion(std::unique_ptr<FichierAjout> fichier);
    void deposer(Fiche&& f, bool gardee);

    std::unique_ptr<Ecriture> ecriture_;
    // La réserve d'images, triée par adresse, et pour chacune la séance et le numéro de sa
    // dernière planification. Une image n'est replanifiée qu'après être revenue : la place
    // n'est jamais écrite pendant qu'on la lit.
    std::vector<std::pair<const void*, size_t>> index_;
    // L'étiquette et l'instant où l'image a été confiée à la carte y sont écrits de même, avant
    // que la carte ne l'ait (ScheduleVideoFrame ordonne l'écriture et la lecture au rappel).
    struct Place {
        std::atomic<int64_t> seance{0}, n{0}, temps{0}, confiee{0};
        TexteEtiquette etiquette;
    };
    std::unique_ptr<Place[]> places_;
    int64_t duree_ = 1, echelle_ = 1;

    // Les étiquettes à venir et celle en vigueur, triées par première image (celle en vigueur
    // depuis INT64_MIN) ; planifiee y lit, etiquette y écrit, arret les oublie.
    struct Changement {
        int64_t depuis = 0;
        TexteEtiquette texte;
    };
    std::mutex verrouEtiquettes_;  // feuille
    Changement changements_[etiquettesMax];
    size_t nombreChangements_ = 0;

    // Le départ de la dernière séance lancée, d'où `rendue` déduit l'instant d'antenne.
    struct Depart {
        int64_t seance = -1, monotone = 0, mural = 0, temps = 0, echelle = 1;
    };
    std::mutex verrouDepart_;  // feuille
    Depart depart_;
    bool instantAntenne(const Place& p, BMDOutputFrameCompletionResult resultat, int64_t& monotone, int64_t& mural);
};

#endif
