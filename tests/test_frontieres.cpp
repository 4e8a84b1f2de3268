// Les frontières du programme avec le monde réel, de bout en bout : les signaux de fin, un
// parent qui meurt, un parent qui ne lit plus sa sortie ou qui passe des descripteurs non
// bloquants, et des ressources rares (mémoire, descripteurs). Chaque séance finit par `fin`
// et le statut attendu, et le journal de la carte rend compte de chaque image.
#include "soutien/conservation.hpp"
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

// Sous les sanitiseurs, l'espace d'adressage réservé d'avance rend une limite serrée
// impossible à poser ; les cas qui en ont besoin sont sautés.
#include "soutien/sanitiseurs.hpp"

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210

// Les fautes de conservation, une par ligne (vide si tout va).
std::string fautes(Processus& p, const Installation& inst, bool compteurs) {
    std::string r;
    for (const auto& f : verifierConservation(p.lignes(), inst.journal(), Attendu{{}, false, compteurs})) r += f + "\n";
    return r;
}

// L'état d'un processus d'après /proc (R, S, Z…), ou 0 s'il n'existe plus.
char etatProcessus(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string ligne;
    if (!std::getline(f, ligne)) return 0;
    const auto parenthese = ligne.rfind(')');
    return parenthese == std::string::npos || parenthese + 2 >= ligne.size() ? 0 : ligne[parenthese + 2];
}

bool attendreFinProcessus(int pid, std::chrono::milliseconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    while (std::chrono::steady_clock::now() < limite) {
        const char e = etatProcessus(pid);
        if (e == 0 || e == 'Z' || e == 'X') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Le numéro du programme, écrit par son parent (un shell, un parent en python) sur sa sortie
// d'erreur.
int pidDuProgramme(Processus& parent) {
    const auto limite = std::chrono::steady_clock::now() + 10s;
    int pid = 0;
    while (pid == 0 && std::chrono::steady_clock::now() < limite) {
        std::istringstream(parent.erreurs()) >> pid;
        if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    return pid;
}

// --- Signaux ---

class Signaux : public ::testing::TestWithParam<int> {};

// En pleine lecture, le fil principal attendant l'entrée : le signal finit la séance comme la
// fin de l'entrée. `fin` en dernier, statut 0, et chaque image acceptée revenue au journal.
TEST_P(Signaux, FinissentLaSeanceCommeLaFinDeLEntree) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--avance", "4"}, inst.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, 7));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["envoyees"] == 8; }));
    ASSERT_EQ(::kill(p.pid(), GetParam()), 0);
    EXPECT_EQ(p.terminer(20s), 0);
    ASSERT_FALSE(p.lignes().empty());
    EXPECT_EQ(p.lignes().back(), "{\"ev\":\"fin\"}");
    EXPECT_EQ(fautes(p, inst, false), "");
    EXPECT_EQ(dresserBilan(inst.journal()).planifiees, 8);
}

INSTANTIATE_TEST_SUITE_P(Fin, Signaux, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
    return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP");
});

// --- Le parent meurt ---

// Un parent (un shell) lance le programme en lui passant son entrée, puis meurt ; le test
// garde l'autre bout de l'entrée ouvert, comme un descripteur fuité vers un autre processus :
// l'entrée ne finit jamais. Le programme voit son parent changer et finit la séance.
TEST(Parent, SaMortFinitLaSeance) {
    Installation inst;
    const std::string script =
        "exec 3<&0; \"$0\" joue --mode lent --voies 0 0<&3 3<&- & echo $! >&2; exec 3<&-; sleep 2";
    Processus sh({"-c", script, VORMEL_BINAIRE}, inst.environnement(), "/bin/sh");
    ASSERT_TRUE(sh.attendre("pret"));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, 3));
    ASSERT_TRUE(sh.ecrire(flux));
    ASSERT_TRUE(sh.attendre("lecture"));
    const int enfant = pidDuProgramme(sh);
    ASSERT_GT(enfant, 0) << sh.erreurs();
    EXPECT_EQ(sh.terminer(20s), 0);  // le shell s'en va ; son enfant lui survit
    const bool fini = attendreFinProcessus(enfant, 20s);
    if (!fini) ::kill(enfant, SIGKILL);
    ASSERT_TRUE(fini) << "le programme joue encore, parent mort";
    ASSERT_TRUE(sh.attendre("fin", 10s));
    EXPECT_EQ(fautes(sh, inst, false), "");
}

// --- Un parent qui ne lit plus sa sortie ---

