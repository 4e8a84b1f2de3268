// La ligne de commande, par le vrai programme : le texte d'usage, le choix de la commande,
// et la lecture des options de `joue`, vue de bout en bout (la ligne `pret`, les erreurs de
// mise en place, et le journal de la carte virtuelle, qui dit quelle carte a été ouverte
// dans quel mode et quel format).
#include "soutien/processus.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using soutien::Dossier;

const std::string usage =
    "usage : vormel-sdi liste | joue --carte N --mode Hp25 [--pixel v210|2vuy|R12L] [--voies 2] [--avance 4] "
    "[--entree tcp]\n";

// --- Usage ---

TEST(Usage, SurLaSortieDErreurStatut2) {
    ASSERT_EQ(usage.size(), 119u);
    const std::vector<std::vector<std::string>> table = {
        {}, {"aide"}, {"Liste"}, {"--carte"}, {"Joue"}, {"liste "}, {"--carte", "1", "joue"}, {""},
    };
    Dossier dossier;
    const auto env = dossier.installation(json::object());
    for (const auto& arguments : table) {
        std::string vus;
        for (auto& a : arguments) vus += "[" + a + "]";
        const auto r = soutien::executer(arguments, env);
        EXPECT_EQ(r.statut, 2) << vus;
        EXPECT_EQ(r.erreurs, usage) << vus;
        EXPECT_EQ(r.sortie, "") << vus;
    }
}

TEST(Commande, ListeIgnoreLaSuite) {
    Dossier dossier;
    const auto env = dossier.installation({{"cartes", {json::object(), json::object()}}});
    const auto seule = soutien::executer({"liste"}, env);
    const auto suivie = soutien::executer({"liste", "extra", "words"}, env);
    EXPECT_EQ(seule.statut, 0);
    EXPECT_EQ(suivie.statut, 0);
    // Les deux cartes y sont : c'est bien l'inventaire, pas un document vide.
    EXPECT_NE(seule.sortie.find("\"index\":1,"), std::string::npos) << seule.sortie;
    EXPECT_EQ(suivie.sortie, seule.sortie);
    EXPECT_EQ(suivie.erreurs, "");
}

// --- Un parent qui ferme la sortie standard ne tue pas le programme ---

