// Lignes d'événement et petits outils de texte.
//
// Tout ce que le programme dit à son parent passe par `dire` : une ligne entière de JSON sur
// la sortie standard, écrite par un seul fil (un Ecrivain, ecrivain.hpp) dans l'ordre des
// appels, d'un seul write par ligne (ou par morceaux de PIPE_BUF pour une ligne plus longue).
// `dire` ne fait que mettre la ligne en file : aucun fil de la lecture n'attend jamais un
// parent qui ne lit plus. On peut l'appeler sous n'importe quel verrou du programme. Les
// autres fonctions sont sans état et sûres sur tout fil.
//
// File pleine (le parent ne lit plus) : seules les lignes `etat` sont jetées (la suivante
// dira les chiffres du moment), puis les lignes `erreur` au-delà de 20 par seconde ; toute
// autre ligne est gardée. Dès que la file se vide, une ligne dit ce qui a été jeté :
//   {"ev":"omises","etat":N,"erreur":M,"autres":K}
// (`autres` ne compte que des lignes gardées au-delà du plafond de 65536 lignes en attente,
// qu'aucun usage légitime n'atteint). Une sortie standard non bloquante est attendue (poll),
// jamais perdue.
#ifndef VORMEL_SORTIE_HPP
#define VORMEL_SORTIE_HPP

#include "plateforme.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Met la ligne (sans son saut de ligne) en file pour la sortie standard, et rend la main :
// la ligne est écrite plus tard, par le fil de la sortie, suivie d'un saut de ligne. Rend
// false si la ligne a été jetée (file pleine, ou sortie finie).
bool dire(std::string ligne);
bool dire(const char* ligne);

// Attend que tout ce qui a été dit soit écrit (ou perdu sur une sortie fermée), au plus
// `delai` ; true si c'est fait.
bool attendreSortie(std::chrono::steady_clock::duration delai);

// {"ev":"erreur","quoi":<quoi entre guillemets>}
void erreur(std::string_view quoi);

// Le texte en chaîne JSON, guillemets compris. Guillemet et barre inverse précédés d'une
// barre ; octets de contrôle en \u00xx ; caractères UTF-8 bien formés tels quels. Un octet
// qui n'appartient à aucun caractère UTF-8 bien formé est écrit \u00xx lui aussi (sa valeur) :
// la ligne reste du JSON que le parent peut lire, quels que soient les octets reçus.
std::string json(std::string_view s);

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
