// Le journal de diffusion (--journal-diffusion) de bout en bout : il dit, image par image, ce
// que la carte a fait, exactement comme le journal de la carte virtuelle le dit de son côté ;
// un disque qui ne prend plus rien lui fait perdre des lignes, jamais la lecture, et il dit
// combien ; un fichier impossible à ouvrir arrête la mise en place avec le statut 10.
#include "soutien/joue.hpp"
#include "soutien/vitrine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace soutien;
namespace fs = std::filesystem;

// Mode "lent" des modes rapides : 50 images/s, duree 100 ; 2vuy, 512 octets par image.
constexpr int64_t duree = 100;
constexpr size_t octets = 512;

std::vector<nlohmann::json> seulement(const std::vector<nlohmann::json>& lignes, const std::string& ev) {
    std::vector<nlohmann::json> r;
    for (const auto& l : lignes)
        if (l.value("ev", "") == ev) r.push_back(l);
    return r;
}

// "2026-12-18T21:00:00.123456Z" en microsecondes depuis 1970 ; -1 si la forme n'y est pas.
int64_t microsecondesUtc(const std::string& heure) {
    tm t{};
    int micro = -1, lus = 0;
    if (std::sscanf(heure.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &micro, &lus) != 7 ||
        static_cast<size_t>(lus) != heure.size() || heure.size() != 27)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t)) * 1000000 + micro;
}

// Toutes les lignes d'un journal de diffusion ; chacune doit être du JSON entier.
std::vector<nlohmann::json> lireLignes(const fs::path& chemin, std::string* brut = nullptr) {
    std::vector<nlohmann::json> r;
    const std::string texte = lireFichier(chemin);
    if (brut) *brut = texte;
    std::stringstream flux(texte);
    for (std::string l; std::getline(flux, l);) {
        const auto j = nlohmann::json::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "ligne coupée : " << l;
        if (!j.is_discarded()) r.push_back(j);
    }
    if (!texte.empty()) {
        EXPECT_EQ(texte.back(), '\n') << "le fichier ne finit pas sur une ligne entière";
    }
    return r;
}

