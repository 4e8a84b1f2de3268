// Soutien des tests de bout en bout : lancer le vrai programme sur la carte virtuelle,
// lui écrire le flux de commande, lire ses lignes d'événement et le journal de la carte.
//
// Les sorties du programme sont lues par des fils du test (jamais de blocage quand le
// programme écrit beaucoup pendant que le test lui envoie des images). Toutes les attentes
// ont une limite : un programme bloqué fait échouer le test au lieu de le figer.
#ifndef VORMEL_SOUTIEN_PROCESSUS_HPP
#define VORMEL_SOUTIEN_PROCESSUS_HPP

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace soutien {

using namespace std::chrono_literals;

// Un message du flux de commande : en-tête de 16 octets (étiquette, taille LE 32 bits,
// valeur LE 64 bits signée) puis la charge.
std::string message(const char etiquette[5], int64_t valeur, const std::string& charge = {});
// En-tête seul, avec une taille annoncée quelconque (pour les messages tronqués ou énormes).
std::string entete(const char etiquette[5], uint32_t taille, int64_t valeur);

// L'exécutable d'une révision du programme : 4, la courante, est vormel-sdi ; 1 à 3 sont les
// révisions antérieures vormel-sdi-r1 à -r3, construites à côté de lui.
std::string binaireRevision(int revision);

class Processus {
public:
    // Lance le programme avec ces arguments (sans le nom du programme). `environnement`
    // s'ajoute à celui du test (VORMEL_CARTES par exemple).
    explicit Processus(const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environnement = {},
                       const std::string& binaire = VORMEL_BINAIRE);
    ~Processus();  // tue le programme s'il tourne encore
    Processus(const Processus&) = delete;
    Processus& operator=(const Processus&) = delete;

    // Écrit tout sur l'entrée standard du programme ; false si le tuyau est fermé.
    bool ecrire(const std::string& octets);
    bool ecrire(const void* octets, size_t taille);
    void fermerEntree();

    // Attend la première ligne d'événement d'`ev` donné, après les lignes déjà rendues par
    // cette fonction ; rien si le délai passe ou si la sortie se ferme.
    std::optional<nlohmann::json> attendre(const std::string& ev, std::chrono::milliseconds delai = 20s);

    // Attend la fin du programme ; son statut, ou -1 après l'avoir tué passé le délai.
    int terminer(std::chrono::milliseconds delai = 30s);

    // Toutes les lignes lues jusqu'ici (après terminer : toutes), et leur analyse JSON.
    std::vector<std::string> lignes();
    std::vector<nlohmann::json> evenements(const std::string& ev = {});
    std::string erreurs();  // la sortie d'erreur entière
    std::string sortieBrute();

    int pid() const { return pid_; }

private:
    void lire(int fd, bool estSortie);
    int pid_ = -1;
    int entree_ = -1, sortie_ = -1, erreur_ = -1;
    std::thread lecteurSortie_, lecteurErreur_;
    std::mutex verrou_;
    std::condition_variable nouveau_;
    std::string brut_, erreurs_;
    std::vector<std::string> lignes_;
    size_t rendues_ = 0;
    bool sortieFermee_ = false;
    int statut_ = -2;
};

// Résultat d'un programme lancé jusqu'au bout.
struct Resultat {
    int statut = -1;
    std::string sortie, erreurs;
};
Resultat executer(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environnement = {},
                  const std::string& entree = {}, std::chrono::milliseconds delai = 30s,
                  const std::string& binaire = VORMEL_BINAIRE);

// Le dossier d'exécution propre à ce processus de test (mode 0700, effacé à la sortie).
// Chaque programme lancé par `Processus` le reçoit pour XDG_RUNTIME_DIR, à moins que le
// test n'en donne un : la carte virtuelle y tient par défaut les verrous de ses sorties,
// si bien que les tests lancés en parallèle sur la carte par défaut ne se gênent pas.
const std::string& dossierExecution();

// Un dossier temporaire pour une installation virtuelle et ses fichiers, effacé à la fin.
// `installation` y ajoute le dossier des verrous de sortie (`verrous`) quand la
// description n'en donne pas : deux programmes sur la même installation se disputent ses
// cartes comme sur une machine, deux tests différents jamais.
class Dossier {
public:
    Dossier();
    ~Dossier();
    std::filesystem::path chemin(const std::string& nom) const { return racine_ / nom; }
    // Écrit la description de l'installation (JSON) et rend l'environnement qui la désigne.
    std::map<std::string, std::string> installation(const nlohmann::json& description, const std::string& nom = "cartes.json");
    void ecrireFichier(const std::string& nom, const std::string& contenu);

private:
    std::filesystem::path racine_;
};

// Les lignes entières d'un journal de la carte (une ligne JSON chacune), lisible pendant que
// la carte l'écrit.
std::vector<nlohmann::json> lireJournal(const std::filesystem::path& chemin);
std::string lireFichier(const std::filesystem::path& chemin);

}  // namespace soutien

#endif
