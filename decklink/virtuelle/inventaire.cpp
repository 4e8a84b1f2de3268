// L'inventaire : itérateur de cartes, cartes, attributs, information de version, modes
// d'affichage. Objets sans état propre : ils lisent l'installation, qu'ils gardent en vie
// par une référence partagée (les cartes et modes désignés en font partie).
#include "sortie.hpp"

#include <mutex>

namespace virtuelle {

namespace {

// Stores the Mode by reference, not by copy, so the mode handed in must be an element of the very
// installation passed with it; a temporary or a local copy would dangle once the constructor's
// caller returns.
class ModeAffichage final : public ObjetCom<IDeckLinkDisplayMode> {
public:
    ModeAffichage(std::shared_ptr<Installation> installation, const Mode& mode)
        : installation_(std::move(installation)), mode_(mode) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        return repondre(iid, sortie, {&IID_IDeckLinkDisplayMode});
    }
    HRESULT GetName(CFStringRef* name) override { return donnerTexte(&mode_.nom, name); }
    BMDDisplayMode GetDisplayMode(void) override { return mode_.id; }
    long GetWidth(void) override { return mode_.largeur; }
    long GetHeight(void) override { return mode_.hauteur; }
    // The rate is given as a fraction, duration over scale: a mode with duree 1000 and echelle
    // 25000 lasts 1/25 s per frame, hence 25 frames per second. Both pointers are tested before
    // either is written, so a refused call changes nothing.
    HRESULT GetFrameRate(BMDTimeValue* frameDuration, BMDTimeScale* timeScale) override {
        if (!frameDuration || !timeScale) return E_POINTER;
        *frameDuration = mode_.duree;
        *timeScale = mode_.echelle;
        return S_OK;
    }
    BMDFieldDominance GetFieldDominance(void) override { return mode_.champs; }
    BMDDisplayModeFlags GetFlags(void) override { return 0; }

private:
    // No method reads this member. It is here only to keep alive the vector that holds mode_, so
    // removing it as unused would leave the reference dangling.
    std::shared_ptr<Installation> installation_;
    const Mode& mode_;
};

class IterateurModes final : public ObjetCom<IDeckLinkDisplayModeIterator> {
public:
    IterateurModes(std::shared_ptr<Installation> installation, const Carte& carte)
        : installation_(std::move(installation)), carte_(carte) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        return repondre(iid, sortie, {&IID_IDeckLinkDisplayModeIterator});
    }
    // With two modes, the first two calls return S_OK and an object; the third returns S_FALSE and
    // a null pointer, as does each later call, since suivant_ stays at 2. A card without modes
    // answers S_FALSE at once.
    HRESULT Next(IDeckLinkDisplayMode** mode) override {
        if (!mode) return E_POINTER;
        // The bound test and the increment must stay under one lock, otherwise two threads could
        // receive the same mode or step past the end.
        std::lock_guard<std::mutex> garde(verrou_);
        if (suivant_ >= carte_.modes.size()) {
            *mode = nullptr;
            return S_FALSE;
        }
        *mode = new ModeAffichage(installation_, carte_.modes[suivant_++]);
        return S_OK;
    }

private:
    std::shared_ptr<Installation> installation_;
    const Carte& carte_;
    std::mutex verrou_;
    size_t suivant_ = 0;
};

class Attributs final : public ObjetCom<IDeckLinkProfileAttributes> {
public:
    Attributs(std::shared_ptr<Installation> installation, const Carte& carte)
        : installation_(std::move(installation)), carte_(carte) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        return repondre(iid, sortie, {&IID_IDeckLinkProfileAttributes});
    }
    // Two failures are kept apart: E_INVALIDARG for an identifier not handled here, E_FAIL for a
    // handled one whose value the installation leaves unset. In both cases *value is not written.
    HRESULT GetFlag(BMDDeckLinkAttributeID id, bool* value) override {
        if (!value) return E_POINTER;
        // Points at the optional itself rather than at its bool, so that "unset" can still be told
        // from "false" after the choice.
        const std::optional<bool>* drapeau = nullptr;
        if (id == BMDDeckLinkSupportsHDRMetadata) drapeau = &carte_.hdr;
        else if (id == BMDDeckLinkSupportsColorspaceMetadata) drapeau = &carte_.annonceEspace;
        else return E_INVALIDARG;
        if (!drapeau->has_value()) return E_FAIL;
        *value = **drapeau;
        return S_OK;
    }
    // Same convention as GetFlag. persistant and video are unset by default and then give E_FAIL;
    // branchements is a plain integer, so that branch cannot fail this way.
    HRESULT GetInt(BMDDeckLinkAttributeID id, int64_t* value) override {
        if (!value) return E_POINTER;
        std::optional<int64_t> v;
        if (id == BMDDeckLinkPersistentID) v = carte_.persistant;
        else if (id == BMDDeckLinkVideoIOSupport) v = carte_.video;
        else if (id == BMDDeckLinkVideoOutputConnections) v = carte_.branchements;
        else return E_INVALIDARG;
        if (!v) return E_FAIL;
        *value = *v;
        return S_OK;
    }
    HRESULT GetFloat(BMDDeckLinkAttributeID, double* value) override { return value ? E_INVALIDARG : E_POINTER; }
    // No text attribute is offered, but the output is still set to null so that the caller does
    // not mistake an old value for a string to release.
    HRESULT GetString(BMDDeckLinkAttributeID, CFStringRef* value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        return E_INVALIDARG;
    }

private:
    std::shared_ptr<Installation> installation_;
    const Carte& carte_;
};

