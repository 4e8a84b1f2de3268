// Les frontières du programme avec le monde réel, de bout en bout : les signaux de fin, un
// parent qui meurt, un parent qui ne lit plus sa sortie ou qui passe des descripteurs non
// bloquants, et des ressources rares (mémoire, descripteurs). Chaque séance finit par `fin`
// et le statut attendu, et le journal de la carte rend compte de chaque image.
#include "soutien/conservation.hpp"
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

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
        "exec 3<&0; \"$0\" joue --mode lent --voies 0 0<&3 3<&- & echo $! >&2; exec 3<&-; sleep 1";
    Processus sh({"-c", script, VORMEL_BINAIRE}, inst.environnement(), "/bin/sh");
    ASSERT_TRUE(sh.attendre("pret"));
    std::string flux = message("PART", 0);
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, 3));
    ASSERT_TRUE(sh.ecrire(flux));
    ASSERT_TRUE(sh.attendre("lecture"));
    int enfant = 0;
    std::istringstream(sh.erreurs()) >> enfant;
    ASSERT_GT(enfant, 0) << sh.erreurs();
    EXPECT_EQ(sh.terminer(20s), 0);  // le shell s'en va ; son enfant lui survit
    const bool fini = attendreFinProcessus(enfant, 20s);
    if (!fini) ::kill(enfant, SIGKILL);
    ASSERT_TRUE(fini) << "le programme joue encore, parent mort";
    ASSERT_TRUE(sh.attendre("fin", 10s));
    EXPECT_EQ(fautes(sh, inst, false), "");
}

}  // namespace
