// La veille du processus : un fil qui attend SIGTERM, SIGINT et SIGHUP et surveille le parent,
// et qui dans les deux cas demande la fin de la lecture (demanderFinDuProcessus).
//
// `noterParent` est le tout premier geste de main : elle retient le parent et, sous Linux,
// demande au système le signal de mort du parent (SIGURG, ignoré par défaut), avant que rien
// d'autre ne tourne. Un parent mort avant ce premier geste ne laisse aucune trace (le processus
// est déjà rattaché à un autre, et un parent de numéro 1 peut être le vrai, dans un conteneur) :
// c'est au parent de ne pas laisser son bout de l'entrée standard à d'autres (close-on-exec),
// pour que sa mort la ferme.
//
// `preparerVeille` se fait ensuite, avant qu'aucun fil ne soit lancé : elle bloque ces signaux
// dans le fil principal, dont tous les autres fils héritent ; seul le fil de veille les reçoit.
// Un premier signal finit la séance comme la fin de l'entrée (la mise en place en cours
// s'achève d'abord ; `liste` s'achève et rend 0). Un second pour la même séance (pendant son
// démontage) termine le processus aussitôt, par l'action ordinaire du signal.
//
// Le parent est regardé toutes les 500 ms : quand l'identifiant du parent change, il est mort
// (quelle que soit la plate-forme). Le signal de mort du parent avance seulement ce regard : il
// vient aussi quand le fil du parent qui nous a lancés finit, le parent encore en vie ; seul le
// changement d'identifiant compte.
//
// Le gestionnaire des signaux ne fait que les compter (et réveiller le fil par un tuyau, s'il a
// pu être ouvert ; sans tuyau, le signal interrompt l'attente du fil, seul à le recevoir).
// Faute de pouvoir lancer le fil, les signaux sont reçus par n'importe quel fil et la boucle de
// commande fait le regard elle-même (`regarderSansVeille`), quand elle attend l'entrée ; un
// second signal termine alors le processus depuis le gestionnaire. `veilleReduite` le dit.
#ifndef VORMEL_VEILLE_HPP
#define VORMEL_VEILLE_HPP

void noterParent();
void preparerVeille();

// Sans fil de veille : les signaux reçus et le parent, regardés par l'appelant (le fil
// principal, à chaque tranche de son attente de l'entrée). Sans effet quand le fil veille.
void regarderSansVeille();

// Vrai quand le fil de veille manque (`joue` le dit par une note).
bool veilleReduite();

#endif
