// Source de répartition : charge le pilote de la carte à l'exécution, au premier appel
// d'un point d'entrée, une seule fois et de façon sûre entre fils. Sans pilote, les points
// d'entrée rendent nul et le programme dit le pilote absent.
//
// Sur macOS : le cadriciel installé, ouvert avec les fonctions de paquet de CoreFoundation.
// Ailleurs : la carte virtuelle, cherchée à côté de l'exécutable (arbre de construction)
// puis dans le dossier de bibliothèques de l'installation, relatif à l'exécutable. Aucune
// variable d'environnement n'entre dans ce choix.
#include "DeckLinkAPI.h"

#include <mutex>

#if defined(__APPLE__)

namespace {
typedef IDeckLinkIterator* (*CreerIterateur)(void);
typedef IDeckLinkAPIInformation* (*CreerInformation)(void);
CreerIterateur creerIterateur = nullptr;
CreerInformation creerInformation = nullptr;
std::once_flag chargement;

void charger() {
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/Library/Frameworks/DeckLinkAPI.framework"),
                                                 kCFURLPOSIXPathStyle, true);
    if (!url) return;
    CFBundleRef paquet = CFBundleCreate(kCFAllocatorDefault, url);  // gardé jusqu'à la fin du processus
    CFRelease(url);
    if (!paquet) return;
    creerIterateur = (CreerIterateur) CFBundleGetFunctionPointerForName(paquet, CFSTR("CreateDeckLinkIteratorInstance_0004"));
    creerInformation = (CreerInformation) CFBundleGetFunctionPointerForName(paquet, CFSTR("CreateDeckLinkAPIInformationInstance_0001"));
}
}  // namespace

#else

#include "pilote.h"

#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>

#ifndef VORMEL_PILOTE_RELATIF
#define VORMEL_PILOTE_RELATIF "../lib/vormel-sdi"
#endif

namespace {
VormelCreerIterateur creerIterateur = nullptr;
VormelCreerInformation creerInformation = nullptr;
std::once_flag chargement;

std::string dossierExecutable() {
    char chemin[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", chemin, sizeof chemin - 1);
    if (n <= 0) return {};
    chemin[n] = 0;
    std::string s(chemin);
    auto barre = s.rfind('/');
    return barre == std::string::npos ? std::string() : s.substr(0, barre);
}

void charger() {
    const std::string dossier = dossierExecutable();
    if (dossier.empty()) return;
    // La bibliothèque reste chargée jusqu'à la fin du processus : ses objets peuvent vivre
    // aussi longtemps que le programme.
    for (const std::string& candidat : {dossier + "/" VORMEL_NOM_PILOTE,
                                        dossier + "/" VORMEL_PILOTE_RELATIF "/" VORMEL_NOM_PILOTE}) {
        void* bibliotheque = dlopen(candidat.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!bibliotheque) continue;
        creerIterateur = (VormelCreerIterateur) dlsym(bibliotheque, VORMEL_SYMBOLE_ITERATEUR);
        creerInformation = (VormelCreerInformation) dlsym(bibliotheque, VORMEL_SYMBOLE_INFORMATION);
        return;
    }
}
}  // namespace

#endif

extern "C" IDeckLinkIterator* CreateDeckLinkIteratorInstance(void) {
    std::call_once(chargement, charger);
    return creerIterateur ? creerIterateur() : nullptr;
}

extern "C" IDeckLinkAPIInformation* CreateDeckLinkAPIInformationInstance(void) {
    std::call_once(chargement, charger);
    return creerInformation ? creerInformation() : nullptr;
}
