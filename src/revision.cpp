// La révision d'un exécutable : ce fichier est compilé une fois par révision, avec
// VORMEL_REVISION, et chaque exécutable lie le sien (revision.hpp). Sans VORMEL_REVISION,
// c'est la révision courante.
#include "revision.hpp"

#ifndef VORMEL_REVISION
#define VORMEL_REVISION 4
#endif
static_assert(VORMEL_REVISION >= 1 && VORMEL_REVISION <= 4, "VORMEL_REVISION va de 1 à 4");

extern const int revisionProgramme = VORMEL_REVISION;
