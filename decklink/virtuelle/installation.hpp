// L'installation virtuelle : les cartes, leurs modes, leurs pannes, et les fichiers où le
// pilote écrit ce qu'il a fait (journal, enregistrement).
//
// Elle est lue une fois par processus, au premier point d'entrée appelé (sûr entre fils),
// depuis le fichier JSON que désigne VORMEL_CARTES, ou construite par défaut. Une fois lue
// elle ne change plus : chaque objet du pilote en garde une référence partagée, si bien
// qu'une relecture (point d'entrée réservé aux tests) ne touche pas les objets déjà donnés.
#ifndef VORMEL_VIRTUELLE_INSTALLATION_HPP
#define VORMEL_VIRTUELLE_INSTALLATION_HPP

#include "DeckLinkAPI.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace virtuelle {

// Texte de modes.tsv, inclus à la construction (modes_inclus.cpp, engendré).
extern const char* const modesParDefaut;

uint32_t versCode(const std::string& quatre);  // "Hp25" -> code ; le texte doit avoir 4 octets
std::string texteCode(uint32_t code);          // code -> ses quatre caractères

struct Mode {
    uint32_t id = 0;
    std::string nom;
    long largeur = 0, hauteur = 0;
    int64_t duree = 0, echelle = 0;
    uint32_t champs = 0;  // dominance des trames ; 0 : inconnue
    std::vector<uint32_t> pixels;
    bool accepte(uint32_t pixel) const;
};

struct Pannes {
    bool sortiePrise = false, son = false, gelee = false, horloge = false, fixe = false;
    std::optional<int64_t> memoire;  // créations d'images réussies avant l'échec
    std::set<int64_t> refuse;        // rangs des ScheduleVideoFrame refusés
    std::set<int64_t> depart;        // rangs des StartScheduledPlayback refusés
    std::optional<int64_t> sonCourt; // trames prises au plus par ScheduleAudioSamples
    bool rappel = false;             // SetScheduledFrameCompletionCallback refuse un rappel
    int64_t lent = 0;                // millisecondes de retard de chaque achèvement
};

struct Carte {
    int index = 0;
    std::optional<std::string> modele, nom;
    std::optional<int64_t> persistant, video;
    int64_t branchements = 3;
    std::optional<bool> hdr = true, annonceEspace = true;
    bool attributs = true, interface = true;
    std::vector<Mode> modes;
    Pannes pannes;
    const Mode* trouverMode(uint32_t id) const;
};

// Un fichier de sortie partagé par toutes les cartes : écritures entières sous verrou.
class Fichier {
public:
    explicit Fichier(std::FILE* f) : f_(f) {}
    ~Fichier();
    Fichier(const Fichier&) = delete;
    Fichier& operator=(const Fichier&) = delete;
    void ecrire(const void* octets, size_t taille);  // écrit et vide le tampon
private:
    std::mutex verrou_;
    std::FILE* f_;
};

struct Installation {
    bool pilote = true;
    std::optional<std::string> version = std::string("14.2.1");
    bool empreintes = false;
    // Les rangs (`ordre`) des images confiées à enregistrer ; rien : toutes, et les fixes.
    std::optional<std::set<int64_t>> enregistrees;
    std::optional<std::string> verrous;  // dossier des verrous de sortie ; rien : le défaut
    std::vector<Carte> cartes;
    std::unique_ptr<Fichier> journal, enregistrement;

    // Sorties vidéo tenues (par index de carte), partagées par tous les objets de sortie du
    // processus : une seule EnableVideoOutput à la fois par carte. Entre processus, c'est
    // le verrou de prise.hpp.
    std::mutex verrouPrises;
    std::set<int> prises;

    // Écrit une ligne du journal (si journal) : ev, carte, instant puis `reste`. Sans mémoire
    // pour la former, la ligne manque : rien n'en sort vers l'appelant.
    void noter(const char* ev, int carte, const nlohmann::ordered_json& reste = nlohmann::ordered_json::object()) const noexcept;

private:
    void noterLigne(const char* ev, int carte, const nlohmann::ordered_json& reste) const;
};

// Instant présent sur l'horloge monotone (celle de std::chrono::steady_clock), en ns.
int64_t maintenant();

// L'installation du processus, lue au premier appel ; nulle quand le pilote est absent
// (`pilote` faux, fichier illisible ou invalide : une ligne sur la sortie d'erreur).
std::shared_ptr<Installation> installation();
// Relit VORMEL_CARTES (pour les tests).
void relireInstallation();

// Analyse d'une description ; lève std::runtime_error avec la faute. Ouvre les fichiers.
std::shared_ptr<Installation> analyser(const nlohmann::json& description);
std::vector<Mode> lireModesTsv(const std::string& texte);

}  // namespace virtuelle

#endif
