// Petite doublure de CoreFoundation pour les systèmes qui n'en ont pas.
//
// Elle ne fournit que ce dont le programme et le pilote ont besoin : les types et codes
// de résultat COM (IUnknown, HRESULT, REFIID), les identifiants CFUUIDBytes et les
// chaînes CFStringRef.
//
// Propriété des chaînes : une chaîne est créée avec un compte de 1 ; CFRelease le
// diminue et libère à zéro. Chaque objet porte sa propre fonction de libération, celle
// du module qui l'a créé : une chaîne faite par le pilote (bibliothèque chargée à
// l'exécution) et rendue par le programme repart donc toujours vers l'allocateur qui
// l'a donnée, quel que soit le module qui appelle CFRelease.
//
// Fils : CFRetain et CFRelease sont atomiques ; le reste est sans état partagé, sauf la
// table des UUID constants, protégée par un verrou.
#ifndef VORMEL_DOUBLURE_COREFOUNDATION_H
#define VORMEL_DOUBLURE_COREFOUNDATION_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFUUID* CFUUIDRef;

#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)
#define kCFAllocatorSystemDefault ((CFAllocatorRef) nullptr)

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

struct CFUUIDBytes {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

// --- Types COM (ce que CFPlugInCOM.h donne sur macOS) ---
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define STDMETHODCALLTYPE

#define S_OK ((HRESULT) 0x00000000L)
#define S_FALSE ((HRESULT) 0x00000001L)
#define E_UNEXPECTED ((HRESULT) 0x8000FFFFL)
#define E_NOTIMPL ((HRESULT) 0x80000001L)
#define E_OUTOFMEMORY ((HRESULT) 0x80000002L)
#define E_INVALIDARG ((HRESULT) 0x80000003L)
#define E_NOINTERFACE ((HRESULT) 0x80000004L)
#define E_POINTER ((HRESULT) 0x80000005L)
#define E_HANDLE ((HRESULT) 0x80000006L)
#define E_ABORT ((HRESULT) 0x80000007L)
#define E_FAIL ((HRESULT) 0x80000008L)
#define E_ACCESSDENIED ((HRESULT) 0x80000009L)

class IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, LPVOID* ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef(void) = 0;
    virtual ULONG STDMETHODCALLTYPE Release(void) = 0;
};

// --- Objets comptés ---
// En-tête commun de tout objet de la doublure : compte et fonction de libération.
struct __CFObjetDoublure {
    std::atomic<long> compte;
    void (*liberer)(__CFObjetDoublure*);
};

struct __CFString {
    __CFObjetDoublure tete;
    size_t longueur;   // octets UTF-8, sans le zéro final
    char octets[1];    // longueur + 1 octets, terminés par zéro
};

struct __CFUUID {
    __CFObjetDoublure tete;
    CFUUIDBytes octets;
};

inline CFTypeRef CFRetain(CFTypeRef objet) {
    if (objet) const_cast<__CFObjetDoublure*>(static_cast<const __CFObjetDoublure*>(objet))->compte.fetch_add(1);
    return objet;
}

inline void CFRelease(CFTypeRef objet) {
    if (!objet) return;  // le vrai CFRelease plante ici ; la doublure est indulgente
    auto* o = const_cast<__CFObjetDoublure*>(static_cast<const __CFObjetDoublure*>(objet));
    if (o->compte.fetch_sub(1) == 1 && o->liberer) o->liberer(o);
}

inline void __CFLibererChaine(__CFObjetDoublure* o) { std::free(o); }

// Crée une chaîne à partir d'octets UTF-8 (non vérifiés). Le zéro final n'est pas exigé.
inline CFStringRef __CFCreerChaine(const char* octets, size_t longueur) {
    auto* s = static_cast<__CFString*>(std::malloc(sizeof(__CFString) + longueur));
    if (!s) return nullptr;
    new (&s->tete.compte) std::atomic<long>(1);
    s->tete.liberer = &__CFLibererChaine;
    s->longueur = longueur;
    if (longueur) std::memcpy(s->octets, octets, longueur);
    s->octets[longueur] = 0;
    return s;
}

inline CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding) {
    if (!cStr) return nullptr;
    return __CFCreerChaine(cStr, std::strlen(cStr));
}

inline CFIndex CFStringGetLength(CFStringRef chaine) { return chaine ? (CFIndex) chaine->longueur : 0; }

// Comme la vraie : échoue (false) si le tampon ne peut tenir la chaîne et son zéro.
// Dans ce cas la doublure y laisse le début de la chaîne (bufferSize - 1 octets, coupés
// sans égard aux caractères) : l'appelant ne doit pas s'y fier sans le vérifier.
inline Boolean CFStringGetCString(CFStringRef chaine, char* buffer, CFIndex bufferSize, CFStringEncoding encodage) {
    if (!chaine || !buffer || bufferSize <= 0 || encodage != kCFStringEncodingUTF8) return false;
    if ((CFIndex) chaine->longueur + 1 <= bufferSize) {
        std::memcpy(buffer, chaine->octets, chaine->longueur + 1);
        return true;
    }
    std::memcpy(buffer, chaine->octets, (size_t) bufferSize - 1);
    buffer[bufferSize - 1] = 0;
    return false;
}

// Les UUID constants vivent jusqu'à la fin du processus ; la même valeur donne le même objet.
inline CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                                UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11,
                                                UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
    static std::mutex verrou;
    static std::vector<std::unique_ptr<__CFUUID>> constants;
    const CFUUIDBytes voulu = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    std::lock_guard<std::mutex> garde(verrou);
    for (auto& u : constants)
        if (std::memcmp(&u->octets, &voulu, sizeof voulu) == 0) return u.get();
    auto u = std::make_unique<__CFUUID>();
    new (&u->tete.compte) std::atomic<long>(1);
    u->tete.liberer = nullptr;  // constant : jamais libéré
    u->octets = voulu;
    constants.push_back(std::move(u));
    return constants.back().get();
}

inline CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    if (!uuid) return CFUUIDBytes{};
    return uuid->octets;
}

#define IUnknownUUID                                                                                          \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorSystemDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, \
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

#endif
