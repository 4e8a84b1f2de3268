// Pannes de la carte et du parent, de bout en bout : quoi que fasse la carte virtuelle (images
// refusées, son refusé, horloge muette, image fixe refusée, rappels lents, carte gelée), le
// programme finit par `fin` avec le statut 0 en un temps borné, et rien n'est perdu : chaque
// image acceptée revient une fois, les compteurs égalent le journal, la carte est rendue.
#include "soutien/conservation.hpp"
#include "soutien/processus.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace soutien;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Mode « mini » v210 48 × 2 : rangée 128, 256 octets par image, 250 images par seconde.
constexpr size_t octetsMini = 256;
const std::vector<std::string> argumentsMini = {"joue", "--mode", "mini", "--pixel", "v210", "--voies", "2",
                                                "--avance", "2"};

std::string image(int64_t n, size_t octets = octetsMini) {
    return message("IMG ", n, std::string(octets, static_cast<char>('a' + (n % 26))));
}

std::string son(int64_t n, int voies = 2, int echantillons = 10) {
    return message("SON ", n, std::string(static_cast<size_t>(4 * voies * echantillons), '\x01'));
}

std::string couleurHdr() {
    std::string c(112, '\0');
    const uint32_t espace = 2020, eotf = 2, drapeaux = 3;
    std::memcpy(&c[0], &espace, 4);
    std::memcpy(&c[4], &eotf, 4);
    std::memcpy(&c[8], &drapeaux, 4);
    const double maxi = 1000;
    std::memcpy(&c[80], &maxi, 8);
    return message("COUL", 0, c);
}

int compter(const std::vector<json>& evenements, const std::string& quoi) {
    int n = 0;
    for (const auto& e : evenements)
        if (e.value("quoi", "") == quoi) ++n;
    return n;
}

// L'événement écrit juste avant la première ligne `ev` (lignes d'état mises à part), ou null.
json avant(const std::vector<json>& sortie, const std::string& ev) {
    const auto lignes = sansEtat(sortie);
    for (size_t i = 1; i < lignes.size(); ++i)
        if (lignes[i]["ev"] == ev) return lignes[i - 1];
    return nullptr;
}

json erreurDe(const std::string& quoi) { return {{"ev", "erreur"}, {"quoi", quoi}}; }

std::string fautes(const std::vector<std::string>& liste) {
    std::string r;
    for (const auto& f : liste) r += "\n  " + f;
    return r;
}

// Une séance type : couleur HDR, une première séance de six images avec leur son, une image
// fixe, une seconde séance de quatre images, puis VIDE et FIN (voir `clore`).
struct Seance {
    std::vector<int64_t> temps;  // temps d'affichage envoyés (durée 1 : le numéro d'image)

    void jouer(Processus& p) {
        p.ecrire(couleurHdr());
        p.ecrire(message("PART", 0));
        for (int64_t n = 0; n < 6; ++n) {
            p.ecrire(son(n));
            p.ecrire(image(n));
            temps.push_back(n);
        }
        p.attendre("lecture", 10s);
        p.ecrire(message("FIXE", 0, std::string(octetsMini, 'f')));
        p.attendre("fixe", 20s);
        p.ecrire(message("PART", 10));
        for (int64_t n = 10; n < 14; ++n) {
            p.ecrire(image(n));
            temps.push_back(n);
        }
    }
};

struct Panne {
    const char* nom;
    json pannes;
    // Ce que cette panne doit montrer en plus de la conservation.
    std::function<void(const std::vector<json>& sortie, const Bilan& journal)> verifier;
    bool gelee = false;
};

void PrintTo(const Panne& p, std::ostream* os) { *os << p.nom << " " << p.pannes.dump(); }

class PannesDeLaCarte : public ::testing::TestWithParam<Panne> {};

TEST_P(PannesDeLaCarte, LaLectureFinitEtRienNEstPerdu) {
    const Panne& panne = GetParam();
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    Processus p(argumentsMini, d.installation(installationMini(journal.string(), panne.pannes)));
    ASSERT_TRUE(p.attendre("pret", 20s)) << p.erreurs();
    Seance s;
    s.jouer(p);
    // Carte gelée : VIDE attend les images jusqu'à sa borne (2 s), puis FIN encore une fois ;
    // 40 s laissent une grande marge sous les sanitiseurs.
    EXPECT_EQ(clore(p, 40s), 0) << p.erreurs();
    const auto lignes = p.lignes();
    const auto j = lireJournal(journal);
    Attendu attendu;
    attendu.tempsEnvoyes = s.temps;
    attendu.carteGelee = panne.gelee;
    EXPECT_EQ(fautes(verifierConservation(lignes, j, attendu)), "");
    panne.verifier(p.evenements(), dresserBilan(j));
}