// Une séance qui donne chaque résultat : des images à l'heure, une refusée par la carte (le
// quatrième appel), une envoyée après son heure quand rien d'autre n'est dû (en retard), deux
// au même numéro (l'une perdue), deux jetées par VIDE (vidées), puis une image fixe.
TEST(JournalDiffusion, DitImageParImageCeQueDitLeJournalDeLaCarte) {
    Installation installation(nlohmann::json{{"pannes", {{"refuse", {3}}}}});
    const fs::path chemin = installation.chemin("diffusion.jsonl");
    Processus p({"joue", "--mode", "lent", "--pixel", "2vuy", "--voies", "2", "--avance", "2", "--journal-diffusion",
                 chemin.string()},
                installation.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    const std::string son(1000 * 8, '\0');  // 1000 trames stéréo
    std::string debut = message("PART", 0);
    for (int n = 0; n < 6; ++n) debut += message("SON ", n, son) + message("IMG ", n, imageUnie(octets, 0x40 + n));
    ASSERT_TRUE(p.ecrire(debut));
    ASSERT_TRUE(attendreEtat(p, [](const nlohmann::json& e) { return e.value("image", -1) >= 20; }));
    ASSERT_TRUE(p.ecrire(message("IMG ", 12, imageUnie(octets, 0x60))));  // passée, seule : en retard
    // Les deux au même numéro doivent être toutes deux sur la carte avant leur créneau : l'état
    // ne vient que deux fois par seconde et une machine chargée prend du retard, alors on les
    // place une seconde et demie après l'image que l'état vient de dire.
    const auto etat = attendreEtat(p, [](const nlohmann::json& e) { return e.value("image", -1) >= 24; });
    ASSERT_TRUE(etat);
    const int64_t double_ = etat->value("image", 0LL) + 75;
    ASSERT_TRUE(p.ecrire(message("IMG ", double_, imageUnie(octets, 0x61)) + message("IMG ", double_, imageUnie(octets, 0x62))));
    ASSERT_TRUE(attendreEtat(p, [&](const nlohmann::json& e) { return e.value("image", -1) >= double_ + 2; }));
    ASSERT_TRUE(p.ecrire(message("IMG ", 500, imageUnie(octets, 0x63)) + message("IMG ", 501, imageUnie(octets, 0x64)) +
                         message("VIDE", 0) + message("FIXE", 0, imageUnie(octets, 0x70)) + message("FIN ", 0)));
    ASSERT_EQ(p.terminer(), 0);

    const auto lignes = lireLignes(chemin);
    const auto carte = installation.journal();
    ASSERT_FALSE(lignes.empty());

    // La première ligne : la session ; la dernière : fin, sans perte.
    const auto& session = lignes.front();
    EXPECT_EQ(session.value("ev", ""), "session");
    EXPECT_EQ(session.value("version", ""), VORMEL_VERSION);
    EXPECT_EQ(session.value("nom", ""), "Carte virtuelle 8K (1)");
    EXPECT_EQ(session.value("mode", ""), "lent");
    EXPECT_EQ(session.value("pixel", ""), "2vuy");
    EXPECT_EQ(session.value("voies", 0), 2);
    EXPECT_EQ(session.value("avance", 0), 2);
    EXPECT_EQ(session.value("duree", 0), duree);
    EXPECT_EQ(lignes.back().value("ev", ""), "fin");
    EXPECT_EQ(lignes.back().value("lignesPerdues", -1), 0);
    EXPECT_TRUE(p.evenements("note").empty());

    // Image par image, dans le même ordre : le numéro, le résultat ; l'instant est celui où la
    // fin de l'image est arrivée au programme, juste après que la carte l'a notée.
    const auto images = seulement(lignes, "image"), imagesCarte = seulement(carte, "image");
    ASSERT_EQ(images.size(), imagesCarte.size());
    std::set<std::string> resultats;
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(imagesCarte[i].dump());
        EXPECT_EQ(images[i].value("temps", -1LL), imagesCarte[i].value("temps", -2LL));
        EXPECT_EQ(images[i].value("n", -1LL) * duree, imagesCarte[i].value("temps", -2LL));
        EXPECT_EQ(images[i].value("resultat", ""), imagesCarte[i].value("resultat", "?"));
        EXPECT_EQ(images[i].value("seance", 0), 1);
        const int64_t retard = images[i].value("instant", 0LL) - imagesCarte[i].value("instant", 0LL);
        EXPECT_GE(retard, 0);
        EXPECT_LT(retard, 5000000000);
        resultats.insert(images[i].value("resultat", ""));
    }
    EXPECT_EQ(resultats, (std::set<std::string>{"completee", "retard", "perdue", "videe"}));

    // La carte a refusé le quatrième appel : l'image 3.
    const auto refus = seulement(lignes, "refus");
    ASSERT_EQ(refus.size(), seulement(carte, "refus").size());
    ASSERT_EQ(refus.size(), 1u);
    EXPECT_EQ(refus[0].value("n", -1), 3);

    // Le son : chaque bloc, offert et pris comme la carte l'a noté.
    const auto blocs = seulement(lignes, "son"), blocsCarte = seulement(carte, "echantillons");
    ASSERT_EQ(blocs.size(), blocsCarte.size());
    ASSERT_EQ(blocs.size(), 6u);
    for (size_t i = 0; i < blocs.size(); ++i) {
        EXPECT_EQ(blocs[i].value("temps", -1LL), blocsCarte[i].value("temps", -2LL));
        EXPECT_EQ(blocs[i].value("n", -1LL), static_cast<int64_t>(i));
        EXPECT_EQ(blocs[i].value("offertes", -1), blocsCarte[i].value("nombre", -2));
        EXPECT_EQ(blocs[i].value("prises", -1), blocsCarte[i].value("pris", -2));
    }

    // Le départ donné à la carte ; les arrêts et leurs causes ; l'image fixe.
    const auto departs = seulement(lignes, "lecture"), departsCarte = seulement(carte, "depart");
    ASSERT_EQ(departs.size(), 1u);
    ASSERT_EQ(departsCarte.size(), 1u);
    EXPECT_EQ(departs[0].value("depart", -1LL), departsCarte[0].value("temps", -2LL));
    EXPECT_TRUE(departs[0]["instantVise"].is_null());
    std::vector<std::string> causes;
    for (const auto& a : seulement(lignes, "arret")) causes.push_back(a.value("cause", ""));
    EXPECT_EQ(causes, (std::vector<std::string>{"VIDE", "FIXE", "fin"}));
    const auto fixes = seulement(lignes, "fixe");
    ASSERT_EQ(fixes.size(), seulement(carte, "fixe").size());
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].value("montree", false), true);

    // Chaque ligne a ses deux instants, lus ensemble : leur écart est le même partout.
    int64_t ecartMin = INT64_MAX, ecartMax = INT64_MIN;
    for (const auto& l : lignes) {
        const int64_t heure = microsecondesUtc(l.value("heure", ""));
        ASSERT_GE(heure, 0) << l.dump();
        const int64_t ecart = heure - l.value("instant", 0LL) / 1000;
        ecartMin = std::min(ecartMin, ecart);
        ecartMax = std::max(ecartMax, ecart);
    }
    EXPECT_LT(ecartMax - ecartMin, 50000) << "heure et instant ne vont pas ensemble";
}

