// L'état de lecture partagé par tous les fils d'une lecture, et le rappel de fin d'image.
//
// Les images de la carte circulent sans jamais être créées ni détruites pendant la lecture :
// une image est libre (dans E.libres), tenue par le fil qui la remplit, ou à la carte (comptée
// dans E.enVol, de juste avant ScheduleVideoFrame jusqu'à sa fin, que Rappel reçoit). Les
// règles de ce passage (prendre, rendre, remettre, compter, attendre) sont écrites une fois,
// dans circulation.cpp : aucun autre code ne touche libres, enVol, remises, propres, anciennes.
//
// Qui touche quoi :
//   - E.verrou garde libres, enVol, remises et origines, et les attentes sur E.reveil.
//   - Jamais d'appel à la carte sous E.verrou : le pilote peut livrer une fin d'image pendant
//     n'importe quel appel, et Rappel doit alors pouvoir prendre E.verrou.
//   - Les cinq compteurs sont atomiques : incrémentés par trois fils, lus sans verrou par la
//     ligne d'état (qui peut donc les montrer un instant incohérents entre eux). Ils ne sont
//     jamais remis à zéro : ils s'accumulent sur toutes les lectures du processus.
//   - lectureLancee et departRefuse sont atomiques : posés sous verrouLecture, effacés sous
//     E.verrou.
//   - origines est rempli par la mise en place avant que rien ne soit planifié, puis seulement
//     lu (sous E.verrou, par Rappel), et vidé au démontage.
#ifndef VORMEL_ETAT_HPP
#define VORMEL_ETAT_HPP

#include "DeckLinkAPI.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

class JournalDiffusion;

class Etat {
public:
    std::mutex verrou;
    std::condition_variable reveil;  // une image rendue, la lecture arrêtée, ou le démontage
    std::deque<IDeckLinkMutableVideoFrame_v14_2_1*> libres;  // pris devant, rendus derrière ; non possédés
    int32_t enVol = 0;  // remis à la carte et pas encore revenus

    // Ce que la carte tient de chaque image de la réserve, pour savoir quand elle doit en rendre
    // une et ce qui compte pour l'avance. Une entrée par image, faite à la mise en place : rien
    // n'est alloué pendant la lecture.
    struct Remise {
        bool aLaCarte = false;  // de juste avant ScheduleVideoFrame jusqu'à son retour (comme enVol)
        bool acceptee = false;  // ScheduleVideoFrame a réussi
        bool ancienne = false;  // remise avant le dernier arrêt, qui n'a pas pu attendre son retour
        int64_t fin = 0;        // fin de son créneau sur la ligne de temps, en unités d'echelle
    };
    std::map<IDeckLinkMutableVideoFrame_v14_2_1*, Remise> remises;
    // Comptes tirés de remises, écrits sous verrou, lus sans (lancerLecture ne prend pas
    // E.verrou) : images acceptées depuis le dernier arrêt et encore à la carte, et images
    // laissées à la carte par un arrêt.
    std::atomic<int32_t> propres{0};
    std::atomic<int32_t> anciennes{0};

    std::atomic<int64_t> affichees{0};  // montrées (à l'heure ou en retard)
    std::atomic<int64_t> enRetard{0};   // montrées en retard (comptées aussi dans affichees)
    std::atomic<int64_t> perdues{0};
    std::atomic<int64_t> videes{0};     // vidées, ou tout résultat inconnu ; jamais rapporté
    std::atomic<int64_t> envoyees{0};   // acceptées par ScheduleVideoFrame

    std::atomic<bool> lectureLancee{false};
    // La carte a refusé le départ de la séance lancée : rien de la séance ne revient avant
    // l'arrêt. Posé avec lectureLancee (sous verrouLecture), effacé avec lui.
    std::atomic<bool> departRefuse{false};

    // Enveloppe de couleur (vue comme image) → l'image de la carte qu'elle enveloppe.
    std::map<IDeckLinkVideoFrame_v14_2_1*, IDeckLinkMutableVideoFrame_v14_2_1*> origines;
};

// L'unique état de lecture du processus. Ses compteurs s'accumulent sur toutes les lectures.
extern Etat E;

// Le rappel de fin d'image. Appelé par le pilote sur un fil à lui. Il n'est jamais libéré par
// son compte : `joue` le possède (AddRef et Release rendent 1 et ne changent rien).
class Rappel : public IDeckLinkVideoOutputCallback_v14_2_1 {
public:
    explicit Rappel(int64_t duree) : duree(duree) {}
    virtual ~Rappel() {}

    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Compte le résultat, puis la réserve reprend l'image (celle de la carte, même si c'est son
    // enveloppe qui revient) au bout des libres et réveille les attentes.
    HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult resultat) override;
    // Réveille les attentes sur E.reveil : chacune revérifie sa condition.
    HRESULT ScheduledPlaybackHasStopped() override;

    int64_t duree;  // durée d'une image ; gardée pour information, les rappels ne la lisent pas
    JournalDiffusion* journal = nullptr;  // posé avant le rappel, s'il y a un journal de diffusion
};

#endif
