// Soutien des essais de bout en bout de `joue` : une installation virtuelle avec journal et des
// modes d'affichage rapides, des images de test, et la lecture des événements du programme.
#ifndef VORMEL_SOUTIEN_JOUE_HPP
#define VORMEL_SOUTIEN_JOUE_HPP

#include "soutien/processus.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace soutien {

// Deux modes petits et rapides (64 × 4, progressifs, les trois formats de pixel) :
//   "rapi" à 250 images par seconde (duree 100, echelle 25000), pour des séances brèves ;
//   "lent" à 50 images par seconde (duree 100, echelle 5000), quand chaque image doit être à
//   l'heure même sur une machine chargée.
// Géométrie : v210 rangee 256, octets 1024 ; 2vuy 512 octets ; R12L 1152 octets, 1536 en entrée.
nlohmann::json modesRapides();

// Une installation d'une carte, avec un journal, dans un dossier temporaire à elle.
class Installation {
public:
    // `carte` s'ajoute aux clés de la carte (pannes, modes…) ; `racine` aux clés du haut.
    // Sans clé "modes" dans `carte`, la carte a les modes rapides ; "modes": null lui laisse
    // les modes de la carte virtuelle par défaut.
    explicit Installation(const nlohmann::json& carte = nlohmann::json::object(),
                          const nlohmann::json& racine = nlohmann::json::object());
    const std::map<std::string, std::string>& environnement() const { return environnement_; }
    // Les lignes du journal, d'un événement donné ou toutes.
    std::vector<nlohmann::json> journal(const std::string& ev = {}) const;
    std::filesystem::path chemin(const std::string& nom) const { return dossier_.chemin(nom); }

private:
    Dossier dossier_;
    std::map<std::string, std::string> environnement_;
};

// Une image de `octets` octets, tous égaux à `octet`.
std::string imageUnie(size_t octets, unsigned char octet);
// Un entier signé 64 bits petit-boutiste (charge de PART).
std::string entier64(int64_t v);

// Les lignes d'une sortie entière, analysées (une ligne qui n'est pas du JSON fait échouer).
std::vector<nlohmann::json> evenementsDe(const std::string& sortie);
// Les clés d'une ligne d'événement, dans l'ordre où elles sont écrites.
std::vector<std::string> cles(const std::string& ligne);

// Les événements d'une sortie, sans les lignes d'état, et leur seul nom.
std::vector<nlohmann::json> sansEtat(const std::vector<nlohmann::json>& evenements);
std::vector<std::string> noms(const std::vector<nlohmann::json>& evenements);

// Combien de cas les lignes `erreur` dont le texte commence par `debut` disent en tout : une
// ligne limitée en compte un, plus ceux qu'elle annonce tus (« (et N de plus, tues … ) »).
int casDits(const std::vector<nlohmann::json>& evenements, const std::string& debut);

// Attend une ligne d'état qui satisfait `voulu` (après celles déjà rendues par attendre).
std::optional<nlohmann::json> attendreEtat(Processus& p, const std::function<bool(const nlohmann::json&)>& voulu,
                                           std::chrono::milliseconds delai = std::chrono::seconds(20));
// Attend que la carte ait rendu (montré ou perdu) au moins `n` images en tout.
bool attendreRendues(Processus& p, int n, std::chrono::milliseconds delai = std::chrono::seconds(20));

// Instant de l'horloge monotone en nanosecondes (celle du journal de la carte).
int64_t maintenantNs();

}  // namespace soutien

#endif
