// Soutien des essais qui ont besoin d'un système de fichiers à eux : un espace de montage
// privé, un petit tmpfs (un disque qui se remplit vite), et un système de fichiers FUSE d'un
// seul fichier, servi par l'essai lui-même, qui peut cesser de répondre (un disque figé, un
// serveur de fichiers en panne).
//
// Tout cela demande root (monter) : `espacePrive` le dit, et l'essai doit alors être sauté en
// le disant. Les montages faits dans `espacePrive` n'existent que pour le fil qui l'exécute et
// les programmes qu'il lance ; ils disparaissent avec eux, même si l'essai échoue en chemin.
#ifndef VORMEL_SOUTIEN_MONTAGE_HPP
#define VORMEL_SOUTIEN_MONTAGE_HPP

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace soutien {

// Exécute `corps` sur un fil à part, dans un espace de montage privé (unshare(CLONE_NEWNS),
// propagation privée) ; les processus lancés depuis ce fil y sont aussi. Rend une raison de
// ne pas pouvoir le faire (pas root, unshare refusé), vide sinon.
std::string espacePrive(const std::function<void()>& corps);

// Monte un tmpfs de `octets` octets sur `dossier` (dans l'espace privé) ; une raison en cas
// d'échec, vide sinon.
std::string monterTmpfs(const std::filesystem::path& dossier, size_t octets);

// Un système de fichiers FUSE monté sur `dossier`, au dossier racine qui ne contient qu'un
// fichier ordinaire, `nom`, vide au départ, qu'on peut ouvrir, lire et écrire (sans réserve de
// place : le système ne sait pas la faire). Servi par un fil de l'essai. À construire dans
// `espacePrive`, avant les programmes qui s'en servent, et détruit après eux qu'on a attendus :
// un processus qui ferme un fichier d'un système muet (à sa sortie, par exemple) attend la
// réponse, et ne finit qu'à `reprendre` ou à la destruction.
class SystemeMuet {
public:
    SystemeMuet(const std::filesystem::path& dossier, const std::string& nom);
    ~SystemeMuet();  // coupe la connexion (tout appel en attente échoue) et démonte
    SystemeMuet(const SystemeMuet&) = delete;
    SystemeMuet& operator=(const SystemeMuet&) = delete;

    // Vide si le montage a réussi et que le noyau a fait ses présentations, sinon pourquoi
    // (pas de /dev/fuse…).
    const std::string& echec() const { return echec_; }
    // À partir d'ici, plus aucune demande n'est lue : tout appel au système de fichiers
    // (ouvrir, écrire…) reste en attente, comme sur un disque figé.
    void taire() { muet_.store(true); reveiller(); }
    // Le système répond de nouveau, à commencer par ce qui attend.
    void reprendre() { muet_.store(false); reveiller(); }
    // Ce qui a été écrit dans le fichier, et le nombre d'écritures reçues.
    std::string contenu();
    int ecritures();

private:
    void servir();
    void repondre(const void* demande, size_t taille);
    void reveiller();

    std::filesystem::path dossier_;
    std::string nom_, echec_;
    int fuse_ = -1;
    int reveil_[2] = {-1, -1};
    bool monte_ = false;
    std::atomic<bool> muet_{false}, fin_{false}, initialise_{false};
    std::mutex verrou_;  // garde contenu_ et ecritures_
    std::string contenu_;
    int ecritures_ = 0;
    std::thread fil_;
};

}  // namespace soutien

#endif
