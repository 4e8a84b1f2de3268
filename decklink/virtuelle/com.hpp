// Le socle COM des objets du pilote : compte de références atomique, libération à zéro,
// QueryInterface selon une liste d'identifiants.
//
// Chaque objet du pilote n'implémente qu'une chaîne d'interfaces (l'une dérivant de
// l'autre), si bien que le même pointeur vaut pour toutes celles qu'il offre.
#ifndef VORMEL_VIRTUELLE_COM_HPP
#define VORMEL_VIRTUELLE_COM_HPP

#include "DeckLinkAPI.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

namespace virtuelle {

inline bool memeIid(const REFIID& a, const REFIID& b) { return std::memcmp(&a, &b, sizeof(REFIID)) == 0; }

inline const REFIID iidIUnknown = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

template <class Interface>
class ObjetCom : public Interface {
public:
    ULONG AddRef() override { return compte_.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG reste = compte_.fetch_sub(1) - 1;
        if (reste == 0) delete this;
        return reste;
    }

protected:
    ObjetCom() = default;
    ~ObjetCom() override = default;

    // Répond pour IUnknown et les identifiants donnés ; tout autre : E_NOINTERFACE.
    HRESULT repondre(REFIID iid, LPVOID* sortie, std::initializer_list<const REFIID*> offertes) {
        if (!sortie) return E_POINTER;
        bool offerte = memeIid(iid, iidIUnknown);
        for (const REFIID* o : offertes) offerte = offerte || memeIid(iid, *o);
        if (!offerte) {
            *sortie = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *sortie = static_cast<Interface*>(this);
        return S_OK;
    }

private:
    std::atomic<ULONG> compte_{1};
};

// Une chaîne CFStringRef neuve, que l'appelant rend par CFRelease.
inline HRESULT donnerTexte(const std::string* texte, CFStringRef* sortie) {
    if (!sortie) return E_POINTER;
    *sortie = nullptr;
    if (!texte) return E_FAIL;
    *sortie = CFStringCreateWithCString(kCFAllocatorDefault, texte->c_str(), kCFStringEncodingUTF8);
    return *sortie ? S_OK : E_OUTOFMEMORY;
}

}  // namespace virtuelle

#endif
