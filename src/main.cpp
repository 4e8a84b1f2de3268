// Point d'entrée : prépare la sortie, lit la ligne de commande, rend le statut de la commande.
#include "joue/diffusion.hpp"
#include "joue/joue.hpp"
#include "liste.hpp"
#include "sortie.hpp"
#include "veille.hpp"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
const char usage[] =
    "usage : vormel-sdi liste | joue --carte N --mode Hp25 [--pixel v210|2vuy|R12L] [--voies 2] [--avance 4] "
    "[--entree tcp]\n";

// Comme atoi (blancs, signe, chiffres jusqu'au premier autre caractère, 0 sans chiffre),
// mais une valeur hors des entiers 32 bits sature au lieu d'être indéfinie.
int lireEntier(const char* s) {
    long long v = std::strtoll(s, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

int direUsage() {
    std::fwrite(usage, 1, sizeof usage - 1, stderr);
    return 2;
}

// Les lignes encore en file partent tant que le parent les lit ; un parent qui n'a plus rien lu
// depuis 5 secondes n'est plus attendu : le processus finit sans elles, avec le même statut.
int finir(int statut) {
    if (!attendreSortie(std::chrono::seconds(5))) ::_exit(statut);
    return statut;
}

int commande(int argc, char** argv);
}  // namespace

int main(int argc, char** argv) {
    // Le parent, avant toute autre chose : qu'il meure pendant la suite ne passe pas inaperçu.
    noterParent();
    // Avant tout fil : les signaux de fin bloqués ici le sont dans tous les fils à venir.
    preparerVeille();
    std::signal(SIGPIPE, SIG_IGN);
    return finir(commande(argc, argv));
}

namespace {
int commande(int argc, char** argv) {
    if (argc < 2) return direUsage();
    if (std::strcmp(argv[1], "liste") == 0) {
        liste();
        return 0;
    }
    if (std::strcmp(argv[1], "joue") != 0) return direUsage();

    int carte = 0;
    uint32_t mode = versQuatre("Hp25");
    uint32_t pixel = versQuatre("v210");
    int voies = 2;
    int avance = 4;
    bool entreeTcp = false;
    bool entreeMemoire = false;
    // Options par paires nom, valeur ; un nom en dernière place, sans valeur, est ignoré.
    // Un nom inconnu consomme la valeur qui le suit.
    if (argc >= 4) {
        for (int i = 2; i + 1 < argc; i += 2) {
            const char* nom = argv[i];
            const char* valeur = argv[i + 1];
            if (std::strcmp(nom, "--carte") == 0) carte = lireEntier(valeur);
            else if (std::strcmp(nom, "--mode") == 0) mode = versQuatre(valeur);
            else if (std::strcmp(nom, "--pixel") == 0) pixel = versQuatre(valeur);
            else if (std::strcmp(nom, "--voies") == 0) voies = lireEntier(valeur);
            else if (std::strcmp(nom, "--avance") == 0) avance = lireEntier(valeur);
            else if (std::strcmp(nom, "--entree") == 0) {
                // La dernière entrée nommée l'emporte ; toute autre valeur n'en demande aucune.
                entreeTcp = std::strcmp(valeur, "tcp") == 0;
                entreeMemoire = std::strcmp(valeur, "memoire") == 0;
            }
            else if (std::strcmp(nom, "--journal-diffusion") == 0) choisirJournalDiffusion(valeur);
        }
    }
    return joue(carte, mode, pixel, voies, avance, entreeTcp, entreeMemoire);
}
}  // namespace
