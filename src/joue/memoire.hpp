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
// Toute la mémoire de l'objet est prise à sa création (posix_fallocate) : un /dev/shm plein,
// rempli par n'importe quel utilisateur de la machine, fait échouer la mise en place au lieu
// de faire tomber le programme (SIGBUS) à la première case lue, quand la page manquante ne
// peut plus être trouvée. Cela coûte à la mise en place le temps de prendre les pages (8K
// R12L, 796 Mo : environ 0,3 s mesurées), que le parent aurait payé à sa première écriture.
//
// Le programme ne fait que lire la mémoire (PROT_READ). Le parent ne doit ni écrire une case
// entre sa remise et son retour, ni rétrécir l'objet. Un objet rétréci est vu avant chaque
// lecture (fstat), et la case refusée. Rétréci pendant une lecture, il ferait lire au-delà de
// sa fin, ce que le système punit par SIGBUS, sur le fil qui lit (la boucle de commande ou un
// ouvrier de la copie) : le gestionnaire de SIGBUS de ce fichier, posé à la création, pose
// alors des pages de zéros à la place de la fin disparue de la projection, compte la faute et
// laisse la lecture finir ; copierCase voit la faute (ou la taille) et refuse la case, puis
// la projection est refaite sur l'objet avant la lecture suivante. Aucune lecture n'est donc
// jamais interrompue au milieu (pas de saut hors d'un noyau de copie, pas de verrou laissé
// pris), et ce que le parent fait de l'objet ne fait jamais tomber le programme. Une faute
// hors de la projection n'est pas à nous : elle va au gestionnaire d'avant, ou tue comme
// sans nous.
//
// Fils : seul le fil principal (la boucle de commande) se sert de l'objet, et pendant une
// copie les ouvriers du Copieur le lisent aussi ; la mise en place le crée, le démontage le
// détruit. Un seul objet à la fois par processus (une lecture à la fois).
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
    // La case s (0 ≤ s < cases()) est-elle encore dans l'objet ?
    bool lisible(int s);
    // Donne les octets de la case s à `copier`, qui les lit tous ; false si l'objet ne les
    // contenait plus, avant ou pendant la copie : ce que `copier` a écrit ne vaut alors rien.
    template <class Copier>
    bool copierCase(int s, Copier&& copier) {
        if (!lisible(s)) return false;
        const uint64_t avant = fautesVues_;
        copier(adresse_ + static_cast<size_t>(s) * octetsCase_);
        return intacte(avant);
    }

private:
    EntreeMemoire() = default;
    // Après une copie commencée quand `fautesVues_` valait `avant` : aucune faute sur la
    // projection, et l'objet toujours entier.
    bool intacte(uint64_t avant);
    std::string nom_;
    int fd_ = -1;
    size_t octetsCase_ = 0, taille_ = 0;
    unsigned char* adresse_ = nullptr;
    bool nomRetire_ = false;
    uint64_t fautesVues_ = 0;  // fautes de la projection déjà réparées (projection refaite)
    bool abimee_ = false;      // la projection n'a pas pu être refaite : plus rien ne se lit
};

// Retire les objets laissés par des lectures mortes du même utilisateur (Linux) ; rend combien.
int nettoyerRestesMemoire();

#endif