// Un parent en python : il donne au programme une sortie à lui (un tuyau de 4 Kio, qui se
// remplit vite), relaie la première ligne (`pret`), puis ne lit plus rien pendant `pause`
// secondes avant de tout relayer ; il peut passer l'entrée et la sortie non bloquantes. Il
// écrit le numéro du programme sur sa sortie d'erreur et finit avec le statut du programme.
const char parentLent[] = R"(
import fcntl, os, sys, time
pause = float(sys.argv[1])
nonbloquant = sys.argv[2] == "1"
programme = sys.argv[3:]
r, w = os.pipe()
try:
    fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
except OSError:
    pass
pid = os.fork()
if pid == 0:
    os.dup2(w, 1)
    os.close(r)
    os.close(w)
    if nonbloquant:
        os.set_blocking(0, False)
        os.set_blocking(1, False)
    os.execv(programme[0], programme)
os.close(w)
sys.stderr.write("%d\n" % pid)
sys.stderr.flush()
ligne = b""
while not ligne.endswith(b"\n"):
    o = os.read(r, 1)
    if not o:
        break
    ligne += o
sys.stdout.buffer.write(ligne)
sys.stdout.buffer.flush()
time.sleep(pause)
while True:
    d = os.read(r, 65536)
    if not d:
        break
    sys.stdout.buffer.write(d)
    sys.stdout.buffer.flush()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)";

std::unique_ptr<Processus> lancerParentLent(const Installation& inst, double pause, bool nonBloquant,
                                            const std::vector<std::string>& arguments) {
    std::vector<std::string> a{"-c", parentLent, std::to_string(pause), nonBloquant ? "1" : "0", VORMEL_BINAIRE};
    a.insert(a.end(), arguments.begin(), arguments.end());
    return std::make_unique<Processus>(a, inst.environnement(), "/usr/bin/python3");
}

bool attendreImages(const Installation& inst, size_t n, std::chrono::milliseconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    while (inst.journal("image").size() < n) {
        if (std::chrono::steady_clock::now() > limite) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SortieNonLue : public ::testing::TestWithParam<bool> {};

// Le parent ne lit plus pendant que la lecture tourne et que 2100 lignes `erreur` sont dues
// (des messages inconnus) : les images passent à l'heure. Une boucle figée par la sortie
// perdrait presque toutes celles des 4 secondes de pause ; on tolère quelques images hors
// d'heure, ce qu'une machine très chargée fait à la carte virtuelle elle-même. Puis 300 `vide`, jamais jetées.
// Chaque ligne `erreur` est écrite ou comptée dans `omises`, rien ne manque en silence.
// Non bloquant : l'entrée arrive par morceaux espacés (EAGAIN entre eux), la sortie se
// remplit (EAGAIN sur l'écriture) ; rien n'y est pris pour une fin ou une perte.
TEST_P(SortieNonLue, LaLectureResteALHeureEtRienNeSePerdEnSilence) {
    const bool nonBloquant = GetParam();
    Installation inst;
    auto p = lancerParentLent(inst, 4, nonBloquant, {"joue", "--mode", "lent", "--voies", "0", "--avance", "16"});
    ASSERT_TRUE(p->attendre("pret"));
    const std::string inconnu = message("ZZZZ", 0, "x");
    std::string flux;
    for (int i = 0; i < 2000; ++i) flux += inconnu;
    flux += message("PART", 0);
    for (int n = 0; n < 100; ++n) flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n))) + inconnu;
    const size_t morceau = nonBloquant ? 4096 : flux.size();
    for (size_t i = 0; i < flux.size(); i += morceau) {
        ASSERT_TRUE(p->ecrire(flux.substr(i, morceau)));
        if (nonBloquant) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(attendreImages(inst, 100, 30s));
    std::string vides;
    for (int i = 0; i < 300; ++i) vides += message("VIDE", 0);
    ASSERT_TRUE(p->ecrire(vides + message("FIN ", 0)));
    EXPECT_EQ(p->terminer(60s), 0);

    const Bilan b = dresserBilan(inst.journal());
    std::string horsDHeure;
    for (const auto& i : inst.journal("image"))
        if (i["resultat"] != "completee") horsDHeure += i.dump() + "\n";
    EXPECT_EQ(b.completees + b.retards + b.perdues, 100);
    EXPECT_LE(b.retards + b.perdues, 3) << horsDHeure;
    const auto lignes = p->lignes();
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.back(), "{\"ev\":\"fin\"}");
    int64_t erreurs = 0, omises = 0, vide = 0, bilans = 0;
    for (const auto& e : p->evenements()) {
        if (e["ev"] == "erreur" && e["quoi"] == "message inconnu : ZZZZ") ++erreurs;
        if (e["ev"] == "vide") ++vide;
        if (e["ev"] == "omises") {
            ++bilans;
            omises += e["erreur"].get<int64_t>();
            EXPECT_EQ(e["autres"], 0);
        }
    }
    EXPECT_GE(bilans, 1) << "la file n'a jamais débordé : le cas ne montre rien";
    EXPECT_EQ(erreurs + omises, 2100);
    EXPECT_EQ(vide, 300);
}

