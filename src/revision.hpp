// La révision du programme : le même code construit aussi les trois révisions antérieures,
// livrées à côté du programme pour les parents écrits contre elles (vormel-sdi-r3, -r2, -r1).
// Chacune n'a pas ce qu'une suivante a ajouté, et rien d'autre ne change :
//   2  la couleur : le message COUL, les images annoncées, "coul" dans `pret`, "hdr" et
//      "annonceEspace" dans `liste` ;
//   3  l'arrêt rend les images remises avant tout départ (un départ suivi d'un arrêt), et
//      l'avance ne compte que les images remises depuis le dernier arrêt ;
//   4  la clé "position" de la ligne `etat` ; l'entrée par mémoire partagée (--entree memoire :
//      avant elle, `memoire` est une entrée inconnue, et l'entrée standard sert).
// Le code ne lit la révision qu'à travers les questions ci-dessous, qui disent ce qu'elles
// demandent.
#ifndef VORMEL_REVISION_HPP
#define VORMEL_REVISION_HPP

#ifndef VORMEL_REVISION
#define VORMEL_REVISION 4
#endif

constexpr int revision = VORMEL_REVISION;
static_assert(revision >= 1 && revision <= 4, "VORMEL_REVISION va de 1 à 4");

// Le message COUL, les images annoncées et ce qui en dit la couleur.
inline bool avecCouleur() { return revision >= 2; }
// L'arrêt d'une séance jamais partie fait rendre ses images par la carte.
inline bool rendAvantDepart() { return revision >= 3; }
// L'avance ne compte que les images remises depuis le dernier arrêt.
inline bool avanceDeSeance() { return revision >= 3; }
// La clé "position" de la ligne `etat`.
inline bool avecPosition() { return revision >= 4; }
// L'entrée par mémoire partagée (--entree memoire, le message CASE).
inline bool avecMemoire() { return revision >= 4; }

#endif