// One object per call to the iterator's Next. It answers for the card itself and is the way to the
// card's attributes and output, which are separate objects with their own reference counts.
class Appareil final : public ObjetCom<IDeckLink> {
public:
    Appareil(std::shared_ptr<Installation> installation, const Carte& carte)
        : installation_(std::move(installation)), carte_(carte) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        if (!sortie) return E_POINTER;
        // Unlike the output, attributes are created anew at each request, since they hold nothing
        // that must be shared. The cast to the interface comes before the conversion to void*,
        // because the caller will read the pointer as that interface.
        if (memeIid(iid, IID_IDeckLinkProfileAttributes)) {
            *sortie = carte_.attributs ? static_cast<IDeckLinkProfileAttributes*>(new Attributs(installation_, carte_))
                                       : nullptr;
            return *sortie ? S_OK : E_NOINTERFACE;
        }
        if (memeIid(iid, IID_IDeckLinkOutput_v14_2_1)) {
            // Une carte de capture seule n'a pas de sortie, comme chez un vrai pilote ;
            // `interface` faux retire la sortie d'une carte qui dit pourtant en avoir une.
            const bool captureSeule = carte_.video && !(*carte_.video & bmdDeviceSupportsPlayback);
            // A card whose video is unset is not treated as capture-only: the && stops before the
            // dereference, and the output remains available.
            if (!carte_.interface || captureSeule) {
                *sortie = nullptr;
                return E_NOINTERFACE;
            }
            // Une seule sortie par objet carte : chaque demande rend la même.
            std::lock_guard<std::mutex> garde(verrou_);
            // Created on first request. The uniqueness holds for this object only: iterating again
            // gives another Appareil with its own Sortie, and the installation's `prises` is what
            // arbitrates between them for one card.
            if (!sortie_) sortie_ = new Sortie(installation_, carte_);
            // The reference from new stays with sortie_ until the destructor; this second one
            // belongs to the caller, who must release it.
            sortie_->AddRef();
            *sortie = static_cast<IDeckLinkOutput_v14_2_1*>(sortie_);
            return S_OK;
        }
        return repondre(iid, sortie, {&IID_IDeckLink});
    }
    // An unset name goes to donnerTexte as a null pointer, which keeps it distinct from a name
    // that is set but empty.
    HRESULT GetModelName(CFStringRef* name) override { return donnerTexte(carte_.modele ? &*carte_.modele : nullptr, name); }
    HRESULT GetDisplayName(CFStringRef* name) override { return donnerTexte(carte_.nom ? &*carte_.nom : nullptr, name); }

private:
    // Gives back only this object's own reference, so an output the program still holds outlives
    // its card object. Being private, the destructor also prevents instances on the stack.
    ~Appareil() override {
        if (sortie_) sortie_->Release();
    }
    std::shared_ptr<Installation> installation_;
    const Carte& carte_;
    std::mutex verrou_;
    Sortie* sortie_ = nullptr;
};

class IterateurCartes final : public ObjetCom<IDeckLinkIterator> {
public:
    explicit IterateurCartes(std::shared_ptr<Installation> installation) : installation_(std::move(installation)) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        return repondre(iid, sortie, {&IID_IDeckLinkIterator});
    }
    // Follows the order of the `cartes` vector, not Carte::index. Each iterator has its own
    // position, so a new one starts again from the first card.
    HRESULT Next(IDeckLink** carte) override {
        if (!carte) return E_POINTER;
        std::lock_guard<std::mutex> garde(verrou_);
        if (suivante_ >= installation_->cartes.size()) {
            *carte = nullptr;
            return S_FALSE;
        }
        *carte = new Appareil(installation_, installation_->cartes[suivante_++]);
        return S_OK;
    }

private:
    std::shared_ptr<Installation> installation_;
    std::mutex verrou_;
    size_t suivante_ = 0;
};

class Information final : public ObjetCom<IDeckLinkAPIInformation> {
public:
    explicit Information(std::shared_ptr<Installation> installation) : installation_(std::move(installation)) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        return repondre(iid, sortie, {&IID_IDeckLinkAPIInformation});
    }
    HRESULT GetFlag(BMDDeckLinkAPIInformationID, bool* value) override { return value ? E_INVALIDARG : E_POINTER; }
    HRESULT GetInt(BMDDeckLinkAPIInformationID, int64_t* value) override { return value ? E_INVALIDARG : E_POINTER; }
    HRESULT GetFloat(BMDDeckLinkAPIInformationID, double* value) override { return value ? E_INVALIDARG : E_POINTER; }
    // Clears the output before looking at the identifier, so an unknown one leaves null behind
    // rather than an undefined pointer. The version is the only information served; the three
    // other getters refuse every identifier.
    HRESULT GetString(BMDDeckLinkAPIInformationID id, CFStringRef* value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        if (id != BMDDeckLinkAPIVersion) return E_INVALIDARG;
        return donnerTexte(&*installation_->version, value);
    }

private:
    std::shared_ptr<Installation> installation_;
};

}  // namespace

// The caller receives the new object's initial reference. `mode` must belong to `installation`,
// and the same goes for `carte` in the next function.
IDeckLinkDisplayMode* creerModeAffichage(std::shared_ptr<Installation> installation, const Mode& mode) {
    return new ModeAffichage(std::move(installation), mode);
}

IDeckLinkDisplayModeIterator* creerIterateurModes(std::shared_ptr<Installation> installation, const Carte& carte) {
    return new IterateurModes(std::move(installation), carte);
}

// `installation` must not be null: Next dereferences it without a test, whereas installation()
// returns null when the driver is absent. That case has to be settled before coming here.
IDeckLinkIterator* creerIterateurCartes(std::shared_ptr<Installation> installation) {
    return new IterateurCartes(std::move(installation));
}

IDeckLinkAPIInformation* creerInformation(std::shared_ptr<Installation> installation) {
    return new Information(std::move(installation));
}

}  // namespace virtuelle

