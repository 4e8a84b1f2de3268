// Source de répartition de la plate-forme virtuelle : charge la carte virtuelle à
// l'exécution, au premier appel d'un point d'entrée, une seule fois et de façon sûre entre
// fils. Sans pilote, les points d'entrée rendent nul et le programme dit le pilote absent.
//
// La carte est cherchée à côté de l'exécutable (arbre de construction) puis dans le dossier
// de bibliothèques de l'installation, relatif à l'exécutable ; sur macOS comme ailleurs.
// Aucune variable d'environnement n'entre dans ce choix. Avec un vrai pilote, c'est la
// source de répartition du SDK du constructeur qui prend cette place (plate-forme
// constructeur) : celle-ci ne charge jamais que la carte virtuelle.
#include "DeckLinkAPI.h"
#include "commun/dossier_executable.hpp"
#include "pilote.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

#ifndef VORMEL_PILOTE_RELATIF
#define VORMEL_PILOTE_RELATIF "../lib/vormel-sdi"
#endif

namespace {
VormelCreerIterateur creerIterateur = nullptr;
VormelCreerInformation creerInformation = nullptr;
std::once_flag chargement;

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

extern "C" IDeckLinkIterator* CreateDeckLinkIteratorInstance(void) {
    std::call_once(chargement, charger);
    return creerIterateur ? creerIterateur() : nullptr;
}

extern "C" IDeckLinkAPIInformation* CreateDeckLinkAPIInformationInstance(void) {
    std::call_once(chargement, charger);
    return creerInformation ? creerInformation() : nullptr;
}
