// La veille du processus : un fil qui attend SIGTERM, SIGINT et SIGHUP et surveille le parent,
// et qui dans les deux cas demande la fin de la lecture (demanderFinDuProcessus).
//
// `preparerVeille` se fait au tout début de main, avant qu'aucun fil ne soit lancé : elle bloque
// ces signaux dans le fil principal, dont tous les autres fils héritent ; seul le fil de veille
// les reçoit. Un premier signal finit la séance comme la fin de l'entrée (la mise en place en
// cours s'achève d'abord ; `liste` s'achève et rend 0). Un second pour la même séance (pendant
// son démontage) termine le processus aussitôt, par l'action ordinaire du signal.
//
// Le parent est regardé toutes les 500 ms : quand l'identifiant du parent change, il est mort
// (quelle que soit la plate-forme). Sous Linux, le signal de mort du parent (SIGURG, ignoré par
// défaut) avance seulement ce regard : il vient aussi quand le fil du parent qui nous a lancés
// finit, le parent encore en vie ; seul le changement d'identifiant compte.
//
// Faute de pouvoir lancer le fil, les signaux retrouvent leur action ordinaire.
#ifndef VORMEL_VEILLE_HPP
#define VORMEL_VEILLE_HPP

void preparerVeille();

#endif
