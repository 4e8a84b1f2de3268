// La sortie d'une carte virtuelle (IDeckLinkOutput_v14_2_1) : activation, modes, mise en
// file des images, départ et arrêt de la lecture.
//
// Ce fichier ne tient que l'interface que voit le programme ; l'état vit dans le noyau
// (noyau.hpp), le temps et les fils dans horloge.cpp, le son dans son.cpp, les images
// dans images.cpp. Chaque méthode prend le verrou du noyau le temps de lire ou de changer
// l'état, jamais pendant un appel au programme.
#include "noyau.hpp"
#include "sortie.hpp"

#include <new>

namespace virtuelle {

Sortie::Sortie(std::shared_ptr<Installation> installation, const Carte& carte)
    : n_(std::make_shared<Noyau>(std::move(installation), carte)) {}

Sortie::~Sortie() {
    if (n_->sonActif) DisableAudioOutput();
    if (n_->activee) DisableVideoOutput();
    SetScheduledFrameCompletionCallback(nullptr);
    n_->finirFils();
}

HRESULT Sortie::QueryInterface(REFIID iid, LPVOID* sortie) {
    return repondre(iid, sortie, {&IID_IDeckLinkOutput_v14_2_1});
}

HRESULT Sortie::DoesSupportVideoMode(BMDVideoConnection connection, BMDDisplayMode requestedMode,
                                     BMDPixelFormat requestedPixelFormat, BMDVideoOutputConversionMode conversionMode,
                                     BMDSupportedVideoModeFlags flags, BMDDisplayMode* actualMode, bool* supported) {
    if (!supported) return E_POINTER;
    const Mode* m = n_->carte.trouverMode(requestedMode);
    *supported = connection == bmdVideoConnectionUnspecified && conversionMode == bmdNoVideoOutputConversion &&
                 flags == bmdSupportedVideoModeDefault && m && m->accepte(requestedPixelFormat);
    if (actualMode) *actualMode = *supported ? requestedMode : 0;
    if (*supported) {
        std::lock_guard<std::mutex> garde(n_->verrou);
        n_->pixelConfirme[requestedMode] = requestedPixelFormat;
    }
    return S_OK;
}

HRESULT Sortie::GetDisplayMode(BMDDisplayMode displayMode, IDeckLinkDisplayMode** resultDisplayMode) {
    if (!resultDisplayMode) return E_POINTER;
    const Mode* m = n_->carte.trouverMode(displayMode);
    *resultDisplayMode = m ? creerModeAffichage(n_->inst, *m) : nullptr;
    return m ? S_OK : E_INVALIDARG;
}

HRESULT Sortie::GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) {
    if (!iterator) return E_POINTER;
    *iterator = creerIterateurModes(n_->inst, n_->carte);
    return S_OK;
}

// Faute de descripteurs (le fichier du verrou), de fils ou de mémoire, l'activation répond
// E_OUTOFMEMORY, comme un pilote à qui le système refuse ce qu'il lui faut : rien à voir
// avec une sortie tenue ailleurs (E_ACCESSDENIED). Aucune exception ne sort d'ici.
HRESULT Sortie::EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags) {
    const Mode* m = n_->carte.trouverMode(displayMode);
    if (!m) return E_INVALIDARG;
    if (n_->carte.pannes.sortiePrise) {
        n_->refus("EnableVideoOutput", "panne sortiePrise : la sortie est tenue ailleurs");
        return E_ACCESSDENIED;
    }
    try {
        std::lock_guard<std::mutex> garde(n_->inst->verrouPrises);
        if (!n_->inst->prises.insert(n_->carte.index).second) return E_ACCESSDENIED;
    } catch (const std::bad_alloc&) {
        n_->refus("EnableVideoOutput", "mémoire insuffisante");
        return E_OUTOFMEMORY;
    }
    const auto relacher = [&] {
        std::lock_guard<std::mutex> gardePrises(n_->inst->verrouPrises);
        n_->inst->prises.erase(n_->carte.index);
    };
    std::lock_guard<std::mutex> garde(n_->verrou);
    std::string raison;
    bool manque = false, prise = false;
    try {
        prise = n_->prise.prendre(*n_->inst, n_->carte, raison, manque);
    } catch (const std::bad_alloc&) {
        manque = true;
        raison = "mémoire insuffisante";
    }
    if (prise) raison = n_->lancerFils(n_);
    if (!prise || !raison.empty()) {
        if (prise) {
            manque = true;
            n_->prise.rendre();
        }
        relacher();
        n_->refus("EnableVideoOutput", raison);
        return manque ? E_OUTOFMEMORY : E_ACCESSDENIED;
    }
    n_->activee = true;
    ++n_->activation;
    n_->mode = m;
    n_->appels = 0;
    n_->departs = 0;
    n_->acceptees = 0;
    n_->tempsArret = Temps{};
    auto pixel = n_->pixelConfirme.find(displayMode);
    n_->inst->noter("sortie", n_->carte.index,
                    {{"mode", texteCode(displayMode)},
                     {"pixel", pixel != n_->pixelConfirme.end() ? ojson(texteCode(pixel->second)) : ojson()}});
    return S_OK;
}

