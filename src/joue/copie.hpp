// Copie d'une image d'entrée dans une image de la carte, et empaquetage 16 → 12 bits (R12L).
//
// v210 et 2vuy : l'image d'entrée a déjà la disposition de la carte, copiée octet pour octet.
// R12L : l'entrée est du RVB 16 bits (trois composantes petit-boutistes par pixel, rangées
// bout à bout sans bourrage) ; chaque composante perd ses 4 bits faibles (sans arrondi) et
// les valeurs de 12 bits d'une rangée forment un seul flux, bit de poids faible d'abord :
// la valeur k occupe les bits 12k à 12k + 11 de la rangée de la carte. Deux composantes u
// puis t donnent trois octets : (u >> 4) & 0xFF, (t & 0xF0) | (u >> 12), t >> 8.
//
// Largeur impaire : une rangée a alors un nombre impair de composantes, et `rangee`
// (36 × largeur / 8, arrondi en dessous) laisse un seul octet après la dernière paire
// entière. Règle : chaque paire entière est empaquetée comme ci-dessus, et le dernier
// octet de la rangée reçoit ce qui en tient de la composante seule u, c'est-à-dire les
// bits 7..0 de sa valeur de 12 bits, (u >> 4) & 0xFF, exactement ce que le flux de 12 bits
// y mettrait ; ses bits 11..8 ne tiennent plus dans la rangée et sont perdus.
//
// Trois noyaux font le même travail, octet pour octet : le scalaire (la référence), SSSE3
// et AVX2, choisis à l'exécution selon le processeur. Les grandes images sont écrites avec
// des écritures non temporelles (elles ne tiennent pas dans le cache et la carte les lit
// plus tard), et partagées par rangées entre le fil appelant et des ouvriers créés une fois
// pour toutes avec le Copieur.
//
// Fils : `copier` peut être appelé en même temps de plusieurs fils pour des destinations
// différentes (le récepteur TCP et la boucle de commande pour FIXE). Une seule copie à la
// fois utilise les ouvriers ; une copie qui les trouve occupés fait tout le travail sur
// son propre fil au lieu d'attendre.
#ifndef VORMEL_COPIE_HPP
#define VORMEL_COPIE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

struct Contexte;

namespace empaquetage {

enum class Noyau { automatique, scalaire, ssse3, avx2 };

// Le processeur sait-il exécuter ce noyau ? (scalaire : toujours ; automatique : toujours.)
bool disponible(Noyau noyau);
// Le plus rapide des noyaux disponibles.
Noyau meilleur();
const char* nom(Noyau noyau);

// Empaquette `paires` paires de composantes consécutives : lit 4 octets par paire depuis
// `source`, écrit 3 octets par paire à `destination`. `nonTemporel` : écritures qui
// contournent le cache (l'appelant n'a rien à faire ensuite, la barrière est incluse).
void paires(Noyau noyau, unsigned char* destination, const unsigned char* source, size_t paires, bool nonTemporel);

// Empaquette les rangées [debut, fin) d'une image de `largeur` pixels dont les rangées de la
// carte sont espacées de `rangee` octets (au moins 36 × largeur / 8, arrondi en dessous).
// Seuls les octets empaquetés de chaque rangée sont écrits ; le bourrage éventuel au-delà
// n'est pas touché.
void rangees(Noyau noyau, unsigned char* destination, const unsigned char* source, int64_t largeur, int64_t rangee,
             int64_t debut, int64_t fin, bool nonTemporel);

}  // namespace empaquetage

class Copieur {
public:
    // `parts` : combien de fils se partagent une image, le fil appelant compris ; 0 choisit
    // (1 jusqu'à 1200 rangées ; au-delà 2, et jusqu'à 4 pour les très grandes images, sans
    // dépasser le nombre de cœurs que le processus peut utiliser). `noyau` : automatique
    // choisit le meilleur disponible ; un noyau absent du processeur est remplacé par le
    // meilleur disponible.
    Copieur(uint32_t pixel, int64_t largeur, int64_t hauteur, int32_t rangee, size_t octets, int parts = 0,
            empaquetage::Noyau noyau = empaquetage::Noyau::automatique);
    ~Copieur();
    Copieur(const Copieur&) = delete;
    Copieur& operator=(const Copieur&) = delete;

