// L'état partagé d'une sortie de carte virtuelle, et ce que ses parties se doivent.
//
// Une sortie (sortie.cpp) est un objet COM mince au-dessus d'un `Noyau` qu'elle partage
// avec ses deux fils ; chaque rôle a son fichier :
// - horloge.cpp : le temps du flux, les créneaux, le fil d'horloge qui met les images à
//   l'antenne et décide des résultats, le fil de livraison qui rend les achèvements ;
// - son.cpp : l'audio (activation, blocs, tampon) ;
// - images.cpp : les images de la carte, leur contrôle, ce que la carte en lit à
//   l'antenne (métadonnées, empreinte, enregistrement).
//
// Verrous. Tout champ du noyau se lit et s'écrit sous `verrou`, sauf `inst` et `carte`,
// qui ne changent pas. Le verrou n'est jamais tenu pendant un appel au programme (rappel,
// lecture d'une image ou de ses métadonnées) : le programme peut rappeler la sortie
// depuis son rappel. Les méthodes du noyau dont le nom ne dit pas le contraire
// s'appellent verrou tenu ; celles qui prennent un `unique_lock` le relâchent le temps
// d'appeler le programme et le rendent repris.
//
// Temps. Les instants sont en nanosecondes sur l'horloge monotone (`maintenant`) ; les
// temps du flux sont des fractions exactes (`Temps`), comparées sans arrondi.
#ifndef VORMEL_VIRTUELLE_NOYAU_HPP
#define VORMEL_VIRTUELLE_NOYAU_HPP

#include "com.hpp"
#include "installation.hpp"
#include "prise.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace virtuelle {

using ojson = nlohmann::ordered_json;
using i128 = __int128;

constexpr int64_t nsParSeconde = 1000000000;

// Un instant du flux, en fraction exacte de secondes : les temps des images (dans leur
// échelle), ceux des créneaux (échelle du mode) et le départ (échelle du départ) se
// comparent sans arrondi.
struct Temps {
    i128 num = 0;
    i128 den = 1;
};
int comparer(const Temps& a, const Temps& b);
int64_t dansEchelle(const Temps& t, int64_t echelle);  // arrondi vers le bas

// Huit chiffres hexadécimaux minuscules, et le CRC-32 (zlib) d'octets.
std::string hex8(uint32_t v);
uint32_t empreinte(const void* octets, size_t taille);

// Une image confiée par ScheduleVideoFrame, de sa mise en file à son achèvement ; ou, sans
// image, la marque de l'arrêt (ScheduledPlaybackHasStopped à son tour).
struct Entree {
    IDeckLinkVideoFrame_v14_2_1* image = nullptr;  // référence tenue par le pilote
    int64_t temps = 0, duree = 0, echelle = 1;
    long rangee = 0, hauteur = 0;
    uint64_t rang = 0;
    uint64_t ordre = 0;  // rang parmi les images acceptées depuis l'activation (journal)
    std::optional<int64_t> antenne;
    BMDOutputFrameCompletionResult resultat = bmdOutputFrameFlushed;
    ojson meta;
    std::optional<uint32_t> crc;
    bool lectureEnCours = false;  // le fil d'horloge lit l'image hors verrou
    int64_t livrable = 0;         // instant à partir duquel l'achèvement est rendu
    Temps debut() const { return {temps, echelle}; }
    Temps fin() const { return {(i128) temps + duree, echelle}; }
    bool avant(const Entree& autre) const {  // ordre d'affichage
        const int c = comparer(debut(), autre.debut());
        return c != 0 ? c < 0 : rang < autre.rang;
    }
};

// Un bloc de son confié : `nombre` trames à partir du temps du flux temps/echelle. Placé
// sur une lecture, sa trame j passe à l'antenne à t0 + decalage + j/48000 s ; les
// `premier` premières, déjà passées quand il y est entré, ne jouent pas.
struct BlocSon {
    int64_t temps = 0, echelle = 1, nombre = 0;
    bool place = false;
    i128 decalage = 0;  // ns du départ de la lecture à l'instant de la trame 0
    int64_t premier = 0;
};

struct Noyau {
    Noyau(std::shared_ptr<Installation> i, const Carte& c) : inst(std::move(i)), carte(c) {}
    ~Noyau();

    const std::shared_ptr<Installation> inst;
    const Carte& carte;

    std::mutex verrou;
    std::condition_variable reveilHorloge;  // fil d'horloge
    std::condition_variable changement;     // fil de livraison et ceux qui l'attendent
    std::thread filHorloge, filLivraison;
    std::thread::id idHorloge, idLivraison;
    bool fin = false;

