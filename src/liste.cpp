#include "liste.hpp"

#include "sortie.hpp"

// À remplir.
void liste() { dire("{\"pilote\":false,\"cartes\":[]}"); }