INSTANTIATE_TEST_SUITE_P(
    Pannes, PannesDeLaCarte,
    ::testing::Values(
        Panne{"aucune", json::object(),
              [](const std::vector<json>& sortie, const Bilan& b) {
                  EXPECT_EQ(b.images, 10);
                  EXPECT_EQ(b.fixes, 1);
                  EXPECT_GE(b.echantillons, 6);
                  EXPECT_EQ(compter(sortie, "image refusée par la carte"), 0);
                  for (const auto& e : sortie) EXPECT_NE(e["ev"], "erreur") << e.dump();
              }},
        // La carte refuse la 2e et la 4e remise : deux erreurs, les autres images jouent.
        Panne{"refuse", {{"refuse", {1, 3}}},
              [](const std::vector<json>& sortie, const Bilan& b) {
                  EXPECT_EQ(compter(sortie, "image refusée par la carte"), 2);
                  EXPECT_EQ(b.refus, 2);
                  EXPECT_EQ(b.images, 8);
                  EXPECT_EQ(b.temps.count(1), 0u);
                  EXPECT_EQ(b.temps.count(3), 0u);
              }},
        // Son refusé : une note, pret annonce 0 voie, les blocs de son sont lus et jetés et le
        // flux reste en phase (les images qui les suivent jouent).
        Panne{"son", {{"son", true}},
              [](const std::vector<json>& sortie, const Bilan& b) {
                  EXPECT_EQ(compter(sortie, "son embarqué refusé par la carte"), 1);
                  for (const auto& e : sortie) {
                      if (e["ev"] == "pret") {
                          EXPECT_EQ(e["voies"], 0);
                      }
                  }
                  EXPECT_EQ(b.sons, 0);
                  EXPECT_EQ(b.echantillons, 0);
                  EXPECT_EQ(b.images, 10);
              }},
        // Horloge muette : la ligne d'état montre la position 0 en lecture, sans autre effet.
        Panne{"horloge", {{"horloge", true}},
              [](const std::vector<json>&, const Bilan& b) { EXPECT_EQ(b.images, 10); }},
        // Image fixe refusée : l'événement fixe est écrit tout de même, précédé d'une erreur.
        Panne{"fixe", {{"fixe", true}},
              [](const std::vector<json>& sortie, const Bilan& b) {
                  int fixes = 0;
                  for (const auto& e : sortie) fixes += e["ev"] == "fixe";
                  EXPECT_EQ(fixes, 1);
                  EXPECT_EQ(avant(sortie, "fixe"), erreurDe("image fixe refusée par la carte"));
                  EXPECT_EQ(compter(sortie, "image fixe refusée par la carte"), 1);
                  EXPECT_EQ(b.fixes, 0);
                  EXPECT_EQ(b.images, 10);
              }},
        // Premier départ refusé : `lecture` est écrit tout de même, précédé d'une erreur ; les
        // images de la première séance restent en file jusqu'à FIXE, qui les fait rendre
        // vidées (le départ suivi d'un arrêt, accepté), et la seconde séance part.
        Panne{"depart", {{"depart", {0}}},
              [](const std::vector<json>& sortie, const Bilan& b) {
                  EXPECT_EQ(avant(sortie, "lecture"), erreurDe("départ de la lecture refusé par la carte"));
                  EXPECT_EQ(compter(sortie, "départ de la lecture refusé par la carte"), 1);
                  EXPECT_EQ(b.refus, 1);
                  EXPECT_GE(b.videes, 6);
                  EXPECT_EQ(b.images, 10);
              }},
        // La carte ne prend que 4 trames de chaque bloc de 10 : chaque perte est dite, par des
        // lignes limitées (six blocs en bien moins d'une seconde : une ligne, puis le reste
        // au démontage).
        Panne{"sonCourt", {{"sonCourt", 4}},
              [](const std::vector<json>& sortie, const Bilan& b) {
                  EXPECT_EQ(casDits(sortie, "son pris en partie par la carte : trames perdues 6 sur 10"), 6);
                  EXPECT_LE(compter(sortie, "son pris en partie par la carte : trames perdues 6 sur 10"), 2);
                  EXPECT_EQ(b.echantillons, 6);
                  EXPECT_EQ(b.refus, 6);
                  EXPECT_EQ(b.images, 10);
              }},
        // Rappels en retard de 40 ms : les images reviennent plus tard, mais toutes.
        Panne{"lent", {{"lent", 40}},
              [](const std::vector<json>&, const Bilan& b) { EXPECT_EQ(b.images, 10); }},
        // Carte gelée : rien ne revient avant que la sortie soit rendue ; le programme ne reste
        // pas bloqué (attentes bornées) et refuse ce qu'il ne peut pas placer.
        Panne{"gelee", {{"gelee", true}},
              [](const std::vector<json>&, const Bilan& b) {
                  EXPECT_EQ(b.completees + b.retards + b.perdues, 0);
                  EXPECT_EQ(b.videes, b.images);
                  EXPECT_GT(b.images, 0);
              },
              true}),
    [](const ::testing::TestParamInfo<Panne>& info) { return std::string(info.param.nom); });