HRESULT Sortie::DisableVideoOutput(void) {
    std::unique_lock<std::mutex> l(n_->verrou);
    if (!n_->activee) return E_ACCESSDENIED;
    const int64_t t = maintenant();
    // Même gelée, la carte rend tout ce qu'elle tient quand on éteint sa sortie.
    if (n_->enMarche) n_->arreter(t, true);
    else n_->vider(t + n_->retardLivraison());
    n_->activee = false;
    n_->attendreLivraisons(l);
    n_->mode = nullptr;
    const int64_t tenues = n_->tenues;
    n_->prise.rendre();
    l.unlock();
    {
        std::lock_guard<std::mutex> garde(n_->inst->verrouPrises);
        n_->inst->prises.erase(n_->carte.index);
    }
    n_->inst->noter("finSortie", n_->carte.index, {{"tenues", tenues}});
    return S_OK;
}


HRESULT Sortie::DisplayVideoFrameSync(IDeckLinkVideoFrame_v14_2_1* theFrame) {
    if (!theFrame) return E_INVALIDARG;
    const Mode* mode = nullptr;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->activee) return E_ACCESSDENIED;
        mode = n_->mode;
    }
    if (n_->carte.pannes.fixe) {
        n_->refus("DisplayVideoFrameSync", "panne fixe");
        return E_FAIL;
    }
    if (std::string raison = ecart(theFrame, *mode); !raison.empty()) {
        n_->refus("DisplayVideoFrameSync", raison);
        return E_INVALIDARG;
    }
    ojson meta;
    std::optional<uint32_t> crc;
    n_->lireAntenne(theFrame, theFrame->GetRowBytes(), theFrame->GetHeight(), std::nullopt, meta, crc);
    ojson j;
    j["meta"] = meta;
    if (n_->inst->empreintes) j["crc"] = crc ? ojson(hex8(*crc)) : ojson();
    n_->inst->noter("fixe", n_->carte.index, j);
    return S_OK;
}

HRESULT Sortie::ScheduleVideoFrame(IDeckLinkVideoFrame_v14_2_1* theFrame, BMDTimeValue displayTime,
                                   BMDTimeValue displayDuration, BMDTimeScale timeScale) {
    if (!theFrame) return E_INVALIDARG;
    const Mode* mode = nullptr;
    uint64_t rangAppel = 0, activation = 0;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->activee) return E_ACCESSDENIED;
        mode = n_->mode;
        rangAppel = n_->appels++;
        activation = n_->activation;
    }
    if (n_->carte.pannes.refuse.count((int64_t) rangAppel)) {
        n_->refus("ScheduleVideoFrame", "panne refuse : appel " + std::to_string(rangAppel));
        return E_FAIL;
    }
    if (std::string raison = ecart(theFrame, *mode); !raison.empty()) {
        n_->refus("ScheduleVideoFrame", raison);
        return E_INVALIDARG;
    }
    if (displayDuration <= 0 || timeScale <= 0) return E_INVALIDARG;
    // Sans mémoire pour l'entrée de la file, l'image est refusée, et rien n'est changé.
    std::unique_ptr<Entree> e(new (std::nothrow) Entree);
    if (!e) return E_OUTOFMEMORY;
    e->image = theFrame;
    e->temps = displayTime;
    e->duree = displayDuration;
    e->echelle = timeScale;
    e->rangee = theFrame->GetRowBytes();
    e->hauteur = theFrame->GetHeight();
    theFrame->AddRef();
    std::unique_lock<std::mutex> l(n_->verrou);
    bool place = n_->activee && n_->activation == activation;
    try {
        if (place) n_->file.reserve(n_->file.size() + 1);
    } catch (const std::bad_alloc&) {
        place = false;
    }
    if (!place) {
        const bool active = n_->activee && n_->activation == activation;
        l.unlock();
        theFrame->Release();
        return active ? E_OUTOFMEMORY : E_ACCESSDENIED;
    }
    e->rang = n_->rangs++;
    e->ordre = n_->acceptees++;
    ++n_->tenues;
    // Noté verrou tenu : la ligne précède toujours celle de son achèvement.
    if (n_->inst->journal)
        n_->inst->noter("planifiee", n_->carte.index,
                        {{"temps", e->temps}, {"duree", e->duree}, {"echelle", e->echelle}, {"ordre", e->ordre}});
    n_->file.push_back(std::move(e));
    ++n_->tampon;
    n_->reveilHorloge.notify_all();
    return S_OK;
}

