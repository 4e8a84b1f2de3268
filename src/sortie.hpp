// Lignes d'événement et petits outils de texte.
//
// Tout ce que le programme dit à son parent passe par `dire` : une ligne entière de JSON
// sur la sortie standard, écrite et vidée sous `sortieVerrou`. `dire` ne prend aucun autre
// verrou : on peut l'appeler sous n'importe quel verrou du programme. Les autres fonctions
// sont sans état et sûres sur tout fil.
#ifndef VORMEL_SORTIE_HPP
#define VORMEL_SORTIE_HPP

#include "plateforme.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

extern std::mutex sortieVerrou;

// Écrit la ligne (sans son saut de ligne) puis un saut de ligne, et vide la sortie.
void dire(const std::string& ligne);
void dire(const char* ligne);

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
