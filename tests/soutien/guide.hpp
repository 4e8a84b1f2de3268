// Soutien des essais du guide : lire un guide Markdown (ses titres, ses blocs de code, ses
// tableaux), et trouver dans les sources du programme chaque texte qu'il écrit dans une ligne
// `erreur` ou `note`, pour vérifier que le tableau des textes du guide les a tous.
//
// Un texte des sources est une suite de morceaux : les littéraux de chaîne d'un appel
// (erreur, echouer, ErreurLimitee::dire, une ligne `note` écrite entière), coupés aux
// formats printf (%u, %llu…) et débarrassés des blancs de bord. Deux littéraux séparés par un
// `?` ou un `:` d'opérateur conditionnel sont deux textes (ou deux parties variables) à part.
#ifndef VORMEL_SOUTIEN_GUIDE_HPP
#define VORMEL_SOUTIEN_GUIDE_HPP

#include <filesystem>
#include <string>
#include <vector>

namespace soutien::guide {

// Un tableau Markdown hors des blocs de code : l'en-tête et les rangées, cellules sans leurs
// blancs de bord ; `ligne` est le numéro de la ligne de l'en-tête (à partir de 1).
struct Tableau {
    std::vector<std::string> entete;
    std::vector<std::vector<std::string>> rangees;
    int ligne = 0;
};

std::vector<Tableau> tableaux(const std::string& texte);

// Les titres (« ## … », « ### … ») hors des blocs de code, tels qu'écrits.
std::vector<std::string> titres(const std::string& texte);

// Les blocs de code délimités par ```, avec leur ligne d'ouverture (« ```sh »…), dans l'ordre.
std::vector<std::string> blocsDeCode(const std::string& texte);

// Les textes des lignes `erreur` et `note` trouvés dans les sources (*.cpp, *.hpp) de
// `dossier`, chacun avec le fichier d'où il vient, pour les messages d'échec.
struct TexteSource {
    std::vector<std::string> morceaux;
    std::string fichier;
};
std::vector<TexteSource> textesDesSources(const std::filesystem::path& dossier);

// Le tableau des textes d'un guide : celui dont la première cellule d'en-tête commence par
// « `quoi` ». Vide s'il n'y en a pas.
Tableau tableauDesTextes(const std::string& texte);

// Une rangée du tableau dont les deux premières colonnes contiennent les morceaux, dans
// l'ordre ; -1 s'il n'y en a pas.
int rangeeDesMorceaux(const Tableau& textes, const std::vector<std::string>& morceaux);

// Une rangée dont la partie fixe (le contenu de la première colonne entre accents graves,
// coupé aux « … ») reconnaît ce texte écrit par le programme : le texte commence par le
// premier morceau et contient les suivants dans l'ordre. La queue des lignes limitées
// (« (et N de plus, tues depuis la ligne précédente) ») est ôtée avant. -1 s'il n'y en a pas.
int rangeeDuTexte(const Tableau& textes, const std::string& quoi);

}  // namespace soutien::guide

#endif
