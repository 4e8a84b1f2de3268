// Soutien des essais de la vitrine et du guide : trouver les programmes (la vitrine à côté de
// vormel-sdi, ffmpeg, python3, bash), les lancer jusqu'au bout, et décrire une installation
// virtuelle avec journal, enregistrement et empreintes dans un dossier à soi.
#ifndef VORMEL_SOUTIEN_VITRINE_HPP
#define VORMEL_SOUTIEN_VITRINE_HPP

#include "soutien/processus.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace soutien::vitrine {

// Le dossier de construction (celui de vormel-sdi), la vitrine qui y est, la racine du dépôt.
std::filesystem::path dossierConstruction();
std::string binaireVitrine();
std::filesystem::path racineDepot();

// Le chemin d'un programme trouvé dans PATH, vide s'il n'y est pas.
std::string chercher(const std::string& nom);

// Lance `binaire` jusqu'au bout (entrée fermée d'emblée) ; statut -1 si le délai passe.
Resultat lancer(const std::string& binaire, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environnement = {},
                std::chrono::milliseconds delai = std::chrono::seconds(120));

// ffmpeg avec ces arguments (sans le nom) ; faux et message d'erreur dans `erreurs` s'il échoue.
bool ffmpeg(const std::vector<std::string>& arguments, std::string* erreurs = nullptr);

// Le mode des essais : 320 × 180 à 25 images par seconde, les trois formats.
inline constexpr int64_t largeurEssai = 320, hauteurEssai = 180;
nlohmann::json modeVitrine(const std::string& id = "vitr");

// Une installation d'une carte au mode des essais (ou aux modes par défaut si `modesParDefaut`)
// avec journal (journal.jsonl), empreintes et, si `enregistrer`, enregistrement (antenne.brut).
class InstallationVitrine {
public:
    explicit InstallationVitrine(bool modesParDefaut = false, bool enregistrer = true);
    const std::map<std::string, std::string>& environnement() const { return environnement_; }
    std::vector<nlohmann::json> journal(const std::string& ev = {}) const;
    std::string antenne() const;  // l'enregistrement entier
    std::filesystem::path chemin(const std::string& nom) const { return dossier_.chemin(nom); }

private:
    Dossier dossier_;
    std::map<std::string, std::string> environnement_;
};

// Une image PNG relue par ffmpeg en RVB 8 bits ; vide si ce n'est pas un PNG de cette taille.
std::string pngEnRvb(const std::filesystem::path& png, int64_t largeur, int64_t hauteur, const std::filesystem::path& travail);

// Écart moyen et maximal entre deux images RVB 8 bits de même taille.
struct Ecart {
    double moyen = 0;
    int maxi = 0;
};
Ecart ecart(const std::string& a, const std::string& b);

}  // namespace soutien::vitrine

#endif
