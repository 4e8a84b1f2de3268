// La lecture des options de `joue`, et les textes d'aide et de version du programme.
//
// Appelé par main seul, sur le fil principal, avant que `joue` ne commence ; sans état, ne
// lit que ses arguments et n'écrit rien : c'est main qui dit les notes, dans leur ordre.
//
// Les valeurs rendues sont celles que lit le programme depuis toujours (options par paires
// nom, valeur ; la dernière occurrence l'emporte ; un nom inconnu consomme l'argument qui le
// suit ; un nom en dernière place, sans valeur, est ignoré ; les nombres lus comme atoi,
// saturés aux entiers 32 bits ; un mode ou un format qui n'a pas quatre octets vaut le code 0).
// Rien n'y est refusé : `joue` et la carte décident. Mais chaque chose que `joue` ne prendra
// pas telle qu'elle a été écrite a sa note, pour que le parent (ou la personne qui a tapé la
// commande) voie pourquoi, sans avoir à deviner qu'une faute de frappe a été ignorée.
#ifndef VORMEL_LIGNE_COMMANDE_HPP
#define VORMEL_LIGNE_COMMANDE_HPP

#include "joue/joue.hpp"
#include "sortie.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct OptionsJoue {
    // Ce qui va à `joue` ; le mode et le format de pixel par défaut sont Hp25 et v210. Le
    // journal de diffusion absent, pas de journal ; donné, même vide, il va à la mise en place,
    // qui refuse ce qui n'est pas un fichier ordinaire (un chemin vide aussi).
    DemandeJoue demande = parDefaut();
    // Le texte (`quoi`) de chaque note, dans l'ordre des arguments, puis celles des valeurs que
    // la mise en place ramène (voies, avance).
    std::vector<std::string> notes;

    static DemandeJoue parDefaut() {
        DemandeJoue d;
        d.mode = versQuatre("Hp25");
        d.pixel = versQuatre("v210");
        return d;
    }
};

// Les `n` arguments qui suivent "joue".
OptionsJoue lireOptionsJoue(int n, const char* const* arguments);

// L'aide complète (--help) et la ligne de version (--version) de cet exécutable, chacune
// terminée par un saut de ligne.
std::string texteAide();
std::string texteVersion();

#endif
