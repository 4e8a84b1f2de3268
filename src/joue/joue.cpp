#include "joue/joue.hpp"

#include "joue/copie.hpp"
#include "sortie.hpp"

Contexte::Contexte() = default;
Contexte::~Contexte() = default;

// À remplir.
int joue(int, uint32_t, uint32_t, int, int, bool) {
    erreur("pilote Desktop Video absent");
    return 3;
}
