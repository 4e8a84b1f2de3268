// La veille du programme de bout en bout, quand les ressources manquent ou que le parent meurt
// tôt : un signal de fin donne toujours `fin` et le statut 0, même sans descripteur pour le
// tuyau de la veille ; un parent mort juste après avoir lancé le programme, pendant qu'un
// autre de ses enfants garde l'entrée standard ouverte, finit la séance.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Sous les sanitiseurs, le sanitiseur lui-même a besoin de descripteurs : pas de limite serrée.
#include "soutien/sanitiseurs.hpp"

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210

// Une installation sans journal de la carte : à 4 descripteurs, le pilote n'aurait pas de quoi
// l'ouvrir (il n'en reste qu'un, que tient le verrou de la sortie).
struct SansJournal {
    Dossier dossier;
    std::map<std::string, std::string> environnement =
        dossier.installation(json{{"cartes", json::array({json{{"modes", modesRapides()}}})}});
};

bool limiteImpossible(int limite) {
#ifdef VORMEL_SOUS_SANITISEUR
    return limite != 0;
#else
    (void) limite;
    return false;
#endif
}

// Un parent en python. Il lance le programme avec ses seuls descripteurs 0, 1 et 2, sous la
// limite de descripteurs donnée (0 pour aucune), comme un shell après `ulimit -n`, et écrit les
// numéros du programme et de son second enfant (0 s'il n'y en a pas) sur sa sortie d'erreur.
//   - « attend » : le programme reçoit l'entrée du parent ; le parent finit avec son statut.
//   - « meurt » : l'entrée du programme est un tuyau dont le bout d'écriture reste à un autre
//     enfant du parent (un `sleep`, comme un descripteur fuité faute de close-on-exec) ; le
//     parent meurt dès que le programme a commencé (ses gestionnaires de signaux posés, 5 s au
//     plus), bien avant sa mise en place.
const char parent[] = R"(
import os, sys, time, resource
mode = sys.argv[1]
limite = int(sys.argv[2])
programme = sys.argv[3:]
def lancer(entree):
    c = os.fork()
    if c == 0:
        if entree is not None:
            os.dup2(entree, 0)
        os.closerange(3, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        if limite:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limite, limite))
        os.execv(programme[0], programme)
    return c
if mode == "attend":
    c = lancer(None)
    sys.stderr.write("%d 0\n" % c)
    sys.stderr.flush()
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(c, 0)[1]))
r, w = os.pipe()
g = os.fork()
if g == 0:
    nul = os.open("/dev/null", os.O_RDWR)
    os.dup2(nul, 1)
    os.dup2(nul, 2)
    os.set_inheritable(w, True)
    os.execv("/bin/sleep", ["sleep", "120"])
c = lancer(r)
sys.stderr.write("%d %d\n" % (c, g))
sys.stderr.flush()
fin = time.monotonic() + 5
while time.monotonic() < fin:
    try:
        with open("/proc/%d/status" % c) as f:
            pris = [l for l in f if l.startswith("SigCgt:")][0].split()[1]
        if int(pris, 16) & (1 << 14):
            break
    except (OSError, IndexError):
        pass
    time.sleep(0.001)
os._exit(0)
)";

std::unique_ptr<Processus> lancerParent(const std::string& mode, int limite, const SansJournal& inst) {
    return std::make_unique<Processus>(std::vector<std::string>{"-c", parent, mode, std::to_string(limite), VORMEL_BINAIRE,
                                                                "joue", "--mode", "lent", "--voies", "0"},
                                       inst.environnement, "/usr/bin/python3");
}

// Les deux numéros écrits par le parent.
std::pair<pid_t, pid_t> numeros(Processus& p) {
    const auto limite = std::chrono::steady_clock::now() + 10s;
    pid_t programme = 0, autre = -1;
    while (programme == 0 && std::chrono::steady_clock::now() < limite) {
        std::istringstream(p.erreurs()) >> programme >> autre;
        if (programme == 0) std::this_thread::sleep_for(10ms);
    }
    return {programme, autre};
}

// À 4 descripteurs (0, 1, 2 et un seul libre, que prend le verrou de la sortie), la veille n'a
// pas de tuyau : SIGTERM en pleine lecture finit pourtant la séance, `fin` en dernier, statut 0.
TEST(Veille, SignalSansDescripteurPourLeTuyau) {
    if (limiteImpossible(4)) GTEST_SKIP() << "sous sanitiseur, pas de limite serrée de descripteurs";
    SansJournal inst;
    auto p = lancerParent("attend", 4, inst);
    ASSERT_TRUE(p->attendre("pret")) << p->erreurs();
    const pid_t programme = numeros(*p).first;
    ASSERT_GT(programme, 0);
    std::string flux = message("PART", 0);
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, 7));
    ASSERT_TRUE(p->ecrire(flux));
    ASSERT_TRUE(p->attendre("lecture"));
    ASSERT_EQ(::kill(programme, SIGTERM), 0);
    EXPECT_EQ(p->terminer(20s), 0);
    ASSERT_FALSE(p->lignes().empty());
    EXPECT_EQ(p->lignes().back(), "{\"ev\":\"fin\"}");
    EXPECT_TRUE(p->evenements("note").empty()) << "rien ne manque à la veille sans son tuyau";
}

// Attend la fin d'un enfant du test (le programme, rattaché au test à la mort de son parent) :
// son statut, ou -1 après l'avoir tué passé le délai.
int attendreEnfant(pid_t pid, std::chrono::milliseconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    int st = 0;
    for (;;) {
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (std::chrono::steady_clock::now() > limite) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

class ParentMortTot : public ::testing::TestWithParam<int> {};

// Le parent meurt juste après avoir lancé le programme ; l'entrée standard ne finira jamais
// (le `sleep` en tient l'autre bout). Le programme voit la mort de son parent et finit : `fin`
// en dernier, statut 0. Avec assez de descripteurs comme à 4, où la veille n'a pas de tuyau.
TEST_P(ParentMortTot, LaSeanceFinitMalgreLEntreeTenue) {
    const int limite = GetParam();
    if (limiteImpossible(limite)) GTEST_SKIP() << "sous sanitiseur, pas de limite serrée de descripteurs";
    // Le test recueille les orphelins de ce parent : le programme devient son enfant, et son
    // statut se lit.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SansJournal inst;
    auto p = lancerParent("meurt", limite, inst);
    const auto [programme, garde] = numeros(*p);
    ASSERT_GT(garde, 0) << p->erreurs();
    const int statut = attendreEnfant(programme, 30s);
    ::kill(garde, SIGKILL);
    attendreEnfant(garde, 10s);
    EXPECT_EQ(p->terminer(10s), 0);  // le programme fini, sa sortie se ferme
    ASSERT_EQ(statut, 0) << "le programme jouait encore, parent mort";
    const auto lignes = p->lignes();
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.back(), "{\"ev\":\"fin\"}");
    EXPECT_TRUE(p->attendre("pret", 1s));
}

INSTANTIATE_TEST_SUITE_P(Descripteurs, ParentMortTot, ::testing::Values(0, 4),
                         [](const auto& info) { return info.param ? "limite_" + std::to_string(info.param) : std::string("sans_limite"); });

}  // namespace
