// La révision du programme, fixée à la compilation : le même code construit aussi les trois
// révisions antérieures, livrées à côté du programme pour les parents écrits contre elles
// (vormel-sdi-r3, -r2, -r1). Chacune n'a pas ce qu'une suivante a ajouté, et rien d'autre ne
// change :
//   2  la couleur : le message COUL, les images annoncées, "coul" dans `pret`, "hdr" et
//      "annonceEspace" dans `liste` ;
//   3  l'arrêt rend les images remises avant tout départ (un départ suivi d'un arrêt), et
//      l'avance ne compte que les images remises depuis le dernier arrêt ;
//   4  la clé "position" de la ligne `etat` ; l'entrée par mémoire partagée (--entree memoire) ;
//      le message ETIQ (étiquettes du journal de diffusion) et "etiquette" dans `pret`.
// Sans VORMEL_REVISION, c'est la révision courante.
#ifndef VORMEL_REVISION_HPP
#define VORMEL_REVISION_HPP

#ifndef VORMEL_REVISION
#define VORMEL_REVISION 4
#endif

constexpr int revision = VORMEL_REVISION;
static_assert(revision >= 1 && revision <= 4, "VORMEL_REVISION va de 1 à 4");

#endif
