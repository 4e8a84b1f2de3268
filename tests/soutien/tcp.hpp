// Soutien des essais de l'entrée TCP : un client de la porte locale, une empaqueteuse R12L
// indépendante de celle du programme (un flux de bits écrit bit à bit), des images de test,
// et une lecture de bout en bout dont on lit ce qui est passé à l'antenne (journal avec
// empreintes, et enregistrement des octets).
#ifndef VORMEL_SOUTIEN_TCP_HPP
#define VORMEL_SOUTIEN_TCP_HPP

#include "soutien/joue.hpp"
#include "soutien/processus.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace soutien {

// Une connexion à la porte locale du programme.
class Client {
public:
    explicit Client(int port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connecte() const { return prise_ >= 0; }
    // Écrit tout ; false si la connexion est coupée.
    bool envoyer(const std::string& octets);
    void fermer();
    // Attend que le programme ferme la connexion (lecture de fin de flux) ; false passé le délai.
    bool attendreFermeture(std::chrono::milliseconds delai = 20s);

private:
    int prise_ = -1;
};

// Empaquetage 16 → 12 bits de référence : la composante k d'une rangée (ses 12 bits forts)
// aux bits 12k..12k+11 de la rangée, bit de poids faible d'abord, tronqué à 36 × largeur / 8
// octets par rangée.
std::string emballerR12L(const std::string& entree, int64_t largeur, int64_t hauteur);
// Une image 16 bits (largeur × hauteur × 3 composantes) pseudo-aléatoire.
std::string image16(int64_t largeur, int64_t hauteur, unsigned graine);
std::string crcHex(const std::string& octets);

// Un mode d'affichage pour la carte virtuelle, à 10 images par seconde par défaut.
nlohmann::json mode(const std::string& id, int64_t largeur, int64_t hauteur, int64_t duree = 100, int64_t echelle = 1000);


// Le programme en lecture sur une carte virtuelle qui prend les empreintes et enregistre ce
// qui passe à l'antenne.
class LectureTcp {
public:
    struct Options {
        std::string pixel = "v210";
        // 64 × 4 à 10 images par seconde : assez lent pour qu'aucune image ne soit perdue même
        // quand la machine est très chargée (sanitiseurs, essais en parallèle).
        std::string mode = "tcp ";
        int avance = 4;
        nlohmann::json carte = nlohmann::json::object();  // clés de carte en plus (modes, pannes)
        bool tcp = true;
        std::string entree = "";  // non vide : --entree avec cette valeur (à la place de tcp)
    };
    explicit LectureTcp(const Options& options);
    explicit LectureTcp() : LectureTcp(Options{}) {}

    Processus& programme() { return *programme_; }
    const nlohmann::json& pret() const { return pret_; }
    bool pretLu() const { return !pret_.is_null(); }
    int port() const { return pret_.value("port", 0); }
    size_t octets() const { return pret_.value("octets", size_t(0)); }
    size_t octetsEntree() const { return pret_.value("octetsEntree", size_t(0)); }
    int64_t duree() const { return pret_.value("duree", int64_t(1)); }

    bool envoyer(const char etiquette[5], int64_t valeur, const std::string& charge = {});

    // Chaque image planifiée revenue de la carte (montrée, en retard ou perdue ; pas les
    // vidées), dans l'ordre de l'antenne, avec ses octets pris dans l'enregistrement quand elle
    // est passée à l'antenne ; et les images fixes.
    struct Montree {
        int64_t numero = 0;      // temps / duree ; -1 pour une image fixe
        std::string resultat;    // completee, retard, perdue, ou fixe
        std::string crc;         // vide si l'image n'est pas passée à l'antenne
        std::string octets;      // idem
    };
    std::vector<Montree> images() const;
    // Attend qu'au moins n images planifiées soient revenues (voir images) ; false passé le délai.
    bool attendreImages(size_t n, std::chrono::milliseconds delai = 30s) const;
    std::vector<nlohmann::json> journal(const std::string& ev = {}) const { return installation_->journal(ev); }
    // FIN et la fin du programme ; son statut.
    int finir(std::chrono::milliseconds delai = 30s);

private:
    Dossier fichiers_;
    std::unique_ptr<Installation> installation_;
    std::unique_ptr<Processus> programme_;
    nlohmann::json pret_;
};

// Vérifie (par des échecs GoogleTest) que les images revenues de la carte sont exactement les
// numéros attendus, et que chacune de celles passées à l'antenne (au moins une) porte les
// octets attendus pour son numéro. Une image perdue parce que la machine a calé garde son
// numéro mais n'a pas d'octets à comparer.
void verifierImages(const std::vector<LectureTcp::Montree>& images, const std::map<int64_t, std::string>& attendu);

}  // namespace soutien

#endif
