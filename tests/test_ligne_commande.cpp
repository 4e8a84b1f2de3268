// La ligne de commande, par le vrai programme : le texte d'usage, l'aide et la version, le
// choix de la commande, et la lecture des options de `joue`, vue de bout en bout (les notes
// de ce qui n'a pas été pris tel quel, la ligne `pret`, les erreurs de mise en place, et le
// journal de la carte virtuelle, qui dit quelle carte a été ouverte dans quel mode et quel
// format), dans chaque révision.
#include "soutien/joue.hpp"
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
        {},       {"aide"},  {"Liste"},  {"--carte"},  {"Joue"},     {"liste "},    {"--carte", "1", "joue"},
        {""},     {"-h"},    {"--aide"}, {"--Help"},   {"--help "},  {"--help=1"},  {"-v"},
        {"--versions"}, {"version"}, {"--carte", "--help"},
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

// --help et --version, en première place seulement, dans chaque exécutable : sur la sortie
// standard, statut 0, et le reste de la ligne ignoré comme après liste.
TEST(Usage, AideEtVersionDeChaqueRevision) {
    Dossier dossier;
    const auto env = dossier.installation(json::object());
    for (int revision = 1; revision <= 4; ++revision) {
        SCOPED_TRACE("révision " + std::to_string(revision));
        const std::string binaire = soutien::binaireRevision(revision);
        const std::string version = std::string("vormel-sdi ") + VORMEL_VERSION + " révision " + std::to_string(revision);
        for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"},
                                                          std::vector<std::string>{"--version", "joue", "--carte"}}) {
            const auto r = soutien::executer(arguments, env, {}, std::chrono::seconds(30), binaire);
            EXPECT_EQ(r.statut, 0);
            EXPECT_EQ(r.sortie, version + "\n");
            EXPECT_EQ(r.erreurs, "");
        }
        const auto aide = soutien::executer({"--help"}, env, {}, std::chrono::seconds(30), binaire);
        EXPECT_EQ(aide.statut, 0);
        EXPECT_EQ(aide.erreurs, "");
        EXPECT_EQ(aide.sortie.rfind(version + " : ", 0), 0u) << aide.sortie;
        EXPECT_EQ(aide.sortie.back(), '\n');
        for (const char* attendu : {"vormel-sdi liste", "vormel-sdi joue", "--help", "--version", "--carte N", "--mode CODE",
                                    "--pixel v210|2vuy|R12L", "--voies 0|2|8|16", "--avance N", "--journal-diffusion FICHIER",
                                    "\"ev\":\"note\""})
            EXPECT_NE(aide.sortie.find(attendu), std::string::npos) << attendu << " dans\n" << aide.sortie;
        // La mémoire partagée n'est annoncée que là où elle existe.
        EXPECT_EQ(aide.sortie.find("--entree tcp|memoire") != std::string::npos, revision >= 4) << aide.sortie;
        EXPECT_NE(aide.sortie.find("--entree tcp"), std::string::npos);
        EXPECT_EQ(soutien::executer({"--help", "extra"}, env, {}, std::chrono::seconds(30), binaire).sortie, aide.sortie);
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
    // Le texte des notes qui précèdent `pret` ou l'erreur, dans l'ordre.
    std::vector<std::string> notes = {};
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
        {"un_seul_argument", {"--carte"}, 0, "Hp25", "v210", hp25(), false, 0, "", {"option --carte ignorée, sans valeur : reste 0"}},
        {"nom_final_sans_valeur", {"--carte", "2", "--voies"}, 2, "Hp25", "v210", hp25(), false, 0, "",
         {"option --voies ignorée, sans valeur : reste 2"}},
        {"derniere_occurrence", {"--carte", "1", "--mode", "Hp50", "--carte", "2"}, 2, "Hp50", "v210", hp50(), false},
        {"dernier_mode", {"--mode", "Hp50", "--mode", "Hp25"}, 0, "Hp25", "v210", hp25(), false},
        {"entree_sans_valeur", {"--mode", "Hp25", "--entree"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option --entree ignorée, sans valeur : reste aucune entrée en plus"}},
        {"nom_inconnu_consomme_le_suivant", {"--verbeux", "--carte", "1"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option inconnue « --verbeux » ignorée, avec l'argument qui la suit : « --carte »",
          "option inconnue « 1 » ignorée, sans valeur"}},
        {"casse_comptee", {"--Carte", "2", "--MODE", "Hp50"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option inconnue « --Carte » ignorée, avec l'argument qui la suit : « 2 »",
          "option inconnue « --MODE » ignorée, avec l'argument qui la suit : « Hp50 »"}},
        {"pas_de_forme_egal", {"--carte=2", "--carte", "1"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option inconnue « --carte=2 » ignorée, avec l'argument qui la suit : « --carte »",
          "option inconnue « 1 » ignorée, sans valeur"}},
        {"entree_TCP_majuscules", {"--entree", "TCP"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option --entree : « TCP » inconnue, cette option n'ouvre aucune entrée"}},
        {"entree_tcp", {"--entree", "tcp"}, 0, "Hp25", "v210", hp25(), true},
        {"entree_tcp_puis_autre", {"--entree", "tcp", "--entree", "non"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option --entree : « non » inconnue, cette option n'ouvre aucune entrée"}},
        // Les nombres se lisent comme atoi : blancs, signe, chiffres jusqu'au premier autre caractère.
        {"voies_abc", {"--voies", "abc"}, 0, "Hp25", "v210", hp25(0), false, 0, "",
         {"option --voies : « abc » n'est pas un nombre, lu comme 0"}},
        {"voies_8", {"--voies", "8"}, 0, "Hp25", "v210", hp25(8), false},
        {"voies_16_suivi", {"--voies", "16voies"}, 0, "Hp25", "v210", hp25(16), false, 0, "",
         {"option --voies : « 16voies » n'est un nombre qu'au début, lu comme 16"}},
        {"voies_blancs", {"--voies", "  8"}, 0, "Hp25", "v210", hp25(8), false},
        {"voies_5", {"--voies", "5"}, 0, "Hp25", "v210", hp25(2), false, 0, "", {"option --voies : 5 remplacé par 2 (0, 2, 8 ou 16)"}},
        {"avance_plus_7", {"--avance", "+7"}, 0, "Hp25", "v210", hp25(2, 7), false},
        {"avance_1", {"--avance", "1"}, 0, "Hp25", "v210", hp25(2, 2), false, 0, "", {"option --avance : 1 ramené à 2 (de 2 à 16)"}},
        {"avance_40", {"--avance", "40"}, 0, "Hp25", "v210", hp25(2, 16), false, 0, "", {"option --avance : 40 ramené à 16 (de 2 à 16)"}},
        {"avance_immense", {"--avance", "99999999999"}, 0, "Hp25", "v210", hp25(2, 16), false, 0, "",
         {"option --avance : « 99999999999 » dépasse les entiers 32 bits, lu comme 2147483647",
          "option --avance : 2147483647 ramené à 16 (de 2 à 16)"}},
        {"avance_immense_negative", {"--avance", "-99999999999"}, 0, "Hp25", "v210", hp25(2, 2), false, 0, "",
         {"option --avance : « -99999999999 » dépasse les entiers 32 bits, lu comme -2147483648",
          "option --avance : -2147483648 ramené à 2 (de 2 à 16)"}},
        {"carte_blancs", {"--carte", " 2"}, 2, "Hp25", "v210", hp25(), false},
        {"carte_suivie", {"--carte", "1x"}, 1, "Hp25", "v210", hp25(), false, 0, "",
         {"option --carte : « 1x » n'est un nombre qu'au début, lu comme 1"}},
        {"carte_plus", {"--carte", "+1"}, 1, "Hp25", "v210", hp25(), false},
        {"carte_abc", {"--carte", "abc"}, 0, "Hp25", "v210", hp25(), false, 0, "",
         {"option --carte : « abc » n'est pas un nombre, lu comme 0"}},
        {"pixel_2vuy", {"--pixel", "2vuy"}, 0, "Hp25", "2vuy", deuxVuy, false},
        {"pixel_R12L_force_tcp", {"--pixel", "R12L"}, 0, "Hp25", "R12L", r12l, true},
        // Échecs : les valeurs vont à joue telles quelles, et la carte les refuse.
        {"carte_3_de_3", {"--carte", "3"}, 0, "", "", {}, false, 4, "carte introuvable"},
        {"carte_moins_1", {"--carte", "-1"}, 0, "", "", {}, false, 4, "carte introuvable"},
        // Au-delà des entiers 32 bits la valeur sature : pas de retour à une petite carte.
        {"carte_au_dela_de_32_bits", {"--carte", "4294967298"}, 0, "", "", {}, false, 4, "carte introuvable",
         {"option --carte : « 4294967298 » dépasse les entiers 32 bits, lu comme 2147483647"}},
        {"mode_sept_octets", {"--mode", "1080i50"}, 0, "", "", {}, false, 6, "format inconnu de la carte : ",
         {"option --mode : « 1080i50 » n'a pas quatre octets, lu comme le code 0"}},
        {"mode_inconnu", {"--mode", "Hq99"}, 0, "", "", {}, false, 6, "format inconnu de la carte : Hq99"},
        {"mode_vide", {"--mode", ""}, 0, "", "", {}, false, 6, "format inconnu de la carte : ",
         {"option --mode : «  » n'a pas quatre octets, lu comme le code 0"}},
        {"pixel_trois_octets", {"--pixel", "v21"}, 0, "", "", {}, false, 7, "la carte ne sort pas Hp25 en ",
         {"option --pixel : « v21 » n'a pas quatre octets, lu comme le code 0"}},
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
    std::string notes;
    for (const auto& n : c.notes) notes += json({{"ev", "note"}, {"quoi", n}}).dump() + "\n";
    if (c.statut != 0) {
        EXPECT_EQ(r.statut, c.statut);
        EXPECT_EQ(r.sortie, notes + "{\"ev\":\"erreur\",\"quoi\":" + json(c.erreur).dump() + "}\n");
        return;
    }
    EXPECT_EQ(r.statut, 0) << r.sortie;
    // Les notes d'abord, exactement, puis `pret`.
    EXPECT_EQ(r.sortie.substr(0, notes.size()), notes);

    std::vector<json> lignes;
    for (size_t debut = notes.size(), fin; (fin = r.sortie.find('\n', debut)) != std::string::npos; debut = fin + 1)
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

// --- Les notes, dans chaque révision ---

// Chaque sorte de note, de bout en bout, dans chaque révision où elle s'applique, sur les modes
// rapides (une carte, 64 × 4) : les notes exactes en tête de la sortie, avant `pret` ou avant
// l'erreur de mise en place, et la valeur que `pret` dit utilisée.
struct CasNote {
    const char* nom;
    std::vector<std::string> options;  // après "joue --mode rapi"
    int deRevision, aRevision;         // les révisions où le cas s'applique
    std::vector<std::string> notes;
    json pret = json::object();  // clés attendues dans `pret`
    int statut = 0;
    std::string erreur = {};
};

std::vector<std::pair<CasNote, int>> casNotes() {
    const std::vector<CasNote> table = {
        {"aucune", {"--carte", "0", "--voies", " 8", "--avance", "+6", "--entree", "tcp", "--pixel", "2vuy"}, 1, 4, {},
         {{"voies", 8}, {"avance", 6}}},
        {"inconnue_et_son_argument", {"--voie", "8"}, 1, 4,
         {"option inconnue « --voie » ignorée, avec l'argument qui la suit : « 8 »"}, {{"voies", 2}}},
        {"aide_hors_premiere_place", {"--voies", "0", "--help"}, 1, 4, {"option inconnue « --help » ignorée, sans valeur"},
         {{"voies", 0}}},
        {"connue_sans_valeur", {"--voies", "8", "--voies"}, 1, 4, {"option --voies ignorée, sans valeur : reste 8"},
         {{"voies", 8}}},
        {"pas_un_nombre", {"--voies", "huit"}, 1, 4, {"option --voies : « huit » n'est pas un nombre, lu comme 0"},
         {{"voies", 0}}},
        {"nombre_en_partie", {"--avance", "6i"}, 1, 4, {"option --avance : « 6i » n'est un nombre qu'au début, lu comme 6"},
         {{"avance", 6}}},
        {"nombre_en_partie_puis_ramene", {"--avance", "1e99999999999"}, 1, 4,
         {"option --avance : « 1e99999999999 » n'est un nombre qu'au début, lu comme 1", "option --avance : 1 ramené à 2 (de 2 à 16)"},
         {{"avance", 2}}},
        {"nombre_sature", {"--carte", "-4294967296"}, 1, 4,
         {"option --carte : « -4294967296 » dépasse les entiers 32 bits, lu comme -2147483648"}, json::object(), 4,
         "carte introuvable"},
        {"voies_remplacees", {"--voies", "7"}, 1, 4, {"option --voies : 7 remplacé par 2 (0, 2, 8 ou 16)"}, {{"voies", 2}}},
        {"avance_ramenee", {"--avance", "0"}, 1, 4, {"option --avance : 0 ramené à 2 (de 2 à 16)"}, {{"avance", 2}}},
        {"entree_inconnue", {"--entree", "TCP"}, 1, 4, {"option --entree : « TCP » inconnue, cette option n'ouvre aucune entrée"},
         {{"port", 0}}},
        {"entree_memoire_avant_4", {"--entree", "memoire"}, 1, 3,
         {"option --entree : memoire n'existe qu'à partir de la révision 4, cette option n'ouvre aucune entrée"}, {{"port", 0}}},
        {"entree_memoire_en_4", {"--entree", "memoire", "--voies", "0"}, 4, 4, {}, {{"port", 0}, {"cases", 4}}},
        // Pas une note : un chemin vide est une erreur de mise en place.
        {"journal_sans_chemin", {"--journal-diffusion", ""}, 1, 4, {}, json::object(), 10,
         "journal de diffusion impossible à ouvrir : chemin vide"},
        {"mode_pas_quatre_octets", {"--mode", "rapide"}, 1, 4,
         {"option --mode : « rapide » n'a pas quatre octets, lu comme le code 0"}, json::object(), 6,
         "format inconnu de la carte : "},
        {"pixel_pas_quatre_octets", {"--pixel", "v2100"}, 1, 4,
         {"option --pixel : « v2100 » n'a pas quatre octets, lu comme le code 0"}, json::object(), 7,
         "la carte ne sort pas rapi en "},
    };
    std::vector<std::pair<CasNote, int>> r;
    for (const auto& c : table)
        for (int revision = c.deRevision; revision <= c.aRevision; ++revision) r.emplace_back(c, revision);
    return r;
}

void PrintTo(const std::pair<CasNote, int>& c, std::ostream* os) { *os << c.first.nom << " r" << c.second; }

class Notes : public testing::TestWithParam<std::pair<CasNote, int>> {};

TEST_P(Notes, AvantPretOuLErreurDansChaqueRevision) {
    const auto& [c, revision] = GetParam();
    soutien::Installation installation;
    std::vector<std::string> arguments{"joue", "--mode", "rapi"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto r = soutien::executer(arguments, installation.environnement(), {}, std::chrono::seconds(30),
                                     soutien::binaireRevision(revision));
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.statut, c.statut) << r.sortie;
    const auto lignes = soutien::evenementsDe(r.sortie);
    ASSERT_GT(lignes.size(), c.notes.size()) << r.sortie;
    for (size_t i = 0; i < c.notes.size(); ++i) EXPECT_EQ(lignes[i], json({{"ev", "note"}, {"quoi", c.notes[i]}})) << i;
    const json& suivante = lignes[c.notes.size()];
    if (c.statut != 0) {
        EXPECT_EQ(suivante, json({{"ev", "erreur"}, {"quoi", c.erreur}}));
        EXPECT_EQ(lignes.size(), c.notes.size() + 1) << r.sortie;
        return;
    }
    ASSERT_EQ(suivante.value("ev", ""), "pret") << r.sortie;
    for (auto& [cle, valeur] : c.pret.items()) EXPECT_EQ(suivante[cle], valeur) << cle << " de " << suivante.dump();
    for (size_t i = c.notes.size() + 1; i < lignes.size(); ++i) EXPECT_NE(lignes[i].value("ev", ""), "note") << lignes[i];
    EXPECT_EQ(lignes.back(), json({{"ev", "fin"}}));
}

INSTANTIATE_TEST_SUITE_P(LigneDeCommande, Notes, testing::ValuesIn(casNotes()), [](const auto& info) {
    return std::string(info.param.first.nom) + "_r" + std::to_string(info.param.second);
});

}  // namespace