// Lance le programme, sa sortie standard sur un tuyau dont le bout de lecture est déjà
// fermé, l'entrée standard vide ; rend son statut (128 + signal s'il a été tué).
int lancerSortieFermee(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env) {
    int tuyau[2];
    if (pipe(tuyau)) return -1;
    std::vector<std::string> args{VORMEL_BINAIRE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables;
    for (char** p = environ; *p; ++p) variables.emplace_back(*p);
    for (auto& [cle, valeur] : env) variables.push_back(cle + "=" + valeur);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // L'ignorance d'un signal passe à travers execve : on rend à SIGPIPE son effet par
        // défaut, pour que ce soit bien le programme qui l'ignore.
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t masque;
        sigemptyset(&masque);
        sigprocmask(SIG_SETMASK, &masque, nullptr);
        const int rien = open("/dev/null", O_RDONLY);
        dup2(rien, 0);
        dup2(tuyau[1], 1);
        close(tuyau[0]);
        close(tuyau[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(tuyau[0]);
    close(tuyau[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(ParentSansLecteur, LeProgrammeContinue) {
    Dossier dossier;
    const auto env = dossier.installation({{"journal", dossier.chemin("journal").string()}});
    EXPECT_EQ(lancerSortieFermee({"liste"}, env), 0);
    EXPECT_EQ(lancerSortieFermee({"joue", "--voies", "0"}, env), 0);
    // joue est allé au bout : il a ouvert puis rendu la sortie de la carte.
    int ouvertures = 0, fermetures = 0;
    for (auto& l : soutien::lireJournal(dossier.chemin("journal"))) {
        ouvertures += l.value("ev", "") == "sortie";
        fermetures += l.value("ev", "") == "finSortie";
    }
    EXPECT_EQ(ouvertures, 1);
    EXPECT_EQ(fermetures, 1);
}

// --- Les options de joue ---

struct CasOptions {
    const char* nom;
    std::vector<std::string> options;  // après "joue"
    // Réussite : la carte ouverte, le mode et le format, et ce que `pret` doit porter.
    int carte;
    const char* mode;
    const char* pixel;
    json pret;      // clés attendues dans `pret` (les autres ne sont pas regardées)
    bool porte;     // une porte TCP ouverte (port non nul)
    // Échec de mise en place : statut et texte de l'erreur (statut 0 : réussite).
    int statut = 0;
    std::string erreur = {};
};

void PrintTo(const CasOptions& c, std::ostream* os) { *os << c.nom; }

// Géométrie des modes de la carte virtuelle par défaut.
json hp25(int voies = 2, int avance = 4) {
    return {{"largeur", 1920}, {"hauteur", 1080}, {"rangee", 5120}, {"octets", 5120 * 1080}, {"octetsEntree", 5120 * 1080},
            {"duree", 1000},   {"echelle", 25000}, {"voies", voies}, {"avance", avance}};
}
json hp50() {
    json p = hp25();
    p["echelle"] = 50000;
    return p;
}

std::vector<CasOptions> casOptions() {
    json deuxVuy = hp25();
    deuxVuy["rangee"] = 3840;
    deuxVuy["octets"] = deuxVuy["octetsEntree"] = 3840 * 1080;
    json r12l = hp25();
    r12l["rangee"] = 8640;
    r12l["octets"] = 8640 * 1080;
    r12l["octetsEntree"] = 1920 * 1080 * 6;
    return {
        {"seule", {}, 0, "Hp25", "v210", hp25(), false},
        {"un_seul_argument", {"--carte"}, 0, "Hp25", "v210", hp25(), false},
        {"nom_final_sans_valeur", {"--carte", "2", "--voies"}, 2, "Hp25", "v210", hp25(), false},
        {"derniere_occurrence", {"--carte", "1", "--mode", "Hp50", "--carte", "2"}, 2, "Hp50", "v210", hp50(), false},
        {"dernier_mode", {"--mode", "Hp50", "--mode", "Hp25"}, 0, "Hp25", "v210", hp25(), false},
        {"entree_sans_valeur", {"--mode", "Hp25", "--entree"}, 0, "Hp25", "v210", hp25(), false},
        {"nom_inconnu_consomme_le_suivant", {"--verbeux", "--carte", "1"}, 0, "Hp25", "v210", hp25(), false},
        {"casse_comptee", {"--Carte", "2", "--MODE", "Hp50"}, 0, "Hp25", "v210", hp25(), false},
        {"pas_de_forme_egal", {"--carte=2", "--carte", "1"}, 0, "Hp25", "v210", hp25(), false},
        {"entree_TCP_majuscules", {"--entree", "TCP"}, 0, "Hp25", "v210", hp25(), false},
        {"entree_tcp", {"--entree", "tcp"}, 0, "Hp25", "v210", hp25(), true},
        {"entree_tcp_puis_autre", {"--entree", "tcp", "--entree", "non"}, 0, "Hp25", "v210", hp25(), false},
        // Les nombres se lisent comme atoi : blancs, signe, chiffres jusqu'au premier autre caractère.
        {"voies_abc", {"--voies", "abc"}, 0, "Hp25", "v210", hp25(0), false},
        {"voies_8", {"--voies", "8"}, 0, "Hp25", "v210", hp25(8), false},
        {"voies_16_suivi", {"--voies", "16voies"}, 0, "Hp25", "v210", hp25(16), false},
        {"voies_blancs", {"--voies", "  8"}, 0, "Hp25", "v210", hp25(8), false},
        {"voies_5", {"--voies", "5"}, 0, "Hp25", "v210", hp25(2), false},
        {"avance_plus_7", {"--avance", "+7"}, 0, "Hp25", "v210", hp25(2, 7), false},
        {"avance_1", {"--avance", "1"}, 0, "Hp25", "v210", hp25(2, 2), false},
        {"avance_40", {"--avance", "40"}, 0, "Hp25", "v210", hp25(2, 16), false},
        {"avance_immense", {"--avance", "99999999999"}, 0, "Hp25", "v210", hp25(2, 16), false},
        {"avance_immense_negative", {"--avance", "-99999999999"}, 0, "Hp25", "v210", hp25(2, 2), false},
        {"carte_blancs", {"--carte", " 2"}, 2, "Hp25", "v210", hp25(), false},
        {"carte_suivie", {"--carte", "1x"}, 1, "Hp25", "v210", hp25(), false},
        {"carte_plus", {"--carte", "+1"}, 1, "Hp25", "v210", hp25(), false},
        {"carte_abc", {"--carte", "abc"}, 0, "Hp25", "v210", hp25(), false},
        {"pixel_2vuy", {"--pixel", "2vuy"}, 0, "Hp25", "2vuy", deuxVuy, false},
        {"pixel_R12L_force_tcp", {"--pixel", "R12L"}, 0, "Hp25", "R12L", r12l, true},
        // Échecs : les valeurs vont à joue telles quelles, et la carte les refuse.
        {"carte_3_de_3", {"--carte", "3"}, 0, "", "", {}, false, 4, "carte introuvable"},
        {"carte_moins_1", {"--carte", "-1"}, 0, "", "", {}, false, 4, "carte introuvable"},
        // Au-delà des entiers 32 bits la valeur sature : pas de retour à une petite carte.
        {"carte_au_dela_de_32_bits", {"--carte", "4294967298"}, 0, "", "", {}, false, 4, "carte introuvable"},
        {"mode_sept_octets", {"--mode", "1080i50"}, 0, "", "", {}, false, 6, "format inconnu de la carte : "},
        {"mode_inconnu", {"--mode", "Hq99"}, 0, "", "", {}, false, 6, "format inconnu de la carte : Hq99"},
        {"mode_vide", {"--mode", ""}, 0, "", "", {}, false, 6, "format inconnu de la carte : "},
        {"pixel_trois_octets", {"--pixel", "v21"}, 0, "", "", {}, false, 7, "la carte ne sort pas Hp25 en "},
        {"pixel_inconnu", {"--mode", "Hp50", "--pixel", "ABCD"}, 0, "", "", {}, false, 7,
         "la carte ne sort pas Hp50 en ABCD"},
    };
}

class Options : public testing::TestWithParam<CasOptions> {};

TEST_P(Options, VuesDeBoutEnBout) {
    const auto& c = GetParam();
    Dossier dossier;
    const std::string journal = dossier.chemin("journal").string();
    // Trois cartes pareilles : seul le journal dit laquelle a été ouverte.
    const auto env =
        dossier.installation({{"journal", journal}, {"cartes", {json::object(), json::object(), json::object()}}});
    std::vector<std::string> arguments{"joue"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto r = soutien::executer(arguments, env);  // entrée vide : joue finit tout de suite

    EXPECT_EQ(r.erreurs, "");
    if (c.statut != 0) {
        EXPECT_EQ(r.statut, c.statut);
        EXPECT_EQ(r.sortie, "{\"ev\":\"erreur\",\"quoi\":" + json(c.erreur).dump() + "}\n");
        return;
    }
    EXPECT_EQ(r.statut, 0) << r.sortie;

    std::vector<json> lignes;
    for (size_t debut = 0, fin; (fin = r.sortie.find('\n', debut)) != std::string::npos; debut = fin + 1)
        lignes.push_back(json::parse(r.sortie.substr(debut, fin - debut), nullptr, false));
    ASSERT_GE(lignes.size(), 2u) << r.sortie;
    const json& pret = lignes.front();
    ASSERT_TRUE(pret.is_object() && pret.value("ev", "") == "pret") << r.sortie;
    EXPECT_EQ(lignes.back(), json({{"ev", "fin"}}));
    for (auto& [cle, valeur] : c.pret.items()) EXPECT_EQ(pret[cle], valeur) << "clé " << cle << " de " << pret.dump();
    if (c.porte) {
        EXPECT_GT(pret.value("port", 0), 0);
    } else {
        EXPECT_EQ(pret.value("port", -1), 0);
    }

    int sorties = 0, sons = 0;
    for (auto& l : soutien::lireJournal(journal)) {
        if (l.value("ev", "") == "sortie") {
            ++sorties;
            EXPECT_EQ(l.value("carte", -1), c.carte);
            EXPECT_EQ(l.value("mode", ""), c.mode);
            EXPECT_EQ(l.value("pixel", ""), c.pixel);
        } else if (l.value("ev", "") == "son") {
            ++sons;
            EXPECT_EQ(l.value("carte", -1), c.carte);
            EXPECT_EQ(l.value("voies", -1), c.pret.value("voies", -1));
        }
    }
    EXPECT_EQ(sorties, 1);
    EXPECT_EQ(sons, c.pret.value("voies", 0) > 0 ? 1 : 0) << "le son n'est activé que s'il y a des voies";
}

INSTANTIATE_TEST_SUITE_P(LigneDeCommande, Options, testing::ValuesIn(casOptions()),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