// Un fichier limité à 4 Kio (la limite de taille du processus, comme un disque plein) : la
// lecture va jusqu'au bout, le fichier garde des lignes entières, et ce qui n'a pas pu être
// écrit est compté et dit au parent. Sans son : 1 ligne de session, 1 départ, 100 images,
// 1 arrêt, 1 fin.
TEST(JournalDiffusion, DisquePleinPerdDesLignesSansRetenirLaLectureEtDitCombien) {
    const std::string prlimit = vitrine::chercher("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "prlimit absent";
    Dossier dossier;
    const auto environnement = dossier.installation({{"cartes", {{{"modes", modesRapides()}}}}});
    const fs::path chemin = dossier.chemin("diffusion.jsonl");
    constexpr int images = 100;
    constexpr size_t limite = 4096;
    Processus p({"--fsize=" + std::to_string(limite), "--", VORMEL_BINAIRE, "joue", "--mode", "lent", "--pixel", "2vuy",
                 "--voies", "0", "--avance", "4", "--journal-diffusion", chemin.string()},
                environnement, prlimit);
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0, entier64(300000));  // la réserve pleine avant le départ
    for (int n = 0; n < images; ++n) flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
    ASSERT_TRUE(p.ecrire(flux));
    const auto rendu = attendreEtat(p, [](const nlohmann::json& e) { return e.value("affichees", 0) + e.value("perdues", 0) >= images; });
    ASSERT_TRUE(rendu);
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    // La carte a rendu chaque image et le programme a fini normalement ; à l'heure ou non
    // dépend de la charge de la machine, pas du journal, qui n'attend jamais le disque.
    ASSERT_EQ(p.terminer(), 0) << p.erreurs();

    std::string brut;
    const auto lignes = lireLignes(chemin, &brut);
    EXPECT_LE(brut.size(), limite);
    EXPECT_EQ(lignes.front().value("ev", ""), "session");
    size_t gardees = 0;
    for (const auto& l : lignes) gardees += l.value("ev", "") != "lignesPerdues";
    const auto notes = p.evenements("note");
    ASSERT_EQ(notes.size(), 1u);
    unsigned long long perdues = 0;
    ASSERT_EQ(std::sscanf(notes[0].value("quoi", "").c_str(), "journal de diffusion : %llu lignes perdues", &perdues), 1)
        << notes[0].dump();
    EXPECT_GT(perdues, 0u);
    EXPECT_EQ(gardees + perdues, static_cast<size_t>(1 + 1 + images + 1 + 1));
    EXPECT_EQ(p.evenements().back().value("ev", ""), "fin");
}

// La ligne de session nomme l'entrée des images : la mémoire partagée l'emporte sur la porte
// TCP que R12L ouvre à côté, et sur l'entrée standard, toujours là.
TEST(JournalDiffusion, LaSessionNommeLEntreeDesImages) {
    const struct {
        const char* pixel;
        const char* entree;  // valeur de --entree, vide : sans
        const char* dite;
    } cas[] = {
        {"2vuy", "", "standard"},      {"2vuy", "tcp", "tcp"},    {"R12L", "", "tcp"},
        {"2vuy", "memoire", "memoire"}, {"v210", "memoire", "memoire"}, {"R12L", "memoire", "memoire"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.pixel) + " --entree " + c.entree);
        Installation installation;
        const fs::path chemin = installation.chemin("diffusion.jsonl");
        std::vector<std::string> arguments = {"joue", "--mode", "lent", "--pixel", c.pixel, "--voies", "0",
                                              "--journal-diffusion", chemin.string()};
        if (*c.entree) arguments.insert(arguments.end(), {"--entree", c.entree});
        const Resultat r = executer(arguments, installation.environnement());
        ASSERT_EQ(r.statut, 0) << r.sortie;
        const auto lignes = lireLignes(chemin);
        ASSERT_FALSE(lignes.empty());
        EXPECT_EQ(lignes.front().value("ev", ""), "session");
        EXPECT_EQ(lignes.front().value("entree", ""), c.dite);
    }
}

TEST(JournalDiffusion, FichierImpossibleAOuvrirStatut10SansRienPrendre) {
    Installation installation;
    const std::string chemin = installation.chemin("absent").string() + "/diffusion.jsonl";
    const Resultat r = executer({"joue", "--mode", "lent", "--journal-diffusion", chemin}, installation.environnement());
    EXPECT_EQ(r.statut, 10);
    EXPECT_EQ(r.sortie, R"({"ev":"erreur","quoi":"journal de diffusion impossible à ouvrir : dossier absent ()" + chemin + ")\"}\n");
    EXPECT_TRUE(installation.journal("sortie").empty()) << "la carte a été prise";
}

}  // namespace
