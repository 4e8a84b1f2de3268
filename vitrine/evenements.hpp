// Les lignes d'événement de `vormel-sdi joue`, lues par un fil de la vitrine.
//
// Le fil lit la sortie standard du programme ligne à ligne, garde chaque événement et
// affiche au fur et à mesure ce qui intéresse la personne devant le terminal : la
// progression tirée des lignes `etat` (sur une seule ligne qui se réécrit quand la sortie
// est un terminal, une ligne par état sinon), le départ de la lecture et les erreurs. Le
// fil principal attend des événements par `attendre`, toujours avec une limite.
#ifndef VORMEL_VITRINE_EVENEMENTS_HPP
#define VORMEL_VITRINE_EVENEMENTS_HPP

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vitrine {

// Tout ce que la vitrine écrit pour la personne passe par ici : une ligne de progression
// en cours est terminée avant qu'autre chose s'écrive.
void afficher(const std::string& ligne, bool erreur = false);
void afficherProgression(const std::string& ligne);

class Evenements {
public:
    ~Evenements();
    void demarrer(int fd);
    void joindre();  // après la fermeture de la sortie du programme

    // Attend qu'un événement satisfasse `condition` (appelée sous le verrou, sur chaque
    // nouvel événement et sur ceux déjà reçus) ; rien si le délai passe ou si la sortie se
    // ferme avant.
    std::optional<nlohmann::json> attendre(const std::function<bool(const nlohmann::json&)>& condition,
                                           std::chrono::milliseconds delai);
    std::optional<nlohmann::json> attendre(const std::string& ev, std::chrono::milliseconds delai);
    std::optional<nlohmann::json> dernier(const std::string& ev);
    bool fermee();

private:
    void lire(int fd);
    std::thread fil_;
    std::mutex verrou_;
    std::condition_variable nouveau_;
    std::vector<nlohmann::json> recus_;
    bool fermee_ = false;
};

}  // namespace vitrine

#endif
