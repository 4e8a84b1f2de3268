// Les programmes que la vitrine lance : vormel-sdi et ffmpeg.
//
// Chaque enfant a son propre groupe de processus : un Ctrl-C au terminal n'atteint que la
// vitrine, qui arrête alors la lecture proprement (VIDE, FIN ) au lieu de laisser tuer
// vormel-sdi au milieu d'une image. Les descripteurs de la vitrine ne passent pas aux
// enfants (O_CLOEXEC partout).
#ifndef VORMEL_VITRINE_ENFANT_HPP
#define VORMEL_VITRINE_ENFANT_HPP

#include <string>
#include <sys/types.h>
#include <vector>

namespace vitrine {

class Enfant {
public:
    struct Reglages {
        bool tuyauEntree = false;   // sinon l'entrée est /dev/null
        bool tuyauSortie = false;   // sinon la sortie de la vitrine
        std::string fichierErreurs; // vide : la sortie d'erreur de la vitrine
    };
    Enfant() = default;
    ~Enfant();  // ferme les tuyaux et attend l'enfant (tué s'il ne finit pas de lui-même)
    Enfant(const Enfant&) = delete;
    Enfant& operator=(const Enfant&) = delete;

    // Lance `arguments[0]` (cherché dans PATH s'il n'a pas de barre oblique). Rend 0, ou le
    // code errno de l'échec (ENOENT : programme introuvable).
    int lancer(const std::vector<std::string>& arguments, const Reglages& reglages);

    int entree() const { return entree_; }  // à écrire ; -1 sans tuyau
    int sortie() const { return sortie_; }  // à lire ; -1 sans tuyau
    void fermerEntree();
    void fermerSortie();

    // Attend la fin ; le statut de sortie, ou 128 + le signal qui l'a tué, ou -1 si rien ne
    // tourne. Avec un délai en millisecondes : -2 si l'enfant tourne encore au bout.
    int attendre(int delaiMs = -1);
    void tuer();  // SIGKILL
    bool enCours() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int entree_ = -1, sortie_ = -1;
    int statut_ = -1;
};

// Écrit tout, même si une interruption est demandée entre-temps ; faux sur une erreur
// (tuyau fermé compris) ou si le lecteur n'a rien pris pendant `delaiSansProgresMs` (errno vaut alors ETIMEDOUT).
// Le descripteur passe en mode non bloquant.
bool ecrireTout(int fd, const void* octets, size_t taille, int delaiSansProgresMs = 15000);
// Lit jusqu'à `taille` octets ; le nombre lu (moins à la fin du flux), -1 sur une erreur.
long long lireTout(int fd, void* octets, size_t taille);

// Posé par SIGINT et SIGTERM (voir installerInterruption).
bool interrompu();
void oublierInterruption();
void installerInterruption();

}  // namespace vitrine

#endif
