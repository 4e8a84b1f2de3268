// La mire de synchronisation de la vitrine jouée sur la carte : d'après le journal seul,
// chaque bip passe à l'antenne avec l'éclair de son image, à moins d'une milliseconde.
#include "soutien/vitrine.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>

namespace {

using namespace soutien;
using namespace soutien::vitrine;
using nlohmann::json;

std::string crcDeZeros(size_t octets) {
    const std::string zeros(octets, '\0');
    char s[9];
    std::snprintf(s, sizeof s, "%08lx", crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), (uInt) zeros.size()));
    return s;
}

TEST(VitrineSynchro, ChaqueBipPasseALAntenneAvecSonEclair) {
    InstallationVitrine installation(false, false);
    Dossier travail;
    const Resultat r = lancer(binaireVitrine(),
                              {"--synchro", "--mode", "vitr", "--secondes", "3", "--delai", "300", "--png",
                               travail.chemin("v.png").string()},
                              installation.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;
    // La vitrine offre la chronologie de la lecture, tracée de ce journal par l'outil qui est à
    // côté d'elle ; la commande qu'elle donne marche.
    const std::string outil = (dossierConstruction() / "vormel-journal-en-image").string();
    const std::string commande = "chronologie : " + outil + " " + installation.chemin("journal.jsonl").string();
    EXPECT_NE(r.sortie.find(commande), std::string::npos) << r.sortie;
    const Resultat trace = lancer(outil, {installation.chemin("journal.jsonl").string(), travail.chemin("c.png").string()});
    EXPECT_EQ(trace.statut, 0) << trace.erreurs;
    // Le bilan de l'outil compte chaque image ; sur une machine très chargée, une image peut
    // passer en retard ou être jetée par la carte (sur une vraie horloge) : comptée, pas fatale,
    // tant que c'est rare.
    int aLHeure = -1, enRetard = -1, perdues = -1;
    ASSERT_EQ(std::sscanf(trace.sortie.c_str(), "75 images : %d à l'heure, %d en retard, %d perdues", &aLHeure, &enRetard,
                          &perdues),
              3)
        << trace.sortie;
    EXPECT_EQ(aLHeure + enRetard + perdues, 75) << trace.sortie;
    EXPECT_LE(enRetard + perdues, 3) << trace.sortie;

    // Les bips : les blocs remis qui ne sont pas du silence (1920 trames de deux voies).
    const std::string silence = crcDeZeros(1920 * 2 * 4);
    std::set<int64_t> bips;
    for (const auto& e : installation.journal("echantillons"))
        if (e["crc"] != silence) bips.insert(e["temps"].get<int64_t>());
    // Les éclairs : l'image blanche, la seule qui revienne à l'identique (la mire bouge).
    std::map<std::string, std::set<int64_t>> parEmpreinte;
    std::map<int64_t, int64_t> antenneImage;
    for (const auto& i : installation.journal("image")) {
        if (i["antenne"].is_null()) continue;
        parEmpreinte[i["crc"].get<std::string>()].insert(i["temps"].get<int64_t>());
        antenneImage[i["temps"].get<int64_t>()] = i["antenne"].get<int64_t>();
    }
    std::set<int64_t> eclairs;
    for (const auto& [crc, temps] : parEmpreinte)
        if (temps.size() > 1) eclairs = temps;
    EXPECT_EQ(bips, (std::set<int64_t>{0, 25000, 50000})) << "un bip sur chaque 25e image de 3 s à 25 images/s";
    // Un éclair jeté par la carte n'est pas à l'antenne : chaque bip dont l'image est passée a
    // son éclair, et aucun éclair n'est sans bip.
    std::set<int64_t> bipsMontres;
    for (int64_t t : bips)
        if (antenneImage.count(t)) bipsMontres.insert(t);
    EXPECT_GE(bipsMontres.size(), 2u) << "presque tous les éclairs passent";
    EXPECT_EQ(eclairs, bipsMontres) << "chaque bip a son éclair, et réciproquement";

    size_t verifies = 0;
    for (const auto& b : installation.journal("sonAntenne")) {
        const int64_t temps = b["temps"];
        if (!bipsMontres.count(temps)) continue;
        SCOPED_TRACE(b.dump());
        ASSERT_FALSE(b["antenne"].is_null());
        EXPECT_EQ(b["joues"], b["nombre"]);
        ASSERT_TRUE(antenneImage.count(temps));
        EXPECT_LE(std::llabs(b["antenne"].get<int64_t>() - antenneImage[temps]), 1000000);
        ++verifies;
    }
    EXPECT_EQ(verifies, bipsMontres.size());
}

}  // namespace