    // Sortie vidéo.
    bool activee = false;
    PriseSortie prise;        // tenue d'EnableVideoOutput à DisableVideoOutput
    uint64_t activation = 0;  // compte des EnableVideoOutput réussies
    const Mode* mode = nullptr;
    uint64_t appels = 0;  // ScheduleVideoFrame depuis l'activation
    uint64_t departs = 0;  // StartScheduledPlayback depuis l'activation
    uint64_t acceptees = 0;  // ScheduleVideoFrame acceptés depuis l'activation
    // Images confiées dont la carte tient encore la référence : rendue seulement après la
    // livraison de l'achèvement. Au journal à la fin de la sortie, où il doit valoir 0.
    int64_t tenues = 0;
    int64_t creations = 0;
    std::map<uint32_t, uint32_t> pixelConfirme;  // mode -> dernier format dit accepté

    // Lecture programmée.
    bool enMarche = false;
    uint64_t generation = 0;  // change à chaque départ et arrêt
    int64_t t0 = 0, depart = 0, echelleDepart = 1, creneau = 0;
    Temps tempsArret;
    std::vector<std::unique_ptr<Entree>> file;  // pas encore à l'antenne
    std::unique_ptr<Entree> surAntenne;
    std::deque<std::unique_ptr<Entree>> aLivrer;
    uint32_t tampon = 0;
    uint64_t rangs = 0;

    // Rappel du programme.
    IDeckLinkVideoOutputCallback_v14_2_1* rappel = nullptr;
    int livraisonEnCours = 0;
    uint64_t livraisonsCommencees = 0, livraisonsFinies = 0;
    std::vector<IDeckLinkVideoOutputCallback_v14_2_1*> rappelsARendre;

    // Son : les blocs confiés dont toutes les trames ne sont pas encore passées à l'antenne.
    bool sonActif = false;
    uint32_t voies = 0;
    std::vector<BlocSon> blocs;

    // --- horloge.cpp ---
    int64_t retardLivraison() const { return carte.pannes.lent * 1000000; }
    int64_t instantCreneau(int64_t k) const;
    int64_t creneauA(int64_t t) const;
    Temps tempsCreneau(int64_t k) const;
    Temps tempsCourant(int64_t t) const;
    // Fait naître les deux fils (à la première activation) ; vide, ou la raison pour laquelle
    // le système en a refusé un (un fil déjà né reste, et sert à l'activation suivante).
    std::string lancerFils(const std::shared_ptr<Noyau>& soi);
    // Arrête les deux fils ; verrou libre, depuis le destructeur de la sortie.
    void finirFils();
    void traiterCreneau(std::unique_lock<std::mutex>& l, int64_t k);
    // Arrêt immédiat : tout ce qui n'est pas achevé l'est comme vidé, puis la marque de
    // l'arrêt.
    void arreter(int64_t t, bool extinction);
    void vider(int64_t livrable);
    void attendreLivraisons(std::unique_lock<std::mutex>& l);

    // --- son.cpp ---
    // Note les blocs joués en entier à l'instant t (lecture lancée).
    void mettreAJourSon(int64_t t);
    // Au départ de la lecture : place les blocs en attente sur la nouvelle ligne du flux.
    void demarrerSon(int64_t t);
    // À l'arrêt, au vidage, à l'extinction : chaque bloc tenu est noté avec ce qui en a
    // joué, et le tampon se vide.
    void solderSon(int64_t t);
    int64_t sonEnTampon(int64_t t) const;
    // Place un bloc sur la lecture en cours, à l'instant t où il y entre.
    void placerSon(BlocSon& b, int64_t t);
    int64_t jouees(const BlocSon& b, int64_t t) const;
    void noterSon(const BlocSon& b, int64_t joues) const;

    // --- images.cpp ---
    // Lit ce qu'une image montre à l'antenne : métadonnées, empreinte, enregistrement (si
    // son `ordre` est de ceux à enregistrer ; une image fixe n'en a pas) ; verrou libre
    // (l'image est lue par ses interfaces).
    void lireAntenne(IDeckLinkVideoFrame_v14_2_1* image, long rangee, long hauteur, std::optional<uint64_t> ordre,
                     ojson& meta, std::optional<uint32_t>& crc) const;

    void refus(const char* appel, const std::string& raison) const {
        inst->noter("refus", carte.index, {{"appel", appel}, {"raison", raison}});
    }

private:
    void aLivrerEnOrdre(std::vector<std::unique_ptr<Entree>>& entrees, BMDOutputFrameCompletionResult resultat,
                        int64_t livrable);
    void livrerPremier(std::unique_lock<std::mutex>& l);
    bool pret(int64_t t, int64_t& attendreJusqua) const;
    void attendre(std::unique_lock<std::mutex>& l, std::condition_variable& cv, int64_t jusqua);
    void livrerTout(std::unique_lock<std::mutex>& l);
    static void boucleHorloge(std::shared_ptr<Noyau> n);
    static void boucleLivraison(std::shared_ptr<Noyau> n);
};

// La raison pour laquelle une image ne va pas au mode, ou rien (images.cpp).
std::string ecart(IDeckLinkVideoFrame_v14_2_1* image, const Mode& mode);

}  // namespace virtuelle

#endif
