// La sortie d'une carte tenue entre processus, et la carte de capture seule : par le vrai
// programme, comme un parent les verrait sur une machine à plusieurs logiciels.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <random>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octetsV210 = 1024;  // 64 × 4 en v210 (modes rapides)
const std::vector<std::string> argumentsLent = {"joue", "--mode", "lent", "--voies", "0", "--avance", "2"};

std::vector<std::string> surCarte(int carte) {
    std::vector<std::string> a = argumentsLent;
    a.insert(a.begin() + 1, {"--carte", std::to_string(carte)});
    return a;
}

json installationDeuxCartes(const Dossier& d) {
    return {{"journal", d.chemin("journal.jsonl").string()},
            {"cartes", {{{"persistant", 11}, {"modes", modesRapides()}}, {{"persistant", 12}, {"modes", modesRapides()}}}}};
}

// Joue quelques images jusqu'au bout : le programme tenait bien sa sortie et la rend.
void jouerJusquAuBout(Processus& p, int images = 6) {
    std::string flux = message("PART", 0);
    for (int n = 0; n < images; ++n) flux += message("IMG ", n, imageUnie(octetsV210, static_cast<unsigned char>(n)));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreRendues(p, images));
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0) << p.erreurs();
}

int64_t nombreDe(const std::vector<json>& journal, const std::string& ev) {
    return std::count_if(journal.begin(), journal.end(), [&](const json& l) { return l.value("ev", "") == ev; });
}

struct CasDispute {
    const char* nom;
    int carteA, carteB;
    bool autreInstallation;  // B décrit les cartes dans sa propre installation
    bool autresVerrous;      // … avec son propre dossier de verrous
    int statutB;
};
void PrintTo(const CasDispute& c, std::ostream* os) { *os << c.nom; }

class Dispute : public testing::TestWithParam<CasDispute> {};

