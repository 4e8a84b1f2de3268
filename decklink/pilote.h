// Points d'entrée qu'un pilote chargé par la source de répartition (dispatch.cpp) exporte
// sous ces noms C. La carte virtuelle les fournit.
#ifndef VORMEL_PILOTE_H
#define VORMEL_PILOTE_H

#include "DeckLinkAPI.h"

extern "C" {
typedef IDeckLinkIterator* (*VormelCreerIterateur)(void);
typedef IDeckLinkAPIInformation* (*VormelCreerInformation)(void);
}

#define VORMEL_SYMBOLE_ITERATEUR "vormelCreerIterateur"
#define VORMEL_SYMBOLE_INFORMATION "vormelCreerInformation"
// Le nom du fichier du pilote, donné par la construction (il dépend du système).
#ifndef VORMEL_NOM_PILOTE
#define VORMEL_NOM_PILOTE "libvormel-carte-virtuelle.so"
#endif

#endif
