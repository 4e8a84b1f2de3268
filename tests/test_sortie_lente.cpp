// Un parent qui lit sa sortie lentement, de bout en bout : aucune ligne gardée ne se perd, `fin`
// vient en dernier, et le programme attend le lecteur tant qu'il lit, au-delà des 5 secondes
// qu'il laisse à un lecteur qui ne lit plus du tout.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace soutien;

// Un parent en python : il donne au programme une sortie à lui, la lit par petits morceaux
// (512 octets toutes les 5 ms, quelques centaines de lignes par seconde) pendant `lent`
// secondes, puis d'un coup, et relaie tout ce qu'il lit. Il finit avec le statut du programme.
const char parentLent[] = R"(
import os, sys, time
lent = float(sys.argv[1])
programme = sys.argv[2:]
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.dup2(w, 1)
    os.execv(programme[0], programme)
os.close(w)
debut = time.monotonic()
while True:
    if time.monotonic() - debut < lent:
        d = os.read(r, 512)
        time.sleep(0.005)
    else:
        d = os.read(r, 65536)
    if not d:
        break
    sys.stdout.buffer.write(d)
    sys.stdout.buffer.flush()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)";

constexpr int couleurs = 70000;  // au-delà des 65536 lignes que la file tient au plus

class SortieLente : public ::testing::TestWithParam<double> {};

// 70 000 `COUL` d'un bloc, puis FIN : chacun a sa ligne `couleur`, `fin` est la dernière, et
// rien n'est compté comme jeté parmi les lignes gardées. Lue lentement pendant 6 s (plus que
// les 5 s laissées à un lecteur qui ne lit plus), la sortie est attendue : la boucle de
// commande ne lit le flux qu'au pas du parent.
TEST_P(SortieLente, RienNeSePerdEtFinVientEnDernier) {
    Installation inst;
    Processus p({"-c", parentLent, std::to_string(GetParam()), VORMEL_BINAIRE, "joue", "--mode", "lent", "--voies", "0"},
                inst.environnement(), "/usr/bin/python3");
    ASSERT_TRUE(p.attendre("pret"));
    const std::string coul = message("COUL", 0, std::string(112, '\0'));
    std::string flux;
    flux.reserve(coul.size() * couleurs + 16);
    for (int i = 0; i < couleurs; ++i) flux += coul;
    ASSERT_TRUE(p.ecrire(flux + message("FIN ", 0)));
    EXPECT_EQ(p.terminer(120s), 0) << p.erreurs();

    const auto lignes = p.lignes();
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes.back(), "{\"ev\":\"fin\"}");
    int dites = 0;
    for (const auto& e : p.evenements()) {
        if (e["ev"] == "couleur") ++dites;
        if (e["ev"] == "omises") {
            EXPECT_EQ(e["autres"], 0) << e.dump();
        }
    }
    EXPECT_EQ(dites, couleurs);
}

INSTANTIATE_TEST_SUITE_P(Lecteur, SortieLente, ::testing::Values(0.0, 6.0),
                         [](const auto& info) { return std::string(info.param > 0 ? "lent" : "prompt"); });

}  // namespace
