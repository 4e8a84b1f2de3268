// Points d'entrée du pilote virtuel, cherchés par la source de répartition (dispatch.cpp)
// sous leurs noms C. La bibliothèque est construite en visibilité cachée : seuls ces
// symboles sont exportés.
#include "pilote.h"
#include "sortie.hpp"

#define VORMEL_EXPORTE extern "C" __attribute__((visibility("default")))

VORMEL_EXPORTE IDeckLinkIterator* vormelCreerIterateur(void) {
    auto installation = virtuelle::installation();
    if (!installation) return nullptr;
    return virtuelle::creerIterateurCartes(std::move(installation));
}

VORMEL_EXPORTE IDeckLinkAPIInformation* vormelCreerInformation(void) {
    auto installation = virtuelle::installation();
    if (!installation || !installation->version) return nullptr;
    return virtuelle::creerInformation(std::move(installation));
}

// Réservé aux tests : relit VORMEL_CARTES, pour qu'un même processus essaie plusieurs
// installations. Les objets déjà donnés gardent la leur.
VORMEL_EXPORTE void vormelRelireInstallation(void) { virtuelle::relireInstallation(); }