// Carte gelée, dans l'ordre où un parent pressé l'écrit : VIDE puis FIN tout de suite, alors
// que la carte tient toutes les images de la réserve.
TEST(CarteGelee, VidePuisFinTerminentEnTempsBorne) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    Processus p(argumentsMini, d.installation(installationMini(journal.string(), {{"gelee", true}})));
    ASSERT_TRUE(p.attendre("pret", 20s));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 6; ++n) flux += image(n);  // la réserve entière (avance 2 + 4)
    flux += image(6);                              // aucune image ne reviendra pour celle-ci
    flux += message("VIDE", 0) + message("FIN ", 0);
    ASSERT_TRUE(p.ecrire(flux));
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_EQ(p.terminer(40s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 40s);
    const auto sortie = p.evenements();
    ASSERT_FALSE(sortie.empty());
    EXPECT_EQ(sortie.back()["ev"], "fin");
    int vides = 0, erreurs = 0;
    for (const auto& e : sortie) {
        vides += e["ev"] == "vide";
        erreurs += e["ev"] == "erreur";
    }
    EXPECT_EQ(vides, 1);
    EXPECT_EQ(erreurs, 1) << "l'image qui ne peut être placée est refusée, visiblement";
    Attendu attendu;
    attendu.carteGelee = true;
    EXPECT_EQ(fautes(verifierConservation(p.lignes(), lireJournal(journal), attendu)), "");
}

// Mémoire de la carte épuisée pendant la création de la réserve : statut 9, l'erreur, pas de
// pret, et la carte rendue (sortie et son fermés). Sous AddressSanitizer, une image ou une
// interface non rendue serait en plus une fuite, et le statut ne serait plus 9.
TEST(MemoireEpuisee, StatutNeufEtToutEstRendu) {
    for (int reussies : {0, 3, 5}) {
        SCOPED_TRACE("images créées avant l'échec : " + std::to_string(reussies));
        Dossier d;
        const auto journal = d.chemin("journal.jsonl");
        auto r = executer(argumentsMini, d.installation(installationMini(journal.string(), {{"memoire", reussies}})),
                          message("FIN ", 0));
        EXPECT_EQ(r.statut, 9) << r.erreurs;
        EXPECT_EQ(r.sortie, "{\"ev\":\"erreur\",\"quoi\":\"mémoire de la carte insuffisante\"}\n");
        const Bilan b = dresserBilan(lireJournal(journal));
        EXPECT_EQ(b.sorties, 1);
        EXPECT_EQ(b.finsSortie, 1);
        EXPECT_EQ(b.sons, b.finsSon);
        EXPECT_EQ(b.images, 0);
    }
}

// La mémoire manque juste pour l'image fixe : la lecture se fait, seule l'image fixe est
// refusée (comme de mauvaise taille), et la réserve joue normalement.
TEST(MemoireEpuisee, SansImageFixeLaLectureSeFaitQuandMeme) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    Processus p(argumentsMini, d.installation(installationMini(journal.string(), {{"memoire", 6}})));
    ASSERT_TRUE(p.attendre("pret", 20s));
    std::string flux = message("FIXE", 0, std::string(octetsMini, 'f')) + message("PART", 0);
    for (int n = 0; n < 4; ++n) flux += image(n);
    p.ecrire(flux);
    EXPECT_EQ(clore(p, 40s), 0);
    EXPECT_EQ(compter(p.evenements(), "image fixe de mauvaise taille"), 1);
    const auto j = lireJournal(journal);
    EXPECT_EQ(fautes(verifierConservation(p.lignes(), j, {{0, 1, 2, 3}})), "");
    EXPECT_EQ(dresserBilan(j).images, 4);
    EXPECT_EQ(dresserBilan(j).fixes, 0);
}