HRESULT Sortie::SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback_v14_2_1* theCallback) {
    // La panne refuse de poser un rappel ; le retirer (nul) marche toujours.
    if (theCallback && n_->carte.pannes.rappel) {
        n_->refus("SetScheduledFrameCompletionCallback", "panne rappel");
        return E_FAIL;
    }
    if (theCallback) theCallback->AddRef();
    std::unique_lock<std::mutex> l(n_->verrou);
    IDeckLinkVideoOutputCallback_v14_2_1* ancien = n_->rappel;
    n_->rappel = theCallback;
    if (std::this_thread::get_id() == n_->idLivraison) {
        // Depuis le rappel lui-même : l'ancien est peut-être encore en cours ; il sera
        // rendu à la fin de la livraison. Attendre ici serait s'attendre soi-même.
        if (ancien) n_->rappelsARendre.push_back(ancien);
        return S_OK;
    }
    // Aucun rappel après le retour : attendre la fin de la livraison en cours.
    if (n_->livraisonEnCours > 0) {
        const uint64_t cible = n_->livraisonsCommencees;
        n_->changement.wait(l, [&] { return n_->livraisonsFinies >= cible; });
    }
    l.unlock();
    if (ancien) ancien->Release();
    return S_OK;
}

HRESULT Sortie::GetBufferedVideoFrameCount(uint32_t* bufferedFrameCount) {
    if (!bufferedFrameCount) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    *bufferedFrameCount = n_->tampon;
    return S_OK;
}


HRESULT Sortie::StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed) {
    std::lock_guard<std::mutex> garde(n_->verrou);
    HRESULT r = S_OK;
    const uint64_t rang = n_->departs++;
    if (!n_->activee) r = E_ACCESSDENIED;
    else if (n_->enMarche) r = E_UNEXPECTED;
    else if (timeScale <= 0 || playbackSpeed != 1.0) r = E_INVALIDARG;
    else if (n_->carte.pannes.depart.count((int64_t) rang)) {
        r = E_FAIL;
        n_->refus("StartScheduledPlayback", "panne depart : appel " + std::to_string(rang));
    }
    n_->inst->noter("depart", n_->carte.index,
                    {{"temps", playbackStartTime}, {"echelle", timeScale}, {"resultat", (uint32_t) r}});
    if (r != S_OK) return r;
    const int64_t t = maintenant();
    n_->enMarche = true;
    ++n_->generation;
    n_->t0 = t;
    n_->depart = playbackStartTime;
    n_->echelleDepart = timeScale;
    n_->creneau = 0;
    n_->demarrerSon(t);
    n_->reveilHorloge.notify_all();
    return S_OK;
}

HRESULT Sortie::StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                      BMDTimeScale timeScale) {
    // Seul l'arrêt immédiat existe ici (le programme n'en demande pas d'autre).
    if (stopPlaybackAtTime != 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> garde(n_->verrou);
    if (!n_->enMarche) return E_UNEXPECTED;
    n_->arreter(maintenant(), false);
    if (actualStopTime && timeScale > 0) *actualStopTime = dansEchelle(n_->tempsArret, timeScale);
    return S_OK;
}

HRESULT Sortie::IsScheduledPlaybackRunning(bool* active) {
    if (!active) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    *active = n_->enMarche;
    return S_OK;
}

HRESULT Sortie::GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime, double* playbackSpeed) {
    if (n_->carte.pannes.horloge) {
        n_->refus("GetScheduledStreamTime", "panne horloge");
        return E_FAIL;
    }
    if (!streamTime) return E_POINTER;
    if (desiredTimeScale <= 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> garde(n_->verrou);
    *streamTime = dansEchelle(n_->tempsCourant(maintenant()), desiredTimeScale);
    if (playbackSpeed) *playbackSpeed = n_->enMarche ? 1.0 : 0.0;
    return S_OK;
}

}  // namespace virtuelle
