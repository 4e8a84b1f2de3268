// Un fichier où des lignes s'ajoutent entières, et le fil à lui qui parle au système de
// fichiers : le fichier du journal de diffusion.
//
// Ce qu'il tient, quoi que fassent le système de fichiers ou d'autres programmes qui ajoutent
// au même fichier :
//   - Il n'ouvre qu'un fichier ordinaire, sans suivre de lien symbolique final (O_NOFOLLOW),
//     sans jamais attendre un tube nommé ni un fichier sous bail (O_NONBLOCK) ; tout autre
//     cible est refusée, avec sa raison en français.
//   - Une ligne passe entière ou pas du tout, et jamais rien n'est retiré du fichier : ajout en
//     fin (O_APPEND), sans troncature. Sous le verrou d'ajout du fichier (flock, que prend
//     aussi toute autre instance du programme), la place de la ligne est d'abord réservée
//     (fallocate) : un disque plein refuse la ligne avant qu'un octet n'en soit écrit. Là où le
//     système ne sait pas réserver, une ligne coupée par le disque plein est finie par un saut
//     de ligne si la place le permet ; et un fichier qui ne finit pas sur un saut de ligne (un
//     bout laissé par n'importe qui) en reçoit un avant la ligne suivante : un bout ne se colle
//     jamais à une ligne entière.
//   - La taille de fichier permise au processus (ulimit -f) est respectée de même : la ligne
//     qui la dépasserait n'est pas écrite du tout.
//   - Aucun appel au système de fichiers ne se fait sur le fil de l'appelant. Le fil du
//     fichier les fait ; l'appelant ne l'attend que jusqu'à une limite (ouvrir) ou jusqu'à
//     `abandonner` (ajouter). Un fil pris dans un appel qui ne revient pas (un système de
//     fichiers figé) est détaché au destructeur : il garde l'état qu'il partage avec nous
//     et ferme le fichier seul, s'il revient un jour.
//
// Qui appelle quoi : `ouvrir` une fois, `ajouter` depuis un seul fil à la fois (l'écrivain du
// journal), `abandonner` depuis n'importe quel fil, le destructeur depuis celui qui possède
// l'objet. Sans fil (le système refuse de le lancer), l'ouverture échoue.
#ifndef VORMEL_AJOUT_HPP
#define VORMEL_AJOUT_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

class FichierAjout {
public:
    // La plus longue ligne acceptée, saut de ligne compris.
    static constexpr size_t ligneMax = 2048;

    // Ouvre (ou crée, en 0644) `chemin` pour y ajouter, en attendant au plus `delai` le système
    // de fichiers. Nul en cas d'échec ; `raison` dit alors pourquoi (« lien symbolique
    // refusé », « tube nommé, pas un fichier ordinaire », « dossier absent »…).
    static std::unique_ptr<FichierAjout> ouvrir(const std::string& chemin, std::chrono::milliseconds delai,
                                                std::string& raison);
    ~FichierAjout();
    FichierAjout(const FichierAjout&) = delete;
    FichierAjout& operator=(const FichierAjout&) = delete;

    // Ajoute `n` octets finis par '\n' (au plus ligneMax), entiers ou pas du tout. Attend le
    // système de fichiers aussi longtemps qu'il le faut, ou jusqu'à `abandonner`. false si la
    // ligne n'est pas dans le fichier (disque plein, taille limite, erreur, abandon).
    bool ajouter(const char* ligne, size_t n);

    // L'écriture en cours et toutes les suivantes reviennent aussitôt, false.
    void abandonner();

private:
    struct Partage;
    FichierAjout(std::shared_ptr<Partage> partage, std::thread fil);
    static void tourner(const std::shared_ptr<Partage>& p);  // le fil : une tâche à la fois

    std::shared_ptr<Partage> partage_;
    std::thread fil_;
};

#endif
