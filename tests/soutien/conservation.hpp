// « Rien de perdu » : la tenue de compte d'une lecture, vérifiée contre le journal de la
// carte virtuelle à la fin d'une exécution de bout en bout.
//
// Ce qui est vérifié (chaque faute devient une phrase de la liste rendue, vide si tout va) :
//   - la sortie du programme : chaque ligne est un objet JSON avec "ev" ; `fin` une seule
//     fois, en dernier ;
//   - chaque image que la carte a acceptée est revenue exactement une fois (montrée, en
//     retard, perdue ou vidée), image par image : chaque `planifiee` a exactement une ligne
//     `image` du même `ordre` (dans la même sortie de la même carte) et du même temps, et
//     aucune `image` ne revient sans sa `planifiee` ; autant de `planifiee` et de lignes
//     `image` que d'`envoyees` ; si l'appelant donne les temps qu'il a envoyés, chaque temps
//     revenu en fait partie et aucun ne revient plus souvent qu'il n'a été envoyé ;
//   - les compteurs de la dernière ligne `etat` (écrite quand tout est revenu, voir
//     `clore`) égalent ceux du journal, et la carte ne tient plus aucune image (`tampon` 0) :
//     toutes les images de la réserve sont rendues ;
//   - la carte est rendue : chaque `sortie` a son `finSortie`, chaque `son` son `finSon`,
//     plus rien ne revient après `finSortie`, et chaque `finSortie` dit `tenues` 0 (la carte
//     ne tient plus de référence sur aucune image) ;
//   - chaque ligne `image` est cohérente : un résultat connu, et une image montrée a un
//     instant d'antenne.
#ifndef VORMEL_SOUTIEN_CONSERVATION_HPP
#define VORMEL_SOUTIEN_CONSERVATION_HPP

#include "soutien/processus.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace soutien {

// Ce que dit le journal de la carte.
struct Bilan {
    int64_t images = 0, completees = 0, retards = 0, perdues = 0, videes = 0;
    int64_t planifiees = 0;  // images acceptées par la carte
    int64_t refus = 0, fixes = 0, echantillons = 0;
    int sorties = 0, finsSortie = 0, sons = 0, finsSon = 0, departs = 0, arrets = 0;
    std::map<int64_t, int> temps;  // temps d'affichage des images revenues → combien de fois
};
Bilan dresserBilan(const std::vector<nlohmann::json>& journal);

struct Attendu {
    // Temps d'affichage (n × duree) des images envoyées ; vide : pas de contrôle par image.
    std::vector<int64_t> tempsEnvoyes;
    // La carte était gelée : elle ne rend les images qu'en rendant la sortie, après que le
    // programme a retiré son rappel ; le programme n'en compte alors qu'une partie, et les
    // autres doivent toutes revenir vidées au journal.
    bool carteGelee = false;
    // La dernière ligne `etat` a été écrite quand tout était revenu (voir `clore`), et ses
    // compteurs doivent égaler le journal. Faux quand la lecture s'est arrêtée sans attendre
    // (entrée coupée) : la dernière ligne `etat`, s'il y en a une, peut précéder les retours.
    bool compteurs = true;
};

// Les fautes trouvées ; vide si la lecture est bien tenue.
std::vector<std::string> verifierConservation(const std::vector<std::string>& lignesSortie,
                                              const std::vector<nlohmann::json>& journal, const Attendu& attendu = {});

// Termine une lecture de façon à ce que la dernière ligne `etat` montre des compteurs
// définitifs : VIDE, l'événement `vide` (tout est revenu, ou le délai de la carte est passé),
// deux lignes `etat` de plus (la première a pu lire ses compteurs avant la fin du vidage),
// puis FIN et la fin du programme. Rend le statut (-1 si le programme ne s'est pas terminé).
int clore(Processus& p, std::chrono::milliseconds delai = std::chrono::seconds(30));

// Le chemin du journal dans une installation de test, et une installation d'une carte au
// mode minuscule « mini » (largeur × hauteur, `duree` / `echelle` secondes par image), avec
// son journal, et les pannes données.
nlohmann::json installationMini(const std::string& journal, const nlohmann::json& pannes = nlohmann::json::object(),
                                int largeur = 48, int hauteur = 2, int duree = 1, int echelle = 250);

}  // namespace soutien

#endif
