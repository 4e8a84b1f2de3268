// Point d'entrée : prépare la sortie, choisit la commande, rend son statut. Les options de
// `joue` sont lues par ligne_commande.hpp ; seules les lignes de `dire` vont sur la sortie
// standard, sauf l'aide et la version, qui n'y sont écrites qu'avant tout `dire`.
#include "joue/joue.hpp"
#include "ligne_commande.hpp"
#include "liste.hpp"
#include "sortie.hpp"
#include "veille.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
const char usage[] =
    "usage : vormel-sdi liste | joue --carte N --mode Hp25 [--pixel v210|2vuy|R12L] [--voies 2] [--avance 4] "
    "[--entree tcp]\n";

int direUsage() {
    std::fwrite(usage, 1, sizeof usage - 1, stderr);
    return 2;
}

// Avant tout `dire` : le fil de la sortie n'existe pas encore, rien d'autre n'y écrit.
int direSurLaSortie(const std::string& texte) {
    std::fwrite(texte.data(), 1, texte.size(), stdout);
    std::fflush(stdout);
    return 0;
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
    // --help et --version seulement en première place, tels quels (ailleurs ce ne sont que
    // des arguments) ; tout autre premier argument garde l'usage et le statut 2.
    if (std::strcmp(argv[1], "--help") == 0) return direSurLaSortie(texteAide());
    if (std::strcmp(argv[1], "--version") == 0) return direSurLaSortie(texteVersion());
    if (std::strcmp(argv[1], "joue") != 0) return direUsage();

    const OptionsJoue o = lireOptionsJoue(argc - 2, argv + 2);
    for (const std::string& note : o.notes) dire("{\"ev\":\"note\",\"quoi\":" + json(note) + "}");
    return joue(o.demande);
}
}  // namespace
