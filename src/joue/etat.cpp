#include "joue/etat.hpp"

#include "joue/diffusion.hpp"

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
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        // Une enveloppe revient : c'est l'image qu'elle enveloppe qui redevient libre. Une image
        // inconnue de origines est une image de la carte remise telle quelle.
        // (La conversion vers l'image de la carte ne se fait qu'après la recherche : une
        // enveloppe n'en est pas une.)
        auto trouve = E.origines.find(image);
        auto* cadre =
            trouve != E.origines.end() ? trouve->second : static_cast<IDeckLinkMutableVideoFrame_v14_2_1*>(image);
        // Avant que l'image ne soit libre : une fois reprise, son numéro change.
        if (journal) journal->rendue(cadre, resultat, arrivee, heure);
        E.libres.push_back(cadre);
        E.enVol -= 1;
        auto remise = E.remises.find(cadre);
        if (remise != E.remises.end() && remise->second.aLaCarte) {
            if (remise->second.ancienne) E.anciennes.fetch_sub(1);
            else if (remise->second.acceptee) E.propres.fetch_sub(1);
            remise->second = Etat::Remise{};
        }
    }
    E.reveil.notify_all();
    return S_OK;
}

HRESULT Rappel::ScheduledPlaybackHasStopped() {
    E.reveil.notify_all();
    return S_OK;
}