    // Remplit `destination` (octets de l'image de la carte) depuis `source` (une image
    // d'entrée : octets pour v210/2vuy, largeur × hauteur × 6 pour R12L).
    void copier(void* destination, const unsigned char* source) const;

    int parts() const { return parts_; }          // fils qui se partagent une image
    empaquetage::Noyau noyau() const { return noyau_; }
    bool nonTemporel() const { return nonTemporel_; }
    int64_t largeur() const { return largeur_; }
    int64_t hauteur() const { return hauteur_; }

private:
    friend class Tranches;
    struct Equipe;
    void tranche(unsigned char* destination, const unsigned char* source, int64_t debut, int64_t fin, int partie,
                 int total) const;

    bool empaquete_;  // R12L (format.hpp) ; sinon une copie simple
    int64_t largeur_, hauteur_;
    int32_t rangee_;
    size_t octets_;
    int parts_ = 1;
    empaquetage::Noyau noyau_;
    bool nonTemporel_ = false;
    std::unique_ptr<Equipe> equipe_;  // les ouvriers (parts_ - 1 fils), s'il y en a
};

// Une image d'entrée R12L reçue par tranches de rangées entières, dans un tampon de quelques
// centaines de Kio qui reste dans le cache, chaque tranche empaquetée dans l'image de la carte
// dès qu'elle est complète : l'entrée n'est jamais écrite en mémoire puis relue, ce qui coûte
// plus que l'empaquetage lui-même. Le résultat est octet pour octet celui de `copier`.
//
// L'appelant empaquette chaque tranche lui-même, aussitôt reçue, tant qu'elle est chaude dans
// son cache ; les ouvriers du Copieur n'y prennent aucune part. Mesuré en UHD sur 6 et 2
// cœurs, leur confier les tranches (pendant que l'appelant reçoit la suivante) coûtait un
// tiers de processeur de plus par image (des tranches plus grandes qui sortent du cache, un
// réveil par tranche) sans recevoir plus vite, et sur 2 cœurs disputait le processeur au
// parent qui envoie.
//
// Fils : un seul fil se sert d'un objet Tranches (le récepteur TCP) ; le Copieur peut servir
// en même temps d'autres copies (FIXE). Quand la lecture échoue, les tranches d'avant sont
// écrites et rien au-delà : l'image de la carte peut alors être rendue sans risque.
class Tranches {
public:
    explicit Tranches(const Copieur& copieur, size_t octetsVises = size_t(256) << 10);
    ~Tranches();
    Tranches(const Tranches&) = delete;
    Tranches& operator=(const Tranches&) = delete;

    bool pret() const { return tampon_ != nullptr; }  // faux si la mémoire a manqué
    int64_t rangeesParTranche() const { return rangees_; }

    // Remplit `destination` (octets de l'image de la carte) d'une image d'entrée que
    // `lire(tampon, n)` fournit dans l'ordre, n octets exactement à chaque appel (false : le
    // flux a fini ou échoué). false si une lecture échoue : l'image est alors partielle.
    template <class Lire>
    bool remplir(void* destination, Lire&& lire) {
        auto* d = static_cast<unsigned char*>(destination);
        const int64_t hauteur = copieur_.hauteur(), entree = 6 * copieur_.largeur();
        for (int64_t r = 0; r < hauteur; r += rangees_) {
            const int64_t fin = r + rangees_ < hauteur ? r + rangees_ : hauteur;
            if (!lire(tampon_.get(), static_cast<size_t>((fin - r) * entree))) return false;
            empaqueter(d, tampon_.get(), r, fin);
        }
        return true;
    }

private:
    void empaqueter(unsigned char* destination, const unsigned char* source, int64_t debut, int64_t fin) const;

    const Copieur& copieur_;
    int64_t rangees_ = 1;
    std::unique_ptr<unsigned char[]> tampon_;
};

// La copie de la lecture en cours : c.copieur doit exister.
void copierImage(Contexte& c, void* destination, const unsigned char* source);

#endif