// A tient sa sortie et joue ; B demande une sortie pendant ce temps. Même carte (même
// identifiant persistant, même dossier de verrous) : B échoue avec le statut 8, la carte dit
// qui la tient, et A joue jusqu'au bout. Sinon, B joue aussi.
TEST_P(Dispute, LaMemeCarteSeRefuseLesAutresJouent) {
    const CasDispute& c = GetParam();
    Dossier da, db;
    const auto envA = da.installation(installationDeuxCartes(da));
    json descriptionB = installationDeuxCartes(db);
    if (!c.autresVerrous) descriptionB["verrous"] = da.chemin("verrous").string();
    const auto envB = c.autreInstallation ? db.installation(descriptionB) : envA;
    const Dossier& journalB = c.autreInstallation ? db : da;

    Processus a(surCarte(c.carteA), envA);
    ASSERT_TRUE(a.attendre("pret"));
    Processus b(surCarte(c.carteB), envB);
    if (c.statutB == 8) {
        EXPECT_EQ(b.terminer(), 8);
        const auto erreurs = b.evenements("erreur");
        ASSERT_EQ(erreurs.size(), 1u) << b.sortieBrute();
        EXPECT_EQ(erreurs[0]["quoi"], "la sortie est déjà prise (un autre logiciel ?)");
        bool ditQui = false;
        for (const auto& l : lireJournal(journalB.chemin("journal.jsonl")))
            if (l.value("ev", "") == "refus" && l["appel"] == "EnableVideoOutput")
                ditQui = l["raison"] == "sortie tenue par le processus " + std::to_string(a.pid());
        EXPECT_TRUE(ditQui) << lireFichier(journalB.chemin("journal.jsonl"));
    } else {
        ASSERT_TRUE(b.attendre("pret")) << b.erreurs();
        jouerJusquAuBout(b);
    }
    jouerJusquAuBout(a);
    const auto journalA = lireJournal(da.chemin("journal.jsonl"));
    EXPECT_EQ(nombreDe(journalA, "finSortie"), c.statutB == 8 || c.autreInstallation ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Cas, Dispute,
                         testing::Values(CasDispute{"meme_carte", 0, 0, false, false, 8},
                                         CasDispute{"deux_cartes", 0, 1, false, false, 0},
                                         CasDispute{"meme_carte_decrite_deux_fois", 1, 1, true, false, 8},
                                         CasDispute{"autre_dossier_de_verrous", 1, 1, true, true, 0},
                                         CasDispute{"identifiants_differents_meme_dossier", 0, 1, true, false, 0}),
                         [](const auto& i) { return std::string(i.param.nom); });

// Un programme tué ne laisse pas la sortie prise : le noyau rend le verrou avec le processus.
TEST(Prise, RenduePourUnProcessusTue) {
    Dossier d;
    const auto env = d.installation(installationDeuxCartes(d));
    {
        Processus a(argumentsLent, env);
        ASSERT_TRUE(a.attendre("pret"));
        ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
        EXPECT_EQ(a.terminer(), 128 + SIGKILL);
    }
    Processus b(argumentsLent, env);
    ASSERT_TRUE(b.attendre("pret")) << b.erreurs();
    jouerJusquAuBout(b);
}

// Sans clé `verrous`, le dossier d'exécution de l'utilisateur, s'il est sûr ; ouvert aux
// autres, il n'est pas employé (la sortie se prend ailleurs, et le programme joue).
TEST(Prise, DossierParDefautSeulementS_IlEstSur) {
    std::random_device alea;
    const int64_t persistant = 1000000 + alea() % 1000000;  // ne gêne aucune autre carte
    const std::string nom = "vormel-carte-" + std::to_string(persistant) + ".verrou";
    for (const mode_t droits : {0700, 0755}) {
        SCOPED_TRACE(droits);
        Dossier d;
        const std::string execution = d.chemin("execution").string();
        ASSERT_EQ(::mkdir(execution.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(execution.c_str(), droits), 0);
        // Écrit à la main : l'installation n'a pas de clé `verrous`.
        d.ecrireFichier("cartes.json", json{{"cartes", {{{"persistant", persistant}, {"modes", modesRapides()}}}}}.dump());
        Processus p(argumentsLent, {{"VORMEL_CARTES", d.chemin("cartes.json").string()}, {"XDG_RUNTIME_DIR", execution}});
        ASSERT_TRUE(p.attendre("pret")) << p.erreurs();
        const auto verrou = std::filesystem::path(execution) / nom;
        if (droits == 0700) {
            EXPECT_EQ(lireFichier(verrou), std::to_string(p.pid()) + "\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(verrou));
        }
        jouerJusquAuBout(p);
        std::error_code ec;
        std::filesystem::remove("/tmp/vormel-carte-virtuelle-" + std::to_string(::geteuid()) + "/" + nom, ec);
    }
}

// Une carte de capture seule n'a pas de sortie : `liste` le dit et `joue` échoue sur elle
// avec le statut 5 ; `interface` faux retire la sortie même d'une carte qui dit en avoir une.
TEST(CaptureSeule, ListeEtJoueSAccordent) {
    struct Cas {
        json carte;
        bool sortie, interface;
        int statut;
    };
    const std::vector<Cas> table = {
        {{{"video", 1}}, false, false, 5},
        {{{"video", 2}}, true, true, 0},
        {{{"video", 3}, {"interface", false}}, true, false, 5},
    };
    Dossier d;
    json cartes = json::array();
    for (const Cas& c : table) {
        json carte = c.carte;
        carte["modes"] = modesRapides();
        cartes.push_back(carte);
    }
    const auto env = d.installation({{"cartes", cartes}});
    const auto liste = executer({"liste"}, env);
    ASSERT_EQ(liste.statut, 0);
    const json inventaire = json::parse(liste.sortie);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].carte.dump());
        const json& carte = inventaire["cartes"][i];
        EXPECT_EQ(carte["sortie"], table[i].sortie);
        EXPECT_EQ(carte["interface"], table[i].interface);
        const auto r = executer(surCarte(static_cast<int>(i)), env, message("FIN ", 0));
        EXPECT_EQ(r.statut, table[i].statut) << r.sortie;
        if (table[i].statut == 5) {
            EXPECT_NE(r.sortie.find("cette carte ne sait pas sortir d'image"), std::string::npos) << r.sortie;
        }
    }
}

}  // namespace