// Le parent ferme notre sortie standard pendant la lecture : pas de SIGPIPE mortel, la lecture
// continue (les images jouent, la carte le dit), et le statut reste 0.
TEST(SortieFermee, LeProgrammeContinueEtFinitAvecZero) {
    std::signal(SIGPIPE, SIG_IGN);  // si le programme mourait, nos écritures échoueraient sans nous tuer
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    const auto cartes = d.chemin("cartes.json");
    d.installation(installationMini(journal.string()));
    // Tout ce dont l'enfant a besoin est prêt avant fork : il n'appelle plus que dup2 et execve.
    std::vector<std::string> args = {VORMEL_BINAIRE};
    args.insert(args.end(), argumentsMini.begin(), argumentsMini.end());
    std::vector<std::string> env = {"VORMEL_CARTES=" + cartes.string()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VORMEL_CARTES=", 14) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int entree[2], sortie[2];
    ASSERT_EQ(pipe(entree), 0);
    ASSERT_EQ(pipe(sortie), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(entree[0], 0);
        dup2(sortie[1], 1);
        close(entree[0]);
        close(entree[1]);
        close(sortie[0]);
        close(sortie[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(entree[0]);
    close(sortie[1]);
    // Lire jusqu'à pret, puis fermer notre bout : chaque ligne suivante échoue à s'écrire.
    std::string lu;
    char c;
    while (lu.find("\"pret\"") == std::string::npos && read(sortie[0], &c, 1) == 1) lu.push_back(c);
    ASSERT_NE(lu.find("\"pret\""), std::string::npos);
    close(sortie[0]);
    std::string flux = message("PART", 0);
    for (int n = 0; n < 12; ++n) flux += image(n) + son(n);
    ssize_t ecrit = 0;
    for (size_t fait = 0; fait < flux.size(); fait += static_cast<size_t>(ecrit)) {
        ecrit = write(entree[1], flux.data() + fait, flux.size() - fait);
        ASSERT_GT(ecrit, 0);
    }
    // Laisser passer au moins une ligne d'état et l'événement lecture, tous deux perdus.
    std::this_thread::sleep_for(1200ms);
    const std::string fin = message("VIDE", 0) + message("FIN ", 0);
    ASSERT_EQ(write(entree[1], fin.data(), fin.size()), static_cast<ssize_t>(fin.size()));
    close(entree[1]);
    int statut = -1;
    for (int i = 0; i < 400 && waitpid(pid, &statut, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (waitpid(pid, &statut, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &statut, 0);
        FAIL() << "le programme ne s'est pas terminé";
    }
    ASSERT_TRUE(WIFEXITED(statut)) << "tué par le signal " << (WIFSIGNALED(statut) ? WTERMSIG(statut) : 0);
    EXPECT_EQ(WEXITSTATUS(statut), 0);
    const Bilan b = dresserBilan(lireJournal(journal));
    // La réserve a six images : en voir revenir plus, c'est que la lecture a continué après
    // les lignes perdues (lecture, etat). Toutes les douze, sauf machine gelée plus de 2 s.
    EXPECT_GE(b.images, 7) << "la lecture n'a pas continué sans sortie";
    EXPECT_EQ(b.sorties, b.finsSortie);
    EXPECT_GT(b.departs, 0);
}

// --- La prise TCP ---

// Lance le programme avec l'entrée TCP sur l'installation minimale (pannes éventuelles) et
// attend `pret` ; rend son port, 0 si `pret` n'est pas venu.
int lancerTcp(std::optional<Processus>& p, Dossier& d, const std::filesystem::path& journal,
              const nlohmann::json& pannes = nlohmann::json::object()) {
    std::vector<std::string> args = argumentsMini;
    args.insert(args.end(), {"--entree", "tcp"});
    p.emplace(args, d.installation(installationMini(journal.string(), pannes)));
    auto pret = p->attendre("pret", 20s);
    return pret ? (*pret)["port"].get<int>() : 0;
}

// Le pair TCP ferme au milieu d'une image, puis se reconnecte dans la même séance : l'image
// coupée est perdue sans bruit (lu ne la compte pas), la nouvelle connexion n'a pas besoin
// d'un nouveau PART, et ses images prennent les numéros suivants.
TEST(PriseTcp, FermetureAuMilieuDUneImagePuisReconnexion) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    std::optional<Processus> programme;
    const int port = lancerTcp(programme, d, journal);
    ASSERT_GT(port, 0);
    Processus& p = *programme;
    ASSERT_EQ(p.evenements("pret").at(0)["octetsEntree"].get<size_t>(), octetsMini);
    p.ecrire(message("PART", 100));

    Client premiere(port);
    ASSERT_TRUE(premiere.connecte());
    ASSERT_TRUE(premiere.envoyer(std::string(octetsMini * 2, 'p') + std::string(octetsMini / 2, 'x')));
    // Laisser le récepteur lire les deux images entières avant de couper.
    std::optional<json> etat;
    for (int i = 0; i < 40 && (!etat || (*etat)["lu"] != 2); ++i) etat = p.attendre("etat", 5s);
    ASSERT_TRUE(etat && (*etat)["lu"] == 2) << "le récepteur n'a pas lu les deux premières images";
    premiere.fermer();

    Client seconde(port);
    ASSERT_TRUE(seconde.connecte());
    ASSERT_TRUE(seconde.envoyer(std::string(octetsMini * 3, 'q')));
    for (int i = 0; i < 40 && (!etat || (*etat)["lu"] != 5); ++i) etat = p.attendre("etat", 5s);
    EXPECT_TRUE(etat && (*etat)["lu"] == 5) << "la demi-image a été comptée, ou la reconnexion n'a rien lu";
    EXPECT_EQ(clore(p, 40s), 0);
    seconde.fermer();

    const auto j = lireJournal(journal);
    Attendu attendu;
    attendu.tempsEnvoyes = {100, 101, 102, 103, 104};
    EXPECT_EQ(fautes(verifierConservation(p.lignes(), j, attendu)), "");
    const Bilan b = dresserBilan(j);
    EXPECT_EQ(b.images, 5);
    for (int64_t t = 100; t < 105; ++t) EXPECT_EQ(b.temps.count(t), 1u) << "image " << t;
}

}  // namespace

namespace {

// Carte gelée sous une prise TCP qui envoie plus d'images que la réserve n'en a : le récepteur
// attend une image libre qui ne reviendra pas. FIN doit quand même finir la lecture en un temps
// borné, le récepteur réveillé sans prendre d'image, avec `fin` et le statut 0.
TEST(PriseTcp, RecepteurBloqueSurCarteGeleeFinBornee) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    std::optional<Processus> programme;
    const int port = lancerTcp(programme, d, journal, {{"gelee", true}});
    ASSERT_GT(port, 0);
    Processus& p = *programme;
    p.ecrire(message("PART", 0));
    Client s(port);
    ASSERT_TRUE(s.connecte());
    // Dix images pour une réserve de six : le récepteur en lit au moins sept et reste bloqué.
    ASSERT_TRUE(s.envoyer(std::string(octetsMini * 10, 'g')));
    std::optional<json> etat;
    for (int i = 0; i < 40 && (!etat || (*etat)["lu"] < 7); ++i) etat = p.attendre("etat", 5s);
    ASSERT_TRUE(etat && (*etat)["lu"] >= 7) << "le récepteur n'a pas rempli la réserve";
    p.ecrire(message("FIN ", 0));
    EXPECT_EQ(p.terminer(40s), 0);
    s.fermer();
    const auto sortie = p.evenements();
    ASSERT_FALSE(sortie.empty());
    EXPECT_EQ(sortie.back()["ev"], "fin");
    Attendu attendu;
    attendu.carteGelee = true;
    attendu.compteurs = false;
    const auto j = lireJournal(journal);
    EXPECT_EQ(fautes(verifierConservation(p.lignes(), j, attendu)), "");
    EXPECT_EQ(dresserBilan(j).images, 6) << "toute la réserve, et rien de plus, est allée à la carte";
}

}  // namespace

namespace {

// VIDE pendant qu'une image arrive sur la prise : la connexion est coupée (le pair voit la fin),
// l'image partielle est perdue sans bruit ; la séance suivante, sur une nouvelle connexion et
// après un nouveau PART, joue normalement.
TEST(PriseTcp, VideAuMilieuDUneImagePuisNouvelleSeance) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    std::optional<Processus> programme;
    const int port = lancerTcp(programme, d, journal);
    ASSERT_GT(port, 0);
    Processus& p = *programme;
    p.ecrire(message("PART", 0));
    Client premiere(port);
    ASSERT_TRUE(premiere.connecte());
    ASSERT_TRUE(premiere.envoyer(std::string(octetsMini * 3, 'a') + std::string(octetsMini / 3, 'b')));
    std::optional<json> etat;
    for (int i = 0; i < 40 && (!etat || (*etat)["lu"] != 3); ++i) etat = p.attendre("etat", 5s);
    ASSERT_TRUE(etat && (*etat)["lu"] == 3);
    p.ecrire(message("VIDE", 0));
    ASSERT_TRUE(p.attendre("vide", 20s));
    // Le programme a coupé la connexion : le pair lit la fin (0), sans attendre sans fin.
    EXPECT_TRUE(premiere.attendreFermeture(20s)) << "la connexion n'a pas été coupée par VIDE";
    premiere.fermer();

    p.ecrire(message("PART", 50));
    Client seconde(port);
    ASSERT_TRUE(seconde.connecte());
    ASSERT_TRUE(seconde.envoyer(std::string(octetsMini * 4, 'c')));
    for (int i = 0; i < 40 && (!etat || (*etat)["lu"] != 4); ++i) etat = p.attendre("etat", 5s);
    EXPECT_TRUE(etat && (*etat)["lu"] == 4);
    EXPECT_EQ(clore(p, 40s), 0);
    seconde.fermer();
    const auto j = lireJournal(journal);
    Attendu attendu;
    attendu.tempsEnvoyes = {0, 1, 2, 50, 51, 52, 53};
    EXPECT_EQ(fautes(verifierConservation(p.lignes(), j, attendu)), "");
    EXPECT_EQ(dresserBilan(j).images, 7);
}

}  // namespace

namespace {

// La carte refuse des images reçues sur la prise : chaque refus est dit (lignes limitées, le
// reste dit au démontage), les numéros refusés ne sont pas repris, les autres images jouent.
TEST(PriseTcp, ImagesRefuseesParLaCarteDites) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    std::optional<Processus> programme;
    const int port = lancerTcp(programme, d, journal, {{"refuse", {1, 2, 3, 4, 5}}});
    ASSERT_GT(port, 0);
    Processus& p = *programme;
    p.ecrire(message("PART", 0));
    Client client(port);
    ASSERT_TRUE(client.connecte());
    ASSERT_TRUE(client.envoyer(std::string(octetsMini * 8, 'r')));
    ASSERT_TRUE(attendreRendues(p, 3));
    EXPECT_EQ(clore(p, 40s), 0);
    client.fermer();

    const auto sortie = p.evenements();
    EXPECT_EQ(casDits(sortie, "image TCP refusée par la carte (numéro "), 5);
    const auto premiere = std::find_if(sortie.begin(), sortie.end(), [](const json& e) { return e["ev"] == "erreur"; });
    ASSERT_NE(premiere, sortie.end());
    EXPECT_EQ((*premiere)["quoi"], "image TCP refusée par la carte (numéro 1)");
    const auto j = lireJournal(journal);
    Attendu attendu;
    attendu.tempsEnvoyes = {0, 6, 7};
    EXPECT_EQ(fautes(verifierConservation(p.lignes(), j, attendu)), "");
    EXPECT_EQ(dresserBilan(j).refus, 5);
}

// La carte refuse le rappel de fin d'image : une note (pas une erreur, qui dirait la mise en
// place échouée) avant `pret`, puis la lecture se fait et finit, bornée, sans qu'aucune image
// revienne au programme.
TEST(RappelRefuse, UneNoteAvantPretPuisLaLectureFinit) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    Processus p(argumentsMini, d.installation(installationMini(journal.string(), {{"rappel", true}})));
    ASSERT_TRUE(p.attendre("pret", 20s));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 3; ++n) flux += image(n);
    p.ecrire(flux + message("FIN ", 0));
    EXPECT_EQ(p.terminer(40s), 0);
    const auto sortie = sansEtat(p.evenements());
    ASSERT_GE(sortie.size(), 2u);
    EXPECT_EQ(sortie[0], json({{"ev", "note"},
                               {"quoi", "rappel de fin d'image refusé par la carte : les images remises ne reviendront pas"}}));
    EXPECT_EQ(sortie[1]["ev"], "pret");
    EXPECT_EQ(sortie.back()["ev"], "fin");
    const Bilan b = dresserBilan(lireJournal(journal));
    EXPECT_EQ(b.refus, 1);
    EXPECT_EQ(b.planifiees, 3);
    EXPECT_EQ(b.sorties, b.finsSortie);
}

}  // namespace
