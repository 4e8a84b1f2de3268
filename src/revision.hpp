// La révision du programme : la même bibliothèque construit aussi les trois révisions
// antérieures, livrées à côté du programme pour les parents écrits contre elles
// (vormel-sdi-r3, -r2, -r1). Chacune n'a pas ce qu'une suivante a ajouté, et rien d'autre ne
// change :
//   2  la couleur : le message COUL, les images annoncées, "coul" dans `pret`, "hdr" et
//      "annonceEspace" dans `liste` ;
//   3  l'arrêt rend les images remises avant tout départ (un départ suivi d'un arrêt), et
//      l'avance ne compte que les images remises depuis le dernier arrêt ;
//   4  la clé "position" de la ligne `etat` ; l'entrée par mémoire partagée (--entree memoire :
//      avant elle, `memoire` n'ouvre aucune entrée, dit par une `note`, et les images viennent
//      de l'entrée standard) ; le message ETIQ (étiquettes du journal de diffusion) et
//      "etiquette" dans `pret`.
//
// La bibliothèque est compilée une fois ; chaque exécutable (programme, cible de fuzzing,
// essai) fixe sa révision en liant revision.cpp compilé avec la sienne (VORMEL_REVISION, la
// courante sans elle). Le code ne la lit qu'à travers les questions ci-dessous, qui disent ce
// qu'elles demandent ; elle ne change pas pendant la vie du processus.
#ifndef VORMEL_REVISION_HPP
#define VORMEL_REVISION_HPP

// La révision de cet exécutable (1 à 4), définie par revision.cpp.
extern const int revisionProgramme;

// Le message COUL, les images annoncées et ce qui en dit la couleur.
inline bool avecCouleur() { return revisionProgramme >= 2; }
// L'arrêt d'une séance jamais partie fait rendre ses images par la carte.
inline bool rendAvantDepart() { return revisionProgramme >= 3; }
// L'avance ne compte que les images remises depuis le dernier arrêt.
inline bool avanceDeSeance() { return revisionProgramme >= 3; }
// La clé "position" de la ligne `etat`.
inline bool avecPosition() { return revisionProgramme >= 4; }
// L'entrée par mémoire partagée (--entree memoire, le message CASE).
inline bool avecMemoire() { return revisionProgramme >= 4; }
// Le message ETIQ et "etiquette" dans `pret`.
inline bool avecEtiquettes() { return revisionProgramme >= 4; }

#endif
