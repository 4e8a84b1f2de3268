// La prise d'une sortie de carte entre processus.
//
// Un vrai pilote ne laisse qu'un processus à la fois jouer sur une sortie. La carte
// virtuelle le fait par un verrou consultatif (flock) sur un fichier ouvert, que le noyau
// rend à la mort du processus : un processus tué ne laisse jamais la sortie tenue. Le
// fichier est nommé par l'identifiant persistant de la carte, si bien que deux
// installations qui décrivent la même carte dans le même dossier se gênent, et que deux
// cartes différentes ne se gênent pas. Le fichier garde le numéro du dernier processus
// qui a tenu la sortie, pour dire qui la tient ; il n'est jamais effacé (l'effacer
// pendant qu'un autre l'ouvre ferait deux verrous sur deux fichiers).
//
// Le dossier des verrous est celui de la clé `verrous` de l'installation (créé au
// besoin), ou par défaut le dossier d'exécution de l'utilisateur ($XDG_RUNTIME_DIR), à
// condition qu'il soit à lui et fermé aux autres (mode 0700) ; sinon
// /tmp/vormel-carte-virtuelle-<uid>, aux mêmes conditions. Un dossier par défaut peu sûr
// n'est jamais employé : un autre utilisateur pourrait y tenir nos sorties.
#ifndef VORMEL_VIRTUELLE_PRISE_HPP
#define VORMEL_VIRTUELLE_PRISE_HPP

#include "installation.hpp"

#include <string>

namespace virtuelle {

class PriseSortie {
public:
    PriseSortie() = default;
    ~PriseSortie() { rendre(); }
    PriseSortie(const PriseSortie&) = delete;
    PriseSortie& operator=(const PriseSortie&) = delete;

    // Prend la sortie de la carte ; faux, avec la raison, si un autre la tient ou si le
    // verrou ne peut être pris. `manque` dit alors si c'est faute de ressources du processus
    // ou du système (descripteurs, mémoire) : rien à voir avec un autre tenant.
    bool prendre(const Installation& installation, const Carte& carte, std::string& raison, bool& manque);
    void rendre();
    bool tenue() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Le dossier des verrous de l'installation ; vide, avec la raison, s'il n'y en a pas de sûr.
std::string dossierVerrous(const Installation& installation, std::string& raison);

}  // namespace virtuelle

#endif