INSTANTIATE_TEST_SUITE_P(Descripteurs, SortieNonLue, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "non_bloquants" : "bloquants"); });

// FIN alors que le parent ne lit plus rien : le programme rend la carte, puis laisse quelques
// secondes à ses lignes et finit quand même ; il ne garde pas la carte pour un lecteur absent.
TEST(SortieNonLue, FinRendLaCarteEtFinitEnTempsBorne) {
    Installation inst;
    auto p = lancerParentLent(inst, 1000, false, {"joue", "--mode", "lent", "--voies", "0"});
    ASSERT_TRUE(p->attendre("pret"));
    const int pid = pidDuProgramme(*p);
    ASSERT_GT(pid, 0);
    std::string flux = message("PART", 0);
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    for (int i = 0; i < 3000; ++i) flux += message("ZZZZ", 0);
    ASSERT_TRUE(p->ecrire(flux));
    ASSERT_TRUE(attendreImages(inst, 8, 30s));
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->ecrire(message("FIN ", 0)));
    EXPECT_TRUE(attendreFinProcessus(pid, 30s)) << "le programme attend encore un lecteur";
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 30s);
    const auto fins = inst.journal("finSortie");
    ASSERT_EQ(fins.size(), 1u);
    EXPECT_EQ(fins[0]["tenues"], 0);
}

// --- Ressources rares ---

// Le temps processeur (utilisateur et système) d'un processus, en secondes.
double tempsProcesseur(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string ligne;
    std::getline(f, ligne);
    std::istringstream champs(ligne.substr(ligne.rfind(')') + 2));
    std::string v;
    std::vector<std::string> t;
    while (champs >> v) t.push_back(v);
    // Après le nom : état (3e champ du fichier), … utime et stime sont les 14e et 15e.
    return (std::stod(t.at(11)) + std::stod(t.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

#ifndef VORMEL_SOUS_SANITISEUR
int64_t vmSizeKio(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("VmSize:", 0) == 0) return std::stoll(l.substr(7));
    return -1;
}

// Un mode large et court, en R12L : une image d'entrée en 16 bits fait 3 Mio.
json modeLarge() {
    return json::array({json{{"id", "larg"}, {"nom", "Large"}, {"largeur", 8192}, {"hauteur", 64}, {"duree", 100},
                             {"echelle", 2500}, {"champs", "prog"}, {"pixels", {"v210", "R12L"}}}});
}

#endif

// Sous une limite d'espace d'adressage posée une fois la lecture en place, ce qui dépend de
// l'entrée ne tient plus : FIXE en 16 bits et un long bloc de son sont refusés par une ligne
// `erreur`, le flux reste en phase (la FIXE suivante, sans tampon, passe), et la séance finit
// par `fin` et 0, jamais par un abandon.
TEST(Ressources, LimiteDEspaceDAdressage) {
#ifdef VORMEL_SOUS_SANITISEUR
    GTEST_SKIP() << "sous sanitiseur, l'espace d'adressage réservé d'avance empêche toute limite serrée";
#else
    Installation inst(json{{"modes", modeLarge()}});
    Processus p({"joue", "--mode", "larg", "--pixel", "R12L", "--voies", "2"}, inst.environnement());
    const auto pret = p.attendre("pret");
    ASSERT_TRUE(pret);
    const size_t octetsCarte = (*pret)["octets"], octetsEntree = (*pret)["octetsEntree"];
    ASSERT_TRUE(p.attendre("etat"));  // tous les fils sont lancés, leurs tampons faits
    const int64_t taille = vmSizeKio(p.pid());
    ASSERT_GT(taille, 0);
    const rlimit limite{static_cast<rlim_t>(taille + 1024) * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(p.pid(), RLIMIT_AS, &limite, nullptr), 0);
    ASSERT_TRUE(p.ecrire(message("FIXE", 0, std::string(octetsEntree, '\x11')) +
                         message("SON ", 0, std::string(48000 * 10 * 2 * 4, '\0')) +
                         message("FIXE", 0, std::string(octetsCarte, '\x22')) + message("FIN ", 0)));
    EXPECT_EQ(p.terminer(60s), 0) << p.erreurs();
    std::vector<std::string> vu;
    for (const auto& e : sansEtat(p.evenements()))
        vu.push_back(e["ev"] == "erreur" ? e["quoi"].get<std::string>() : e["ev"].get<std::string>());
    const std::vector<std::string> attendu{"pret", "image fixe refusée : mémoire insuffisante",
                                           "son refusé : mémoire insuffisante", "fixe", "fin"};
    EXPECT_EQ(vu, attendu);
#endif
}

// Le plus petit numéro de descripteur libre du processus : celui que son prochain accept
// prendrait. Une limite à ce nombre lui refuse tout nouveau descripteur.
int premierLibre(int pid) {
    std::set<int> pris;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        pris.insert(std::stoi(e.path().filename().string()));
    int n = 0;
    while (pris.count(n)) ++n;
    return n;
}

// Plus un descripteur de libre : accept échoue (EMFILE) tant que la connexion attend. Le
// programme ne tourne pas à vide (presque rien du processeur en 3 s), le dit une fois, et
// accepte la connexion dès que la limite remonte : ses images passent.
TEST(Ressources, AcceptSansDescripteurNeTournePasAVide) {
    Installation inst;
    Processus p({"joue", "--mode", "lent", "--voies", "0", "--entree", "tcp"}, inst.environnement());
    const auto pret = p.attendre("pret");
    ASSERT_TRUE(pret);
    ASSERT_TRUE(p.attendre("etat"));
    rlimit avant{};
    ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &avant), 0);
    const rlimit serree{static_cast<rlim_t>(premierLibre(p.pid())), avant.rlim_max};
    ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &serree, nullptr), 0);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(static_cast<uint16_t>((*pret)["port"].get<int>()));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);
    const auto dit = p.attendre("erreur");
    ASSERT_TRUE(dit);
    EXPECT_EQ((*dit)["quoi"], "connexion TCP impossible à accepter : trop de descripteurs ouverts");
    const double t0 = tempsProcesseur(p.pid());
    std::this_thread::sleep_for(3s);
    EXPECT_LT(tempsProcesseur(p.pid()) - t0, 1.0) << "accept retenté sans pause";

    ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &avant, nullptr), 0);
    ASSERT_TRUE(p.ecrire(message("PART", 0)));
    std::string images;
    for (int n = 0; n < 8; ++n) images += imageUnie(octets, static_cast<unsigned char>(n));
    ASSERT_EQ(::send(client, images.data(), images.size(), MSG_NOSIGNAL), static_cast<ssize_t>(images.size()));
    EXPECT_TRUE(attendreImages(inst, 8, 30s));
    ::close(client);
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(30s), 0);
    int dites = 0;
    for (const auto& e : p.evenements("erreur")) dites += e["quoi"] == (*dit)["quoi"];
    EXPECT_EQ(dites, 1) << "une ligne par épisode";
    EXPECT_EQ(fautes(p, inst, false), "");
}

