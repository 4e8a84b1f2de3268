// L'entrée standard coupée n'importe où : dans chaque en-tête à chaque octet, et dans chaque
// charge au début, au milieu et à la fin. Quelle que soit la coupure, le programme finit par
// `fin` avec le statut 0 en un temps borné ; chaque message complet avant la coupure a eu son
// effet (son événement, son image revenue une fois au journal) et aucun message coupé n'en a
// eu ; la carte est rendue.
#include "soutien/conservation.hpp"
#include "soutien/processus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace soutien;
using namespace std::chrono_literals;

namespace {

// Mode « mini » 8 × 2 en 2vuy : rangée 16, 32 octets par image.
constexpr size_t octets = 32;
const std::vector<std::string> arguments = {"joue", "--mode", "mini", "--pixel", "2vuy", "--voies", "2", "--avance", "2"};

struct Morceau {
    std::string octets;
    const char* evenement;  // l'événement que ce message, complet, fait écrire ; nullptr : aucun
    int64_t image;          // numéro d'image d'un IMG, -1 sinon
};

std::vector<Morceau> seance() {
    std::string couleur(112, '\0');
    const uint32_t espace = 601, eotf = 0, drapeaux = 0;
    std::memcpy(&couleur[0], &espace, 4);
    std::memcpy(&couleur[4], &eotf, 4);
    std::memcpy(&couleur[8], &drapeaux, 4);
    std::string delai(8, '\0');
    const int64_t microsecondes = 20000;
    std::memcpy(&delai[0], &microsecondes, 8);
    auto image = [](int64_t n) { return Morceau{message("IMG ", n, std::string(octets, char('0' + n))), nullptr, n}; };
    return {
        {message("COUL", 0, couleur), "couleur", -1},
        {message("PART", 0, delai), nullptr, -1},
        image(0),
        image(1),
        {message("SON ", 0, std::string(16, '\x02')), nullptr, -1},
        {message("SAUT", 0), nullptr, -1},
        image(2),
        {message("FIXE", 0, std::string(octets, 'f')), "fixe", -1},
        {message("VIDE", 0), "vide", -1},
        {message("FIN ", 0), nullptr, -1},
    };
}

// Les coupures qui tombent dans le message `i` : chaque octet de l'en-tête, puis le début, le
// milieu et la fin de la charge. Le dernier cas (i == taille) est la séance entière.
std::vector<size_t> coupures(const std::vector<Morceau>& s, size_t i) {
    size_t debut = 0;
    for (size_t k = 0; k < i && k < s.size(); ++k) debut += s[k].octets.size();
    if (i == s.size()) return {debut};
    std::vector<size_t> r;
    for (size_t k = 0; k < 16; ++k) r.push_back(debut + k);
    const size_t charge = s[i].octets.size() - 16;
    if (charge > 0) {
        r.push_back(debut + 16);
        if (charge > 2) r.push_back(debut + 16 + charge / 2);
        if (charge > 1) r.push_back(debut + 16 + charge - 1);
    }
    return r;
}

// Ce qui cloche pour une coupure ; vide si tout va.
std::string essayer(const std::vector<Morceau>& s, size_t coupure) {
    Dossier d;
    const auto journal = d.chemin("journal.jsonl");
    std::string flux;
    for (const auto& m : s) flux += m.octets;
    flux.resize(coupure);
    const auto env = d.installation(installationMini(journal.string(), nlohmann::json::object(), 8, 2, 1, 250));
    const auto r = executer(arguments, env, flux, 30s);
    std::string fautes;
    auto faute = [&](const std::string& f) { fautes += "\n  " + f; };
    if (r.statut != 0) faute("statut " + std::to_string(r.statut) + " ; erreurs : " + r.erreurs);

    std::vector<std::string> lignes;
    for (size_t debut = 0, fin; (fin = r.sortie.find('\n', debut)) != std::string::npos; debut = fin + 1)
        lignes.push_back(r.sortie.substr(debut, fin - debut));

    // Ce que les messages complets doivent avoir fait, et eux seuls.
    std::map<std::string, int> attendus;
    Attendu attendu;
    attendu.compteurs = false;
    size_t fait = 0;
    int64_t images = 0;
    for (const auto& m : s) {
        if (fait + m.octets.size() > coupure) {
            if (m.evenement) attendus.emplace(m.evenement, 0);
            break;
        }
        fait += m.octets.size();
        if (m.evenement) ++attendus[m.evenement];
        if (m.image >= 0) {
            attendu.tempsEnvoyes.push_back(m.image);
            ++images;
        }
    }
    std::map<std::string, int> vus;
    for (const auto& l : lignes) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (!j.is_discarded() && j.is_object()) ++vus[j.value("ev", "")];
    }
    for (const auto& [ev, n] : attendus)
        if (vus[ev] != n) faute("événement " + ev + " : " + std::to_string(vus[ev]) + " au lieu de " + std::to_string(n));
    if (vus["erreur"] != 0) faute("erreur inattendue dans : " + r.sortie);

    std::vector<nlohmann::json> j;
    try {
        j = lireJournal(journal);
    } catch (const std::exception& e) {
        faute(std::string("journal illisible : ") + e.what());
    }
    for (const auto& f : verifierConservation(lignes, j, attendu)) faute(f);
    const Bilan b = dresserBilan(j);
    if (b.images != images)
        faute(std::to_string(b.images) + " images revenues pour " + std::to_string(images) + " messages IMG complets");
    return fautes;
}

class EntreeCoupee : public ::testing::TestWithParam<size_t> {};

TEST_P(EntreeCoupee, ChaqueCoupureFinitProprement) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto s = seance();
    const auto liste = coupures(s, GetParam());
    // Quelques programmes à la fois : chacun attend surtout sa carte et son démontage.
    std::vector<std::string> rapports(liste.size());
    std::atomic<size_t> suivant{0};
    std::vector<std::thread> ouvriers;
    for (int k = 0; k < 4; ++k)
        ouvriers.emplace_back([&] {
            for (size_t i; (i = suivant++) < liste.size();) rapports[i] = essayer(s, liste[i]);
        });
    for (auto& o : ouvriers) o.join();
    for (size_t i = 0; i < liste.size(); ++i)
        EXPECT_EQ(rapports[i], "") << "coupure après " << liste[i] << " octets";
}

// Un cas par message de la séance, et un pour la séance entière.
INSTANTIATE_TEST_SUITE_P(ParMessage, EntreeCoupee, ::testing::Range<size_t>(0, 11));

}  // namespace
