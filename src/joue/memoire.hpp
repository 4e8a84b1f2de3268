// L'entrée d'images par mémoire partagée (`--entree memoire`), pour les parents de la même
// machine qui ne peuvent pas suivre par l'entrée standard ou la porte TCP (8K).
//
// La mise en place crée un objet de mémoire partagée POSIX de `nombreCases` cases, chacune
// d'une image de `octetsEntree` octets (la disposition de la porte TCP : celle de la carte en
// v210 et 2vuy, le RVB 16 bits en R12L), et en annonce le nom dans `pret`. Le parent l'ouvre,
// écrit une image dans une case, puis dit par le message CASE « la case s tient l'image
// numéro n » ; la boucle de commande copie ou empaquette la case dans une image libre de la
// carte, la planifie comme IMG, puis rend la case au parent par l'événement `libre`.
//
// Le nom : préfixe fixe, numéro du processus, 48 bits tirés du système (getentropy), au plus
// 31 octets (la limite de macOS). Créé avec O_EXCL et les droits 0600 : un nom déjà pris, par
// un autre ou par un piège posé d'avance, n'est jamais réutilisé (on en tire un autre). Le nom
// est retiré de l'espace des noms au premier message CASE (le parent l'a alors forcément
// ouvert) et au démontage au plus tard ; un programme tué avant laisse l'objet derrière lui.
// Ces restes portent le préfixe et le numéro de leur processus : au démarrage suivant, ceux
// dont le processus n'existe plus et qui appartiennent au même utilisateur sont retirés, là
// où le système permet de les lister (Linux, /dev/shm) ; ailleurs ils restent.
//
// Le programme ne fait que lire la mémoire (PROT_READ). Le parent ne doit ni écrire une case
// entre sa remise et son retour, ni rétrécir l'objet ; un objet rétréci est vu avant chaque
// lecture (fstat) et la case est refusée au lieu de faire tomber le programme.
//
// Fils : seul le fil principal (la boucle de commande) se sert de l'objet ; la mise en place
// le crée, le démontage le détruit.
#ifndef VORMEL_MEMOIRE_HPP
#define VORMEL_MEMOIRE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class EntreeMemoire {
public:
    static constexpr int nombreCases = 4;
    static constexpr const char* prefixe = "vormel-";

    // Retire les restes des lectures mortes, puis crée l'objet ; nul s'il ne peut pas l'être.
    static std::unique_ptr<EntreeMemoire> creer(size_t octetsCase);
    ~EntreeMemoire();
    EntreeMemoire(const EntreeMemoire&) = delete;
    EntreeMemoire& operator=(const EntreeMemoire&) = delete;

    const std::string& nom() const { return nom_; }  // avec sa barre de tête, tel que shm_open le veut
    int cases() const { return nombreCases; }
    size_t octetsCase() const { return octetsCase_; }

    // Retire le nom de l'espace des noms (l'objet vit tant qu'il est ouvert) ; une seule fois.
    void retirerNom();
    // Les octets de la case s (0 ≤ s < cases()), ou nul si l'objet ne les contient plus.
    const unsigned char* lire(int s) const;

private:
    EntreeMemoire() = default;
    std::string nom_;
    int fd_ = -1;
    size_t octetsCase_ = 0, taille_ = 0;
    unsigned char* adresse_ = nullptr;
    bool nomRetire_ = false;
};

// Retire les objets laissés par des lectures mortes du même utilisateur (Linux) ; rend combien.
int nettoyerRestesMemoire();

#endif