// Trop peu de descripteurs dès le départ : selon combien il en reste, le programme ne démarre
// même pas (l'éditeur de liens du système ne charge pas ses bibliothèques : statut 127, rien
// de lui), le pilote se charge, ou il ne se charge pas : le statut et le texte restent alors
// ceux d'un pilote absent, précédés d'une note qui en donne la cause. Jamais d'abandon.
TEST(Ressources, PiloteSansDescripteur) {
#ifdef VORMEL_SOUS_SANITISEUR
    GTEST_SKIP() << "sous sanitiseur, les contrôles du sanitiseur lui-même échouent faute de descripteurs";
#else
    Installation inst;
    int notes = 0;
    for (int n = 4; n <= 16; ++n) {
        Processus p({"--nofile=" + std::to_string(n), VORMEL_BINAIRE, "joue", "--mode", "lent", "--voies", "0"},
                    inst.environnement(), "/usr/bin/prlimit");
        p.fermerEntree();
        const int statut = p.terminer(30s);
        SCOPED_TRACE("limite " + std::to_string(n) + " : " + p.erreurs());
        if (statut == 127 && p.lignes().empty()) continue;
        EXPECT_GE(statut, 0);
        EXPECT_LE(statut, 10);
        const auto e = p.evenements();
        for (size_t i = 0; i < e.size(); ++i) {
            if (e[i]["ev"] != "note" || e[i]["quoi"] != "pilote introuvable ou impossible à charger : trop de descripteurs ouverts")
                continue;
            ++notes;
            EXPECT_EQ(statut, 3);
            ASSERT_EQ(i + 2, e.size());
            EXPECT_EQ(e[i + 1]["quoi"], "pilote Desktop Video absent");
        }
    }
    EXPECT_GE(notes, 1) << "aucune limite n'a empêché le chargement : le cas ne montre rien";
#endif
}

}  // namespace
