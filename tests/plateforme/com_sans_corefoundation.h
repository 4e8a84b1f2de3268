// Types COM d'un SDK de doublure sans CoreFoundation, comme en a un système où les chaînes
// du pilote sont des const char* : l'essai de construction en fait le DeckLinkAPI.h d'un
// dossier de SDK à côté des déclarations du projet réécrites. Rien de CoreFoundation ici,
// pas même CFUUIDBytes : le programme doit s'en passer.
#ifndef VORMEL_COM_SANS_COREFOUNDATION_H
#define VORMEL_COM_SANS_COREFOUNDATION_H

#include <cstdint>

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef void* LPVOID;
// Un booléen à lui, pour que le programme ne puisse pas supposer bool.
typedef int BOOL;

struct REFIID {
    unsigned char byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    unsigned char byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

#define STDMETHODCALLTYPE

#define S_OK ((HRESULT) 0x00000000L)
#define S_FALSE ((HRESULT) 0x00000001L)
#define E_NOTIMPL ((HRESULT) 0x80000001L)
#define E_OUTOFMEMORY ((HRESULT) 0x80000002L)
#define E_INVALIDARG ((HRESULT) 0x80000003L)
#define E_NOINTERFACE ((HRESULT) 0x80000004L)
#define E_POINTER ((HRESULT) 0x80000005L)
#define E_FAIL ((HRESULT) 0x80000008L)

class IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, LPVOID* ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef(void) = 0;
    virtual ULONG STDMETHODCALLTYPE Release(void) = 0;
};

#endif
