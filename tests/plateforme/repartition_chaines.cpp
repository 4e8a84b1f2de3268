// Source de répartition d'un SDK de doublure dont les chaînes sont des const char* allouées
// par malloc, que l'appelant rend par free : l'essai de construction la met dans le dossier
// sous le nom DeckLinkAPIDispatch.cpp. Au lieu d'ouvrir un pilote, elle en contient un tout
// petit : une carte qui ne sort pas d'image, un nom de modèle trop long pour le tampon du
// programme (300 « é », 600 octets) et un numéro de version. Le programme construit contre
// ce dossier doit les lire, les couper entre deux caractères et les rendre une fois chacune
// (sous AddressSanitizer, une chaîne oubliée ou rendue deux fois arrête l'essai).
#include "DeckLinkAPI.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HRESULT donner(const std::string& texte, const char** sortie) {
    if (!sortie) return E_POINTER;
    *sortie = strdup(texte.c_str());
    return *sortie ? S_OK : E_OUTOFMEMORY;
}

// Objet compté ordinaire : détruit quand son compte retombe à zéro.
template <class Interface>
class Compte : public Interface {
public:
    HRESULT QueryInterface(REFIID, LPVOID* sortie) override {
        if (sortie) *sortie = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++compte_; }
    ULONG Release() override {
        const ULONG reste = --compte_;
        if (reste == 0) delete this;
        return reste;
    }

protected:
    virtual ~Compte() = default;

private:
    std::atomic<ULONG> compte_{1};
};

class Carte final : public Compte<IDeckLink> {
public:
    HRESULT GetModelName(const char** nom) override {
        std::string long_;
        for (int i = 0; i < 300; ++i) long_ += "\xc3\xa9";
        return donner(long_, nom);
    }
    HRESULT GetDisplayName(const char** nom) override { return donner("Carte de doublure \xc2\xab C \xc2\xbb", nom); }
};

class Iterateur final : public Compte<IDeckLinkIterator> {
public:
    HRESULT Next(IDeckLink** carte) override {
        if (!carte) return E_POINTER;
        *carte = donnee_ ? nullptr : new Carte;
        donnee_ = true;
        return *carte ? S_OK : S_FALSE;
    }

private:
    bool donnee_ = false;
};

class Information final : public Compte<IDeckLinkAPIInformation> {
public:
    HRESULT GetFlag(BMDDeckLinkAPIInformationID, BOOL*) override { return E_NOTIMPL; }
    HRESULT GetInt(BMDDeckLinkAPIInformationID, int64_t*) override { return E_NOTIMPL; }
    HRESULT GetFloat(BMDDeckLinkAPIInformationID, double*) override { return E_NOTIMPL; }
    HRESULT GetString(BMDDeckLinkAPIInformationID id, const char** valeur) override {
        return id == BMDDeckLinkAPIVersion ? donner("14.2.1-doublure", valeur) : E_INVALIDARG;
    }
};

}  // namespace

extern "C" IDeckLinkIterator* CreateDeckLinkIteratorInstance(void) { return new Iterateur; }
extern "C" IDeckLinkAPIInformation* CreateDeckLinkAPIInformationInstance(void) { return new Information; }
