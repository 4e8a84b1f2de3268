// Inventaire des cartes : un document JSON sur une ligne, par `dire`. Fil principal seul.
#ifndef VORMEL_LISTE_HPP
#define VORMEL_LISTE_HPP

void liste();

#endif
