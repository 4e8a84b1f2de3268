// Soutien des essais du contrôle d'accès de la porte TCP : un « étranger », processus enfant
// qui prend un uid que personne n'utilise (setuid, sans compte à créer) puis ouvre des
// connexions à la porte locale, y envoie des octets et regarde si le programme les ferme.
//
// Seul root peut prendre un autre uid : `Etranger::uidLibre` ne rend rien sinon, et l'essai
// doit alors être sauté en le disant. L'enfant, né d'un processus d'essai à plusieurs fils,
// n'appelle que des appels système simples entre fork et _exit.
#ifndef VORMEL_SOUTIEN_ETRANGER_HPP
#define VORMEL_SOUTIEN_ETRANGER_HPP

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace soutien {

class Etranger {
public:
    // Un uid sans compte sur cette machine, si le test tourne en root ; rien sinon.
    static std::optional<uid_t> uidLibre();

    struct Options {
        int port = 0;
        int connexions = 1;   // ouvertes l'une après l'autre, toutes tenues ouvertes
        std::string envoi;    // écrit (sans jamais attendre) sur chacune, une fois connectée
        bool v6 = false;      // prise IPv6 connectée à ::ffff:127.0.0.1
    };
    // Lance l'enfant sous `uid` et attend qu'il ait ouvert toutes ses connexions.
    Etranger(uid_t uid, const Options& options);
    ~Etranger();  // tue l'enfant s'il tourne encore
    Etranger(const Etranger&) = delete;
    Etranger& operator=(const Etranger&) = delete;

    // Toutes ses connexions sont ouvertes (false : l'enfant n'a pas pu se connecter).
    bool connecte() const { return connecte_; }
    // Attend que l'enfant ait vu chacune de ses connexions fermée par l'autre bout, ou que
    // `delai` passe ; rend combien l'ont été. Ensuite l'enfant finit.
    int fermees(std::chrono::milliseconds delai);

private:
    pid_t pid_ = -1;
    int commande_ = -1;  // fermée : l'enfant finit
    int compte_ = -1;    // l'enfant y écrit un octet quand il est connecté, puis le nombre de fermetures
    bool connecte_ = false;
};

}  // namespace soutien

#endif
