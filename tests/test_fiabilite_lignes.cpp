// Chaque ligne que le programme écrit reste un objet JSON valide pour le parent, quoi que
// contienne le flux de commande : étiquettes inconnues faites d'octets quelconques (non ASCII,
// UTF-8 invalide, octets de contrôle, guillemets), couleurs aux valeurs non finies ou
// démesurées, numéros d'image aux bornes. Une ligne illisible ferait perdre au parent le fil de
// tout ce qui suit.
#include "soutien/conservation.hpp"
#include "soutien/processus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace soutien;
using namespace std::chrono_literals;

namespace {

std::string couleur(double maxi) {
    std::string c(112, '\0');
    const uint32_t espace = 2020, eotf = 2, drapeaux = 3;
    std::memcpy(&c[0], &espace, 4);
    std::memcpy(&c[4], &eotf, 4);
    std::memcpy(&c[8], &drapeaux, 4);
    for (int k = 0; k < 12; ++k) std::memcpy(&c[16 + 8 * k], &maxi, 8);
    return message("COUL", 0, c);
}

std::string etiquetteBrute(const char (&octets)[5]) {
    return entete(octets, 3, 0) + "abc";
}

struct Cas {
    const char* nom;
    std::string flux;
    const char* evenement;  // l'événement que le flux doit faire écrire
};

void PrintTo(const Cas& c, std::ostream* os) { *os << c.nom; }

class LignesToujoursJson : public ::testing::TestWithParam<Cas> {};

TEST_P(LignesToujoursJson, ChaqueLigneSeLitCommeUnObjet) {
    const Cas& cas = GetParam();
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    const auto r = executer({"joue", "--mode", "mini", "--pixel", "v210", "--avance", "2"},
                            d.installation(installationMini(journal.string(), nlohmann::json::object(), 48, 2, 2, 500)),
                            cas.flux + message("PART", 0) + message("IMG ", 0, std::string(256, 'i')) +
                                message("IMG ", 1, std::string(256, 'j')) + message("FIN ", 0));
    EXPECT_EQ(r.statut, 0) << r.erreurs;
    std::vector<std::string> lignes;
    int vus = 0;
    for (size_t debut = 0, fin; (fin = r.sortie.find('\n', debut)) != std::string::npos; debut = fin + 1) {
        lignes.push_back(r.sortie.substr(debut, fin - debut));
        // nlohmann-json lit le JSON strictement, UTF-8 compris.
        auto j = nlohmann::json::parse(lignes.back(), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "ligne illisible : " << lignes.back();
        if (!j.is_discarded() && j.value("ev", "") == cas.evenement) ++vus;
    }
    EXPECT_EQ(vus, 1) << r.sortie;
    Attendu attendu;
    attendu.compteurs = false;
    for (const auto& f : verifierConservation(lignes, lireJournal(journal), attendu)) ADD_FAILURE() << f;
}

const double infini = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    FluxHostiles, LignesToujoursJson,
    ::testing::Values(Cas{"etiquette_utf8_invalide", etiquetteBrute("\xff\xfe\x80\xc3"), "erreur"},
                      Cas{"etiquette_utf8_valide", etiquetteBrute("ab\xc3\xa9"), "erreur"},
                      Cas{"etiquette_controle_et_guillemets", etiquetteBrute("\n\"\\\t"), "erreur"},
                      Cas{"couleur_nan", couleur(std::nan("")), "couleur"},
                      Cas{"couleur_infinie", couleur(infini), "couleur"},
                      Cas{"couleur_moins_infinie", couleur(-infini), "couleur"},
                      Cas{"couleur_demesuree", couleur(1e308), "couleur"},
                      Cas{"image_hors_ligne_de_temps",
                          message("IMG ", std::numeric_limits<int64_t>::max(), std::string(256, 'x')), "erreur"}),
    [](const ::testing::TestParamInfo<Cas>& info) { return std::string(info.param.nom); });

}  // namespace
