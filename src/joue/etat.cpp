// Etat E, l'unique état de lecture du processus, et Rappel, le rappel de fin d'image (fil du
// pilote) : il compte le résultat et laisse la réserve reprendre l'image (circulation.hpp).
#include "joue/etat.hpp"

#include "joue/circulation.hpp"

Etat E;

HRESULT Rappel::QueryInterface(REFIID, LPVOID* sortie) {
    // Le pilote n'obtient jamais d'autre interface de cet objet, pas même IUnknown.
    if (sortie) *sortie = nullptr;
    return E_NOINTERFACE;
}

ULONG Rappel::AddRef() { return 1; }
ULONG Rappel::Release() { return 1; }

HRESULT Rappel::ScheduledFrameCompleted(IDeckLinkVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult resultat) {
    // L'instant où la fin de l'image est arrivée, pour le journal de diffusion.
    std::chrono::steady_clock::time_point arrivee{};
    std::chrono::system_clock::time_point heure{};
    if (journal) {
        arrivee = std::chrono::steady_clock::now();
        heure = std::chrono::system_clock::now();
    }
    // Les compteurs d'abord, sans verrou : la ligne d'état les lit sans verrou elle aussi.
    switch (resultat) {
    case bmdOutputFrameCompleted:
        E.affichees.fetch_add(1);
        break;
    case bmdOutputFrameDisplayedLate:
        E.affichees.fetch_add(1);
        E.enRetard.fetch_add(1);
        break;
    case bmdOutputFrameDropped:
        E.perdues.fetch_add(1);
        break;
    default:  // vidée, ou une valeur que l'interface ne définit pas
        E.videes.fetch_add(1);
        break;
    }
    retourDeLaCarte(image, journal, resultat, arrivee, heure);
    return S_OK;
}

HRESULT Rappel::ScheduledPlaybackHasStopped() {
    reveillerPreneurs();
    return S_OK;
}
