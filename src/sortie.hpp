// Lignes d'événement et petits outils de texte.
//
// Tout ce que le programme dit à son parent passe par `dire` : une ligne entière de JSON sur
// la sortie standard, écrite par un seul fil (un Ecrivain, ecrivain.hpp) dans l'ordre des
// appels, d'un seul write par ligne (ou par morceaux de PIPE_BUF pour une ligne plus longue).
// `dire` met la ligne en file ; aucun fil de la lecture n'attend jamais un parent qui ne lit
// plus pour une ligne `etat` ou `erreur`. Les autres fonctions sont sans état et sûres sur
// tout fil.
//
// File pleine (le parent lit moins vite qu'on ne lui écrit) : les lignes `etat` sont jetées
// (la suivante dira les chiffres du moment), puis les lignes `erreur` au-delà de 20 par
// seconde ; toute autre ligne est gardée, et celui qui la dit attend qu'il y ait de la place,
// comme une écriture bloquante le ferait attendre : la boucle de commande ne lit pas plus vite
// que le parent ne lit, et rien ne se perd. Ce n'est jamais une attente sans fin : un parent
// qui n'a plus rien lu depuis 5 secondes n'est plus attendu (la ligne est gardée au-delà de la
// file, jusqu'au plafond de 65536 lignes en attente). Une ligne dite sous un verrou que
// d'autres fils attendent passe par `direSansAttendre` : elle prend une place réservée.
// Dès que la file se vide, une ligne dit ce qui a été jeté :
//   {"ev":"omises","etat":N,"erreur":M,"autres":K}
// (`autres` ne compte que des lignes gardées au-delà du plafond, qu'un parent qui lit
// n'atteint pas). Une sortie standard non bloquante est attendue (poll), jamais perdue.
#ifndef VORMEL_SORTIE_HPP
#define VORMEL_SORTIE_HPP

#include "plateforme.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Met la ligne (sans son saut de ligne) en file pour la sortie standard, et rend la main :
// la ligne est écrite plus tard, par le fil de la sortie, suivie d'un saut de ligne. File
// pleine, une ligne gardée attend sa place (voir plus haut). Rend false si la ligne a été
// jetée (file pleine, ou sortie finie).
bool dire(std::string ligne);
bool dire(const char* ligne);
// De même, sans jamais attendre : pour une ligne dite sous un verrou que d'autres fils de la
// lecture peuvent attendre. Une ligne gardée prend alors une place réservée.
bool direSansAttendre(std::string ligne);

// Attend que tout ce qui a été dit soit écrit (ou perdu sur une sortie fermée), tant que le
// parent lit : renonce quand il n'a rien pris depuis `delai`. true si tout est écrit.
bool attendreSortie(std::chrono::steady_clock::duration delai);

// {"ev":"erreur","quoi":<quoi entre guillemets>}
void erreur(std::string_view quoi);

// Le texte en chaîne JSON, guillemets compris. Guillemet et barre inverse précédés d'une
// barre ; octets de contrôle en \u00xx ; caractères UTF-8 bien formés tels quels. Un octet
// qui n'appartient à aucun caractère UTF-8 bien formé est écrit \u00xx lui aussi (sa valeur) :
// la ligne reste du JSON que le parent peut lire, quels que soient les octets reçus.
std::string json(std::string_view s);
// Le texte n'est fait que de caractères UTF-8 bien formés.
bool utf8Valide(std::string_view s);

// Une chaîne du pilote en UTF-8 (511 octets au plus, coupée entre deux caractères). Prend
// la chaîne de l'appelant et la rend (CFRelease ou free, selon le système). Nulle : texte vide.
std::string texte(ChainePilote chaine);

// Code de quatre caractères vers texte (coupé au premier octet nul) et retour.
std::string quatre(uint32_t code);
uint32_t versQuatre(const char* s);

// Formate dans un tampon de `taille` octets, comme snprintf, sans jamais couper une ligne
// JSON au milieu d'un jeton : si le texte ne tient pas, il est rendu entier (le tampon fixe
// ne sert qu'à l'habitude ; la ligne compte plus que sa longueur).
std::string formater(size_t taille, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
