// Le journal de diffusion dit, pour chaque image montrée, quand elle est passée à l'antenne
// (instant et heure, déduits du départ de sa séance), et quelle étiquette le parent lui avait
// donnée (ETIQ) : de quoi rapprocher la diffusion d'une grille. Comparé, image par image, au
// journal de la carte virtuelle.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

using namespace soutien;
using nlohmann::json;
namespace fs = std::filesystem;

// Mode "lent" des modes rapides : 50 images/s (20 ms), duree 100 ; 2vuy, 512 octets par image.
constexpr int64_t periodeNs = 20000000;
constexpr size_t octets = 512;

std::vector<json> seulement(const std::vector<json>& lignes, const std::string& ev) {
    std::vector<json> r;
    for (const auto& l : lignes)
        if (l.value("ev", "") == ev) r.push_back(l);
    return r;
}

// "2026-12-18T21:00:00.123456Z" en microsecondes depuis 1970 ; -1 si la forme n'y est pas.
int64_t microsecondesUtc(const std::string& heure) {
    tm t{};
    int micro = -1;
    if (heure.size() != 27 || std::sscanf(heure.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                                          &t.tm_hour, &t.tm_min, &t.tm_sec, &micro) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t)) * 1000000 + micro;
}

// L'instant d'antenne se déduit du départ, non de l'achèvement : il est celui de la carte, à
// un écart près qui est le même pour toute la séance (le temps entre l'instant noté par le
// programme et celui où la carte a pris son départ, pendant l'appel). On l'affirme ainsi :
// l'écart ne varie pas de plus d'une microseconde d'une image à l'heure à l'autre (le calcul
// est exact), et il reste sous 50 ms (la durée de l'appel de départ, large pour une machine
// chargée ; quelques microsecondes d'ordinaire). Une image en retard est dite au premier
// créneau après sa remise : la carte la montre à une période près (la carte virtuelle note
// l'échéance du créneau qu'elle traitait quand l'image est arrivée, parfois juste avant). Avec la
// panne `lent`, l'achèvement arrive 30 ms plus tard, l'instant d'antenne ne bouge pas.
TEST(JournalAntenne, InstantDAntenneCommeLaCarteLeNote) {
    for (const int lent : {0, 30}) {
        SCOPED_TRACE("lent " + std::to_string(lent));
        Installation installation(json{{"pannes", {{"lent", lent}}}});
        const fs::path chemin = installation.chemin("diffusion.jsonl");
        Processus p({"joue", "--mode", "lent", "--pixel", "2vuy", "--voies", "0", "--avance", "2", "--journal-diffusion",
                     chemin.string()},
                    installation.environnement());
        ASSERT_TRUE(p.attendre("pret"));
        std::string debut = message("PART", 0);
        for (int n = 0; n < 8; ++n) debut += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
        ASSERT_TRUE(p.ecrire(debut));
        ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e.value("image", -1) >= 20; }));
        ASSERT_TRUE(p.ecrire(message("IMG ", 12, imageUnie(octets, 0x60))));  // passée, seule : en retard
        ASSERT_TRUE(attendreRendues(p, 9));
        ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
        ASSERT_EQ(p.terminer(), 0) << p.erreurs();

        const auto images = seulement(lireJournal(chemin), "image"), carte = installation.journal("image");
        ASSERT_EQ(images.size(), carte.size());
        ASSERT_EQ(images.size(), 9u);
        int64_t ecartMin = INT64_MAX, ecartMax = INT64_MIN;
        int aLHeure = 0;
        for (size_t i = 0; i < images.size(); ++i) {
            const json& a = images[i];
            SCOPED_TRACE(a.dump() + "\n" + carte[i].dump());
            ASSERT_EQ(a["resultat"], carte[i]["resultat"]);
            if (carte[i]["antenne"].is_null()) {
                EXPECT_TRUE(a["instantAntenne"].is_null());
                EXPECT_TRUE(a["heureAntenne"].is_null());
                continue;
            }
            ASSERT_TRUE(a["instantAntenne"].is_number_integer());
            const int64_t antenne = a["instantAntenne"], vraie = carte[i]["antenne"];
            // L'heure dit le même instant sur l'horloge murale que l'heure de la ligne.
            const int64_t mural = microsecondesUtc(a["heureAntenne"]) - antenne / 1000,
                          muralLigne = microsecondesUtc(a["heure"]) - a["instant"].get<int64_t>() / 1000;
            EXPECT_LT(std::llabs(mural - muralLigne), 50000);
            // L'image a été confiée avant de passer, et rendue (pas avant la fin de son créneau)
            // lent millisecondes plus tard.
            if (a["resultat"] == "completee") {
                EXPECT_LT(a["instantConfiee"].get<int64_t>(), vraie);
                EXPECT_GE(a["instant"].get<int64_t>() - antenne, periodeNs + lent * 1000000LL - 1000000);
                ++aLHeure;
                ecartMin = std::min(ecartMin, vraie - antenne);
                ecartMax = std::max(ecartMax, vraie - antenne);
            }
        }
        ASSERT_GE(aLHeure, 2);
        EXPECT_LE(ecartMax - ecartMin, 1000) << "l'écart à la carte varie d'une image à l'autre";
        EXPECT_LT(std::llabs(ecartMax), 50000000);
        const auto retard = std::find_if(images.begin(), images.end(), [](const json& l) { return l["resultat"] == "retard"; });
        ASSERT_NE(retard, images.end());
        const int64_t estime = (*retard)["instantAntenne"].get<int64_t>() + ecartMax,
                      vraie = carte[static_cast<size_t>(retard - images.begin())]["antenne"];
        EXPECT_LE(std::llabs(estime - vraie), periodeNs + 1000);
        EXPECT_GT((*retard)["instantAntenne"].get<int64_t>(), (*retard)["instantConfiee"].get<int64_t>() - periodeNs);
    }
}

// ETIQ : la matière à partir d'une image. Chaque image porte l'étiquette en vigueur quand elle
// a été planifiée, chaque changement a sa ligne. Les étiquettes reçues avant PART valent pour
// la séance qui part ; l'arrêt de la séance (ici VIDE) les oublie ; une étiquette vide n'en
// met plus. Une charge trop longue, de l'UTF-8 invalide ou trop de changements à venir sont
// refusés par une ligne `erreur`, et le flux reste en phase.
TEST(JournalAntenne, EtiquettesDuParentSurChaqueImage) {
    Installation installation;
    const fs::path chemin = installation.chemin("diffusion.jsonl");
    Processus p({"joue", "--mode", "lent", "--pixel", "2vuy", "--voies", "0", "--avance", "2", "--journal-diffusion",
                 chemin.string()},
                installation.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    const std::string pub = "Pub « été » \"n°1\"\\\n\t";  // guillemets, barre, contrôles, UTF-8
    std::string flux = message("ETIQ", 0, pub) + message("PART", 0) + message("ETIQ", 3, "Film") + message("ETIQ", 5, "") +
                       message("ETIQ", 6, "\xff\xfe") + message("ETIQ", 6, std::string(201, 'x')) +
                       message("ETIQ", 7, std::string(200, '\x01'));  // au pis : 1200 octets échappés
    for (int n = 0; n < 8; ++n) flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreRendues(p, 8));
    flux = message("VIDE", 0) + message("PART", 0);
    for (int n = 0; n < 2; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreRendues(p, 10));
    flux.clear();
    for (int k = 0; k < 65; ++k) flux += message("ETIQ", 100 + k, "à venir " + std::to_string(k));
    ASSERT_TRUE(p.ecrire(flux + message("FIN ", 0)));
    ASSERT_EQ(p.terminer(), 0) << p.erreurs();

    std::vector<std::string> erreurs;
    for (const auto& e : p.evenements("erreur")) erreurs.push_back(e["quoi"]);
    EXPECT_EQ(erreurs, (std::vector<std::string>{"étiquette refusée : UTF-8 invalide", "étiquette refusée : plus de 200 octets",
                                                 "étiquette refusée : trop d'étiquettes à venir"}));

    const auto lignes = lireJournal(chemin);
    const auto images = seulement(lignes, "image");
    ASSERT_EQ(images.size(), 10u);
    const json controles = std::string(200, '\x01');
    const std::vector<json> attendues = {pub, pub, pub, "Film", "Film", nullptr, nullptr, controles, nullptr, nullptr};
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i].dump());
        EXPECT_EQ(images[i]["seance"], i < 8 ? 1 : 2);
        EXPECT_EQ(images[i]["etiquette"], attendues[i]);
    }
    const auto changements = seulement(lignes, "etiquette");
    ASSERT_EQ(changements.size(), 4u + 64u);
    EXPECT_EQ(changements[0]["n"], 0);
    EXPECT_EQ(changements[0]["etiquette"], pub);
    EXPECT_EQ(changements[1]["n"], 3);
    EXPECT_EQ(changements[2]["n"], 5);
    EXPECT_TRUE(changements[2]["etiquette"].is_null());
    EXPECT_EQ(changements[3]["etiquette"], controles);
    EXPECT_EQ(changements.back()["etiquette"], "à venir 63");
    EXPECT_EQ(lignes.front()["format"], 2);
    EXPECT_EQ(lignes.back()["ev"], "fin");
    EXPECT_EQ(lignes.back()["lignesPerdues"], 0);
}

// Sans journal de diffusion, ETIQ est lu et vérifié, sans autre effet : pas d'erreur pour une
// étiquette valide, le flux reste en phase (FIXE qui suit est traité).
TEST(JournalAntenne, SansJournalEtiqEstLuEtSansEffet) {
    Installation installation;
    Processus p({"joue", "--mode", "lent", "--pixel", "2vuy", "--voies", "0"}, installation.environnement());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(message("ETIQ", 0, "Journal télévisé") + message("ETIQ", 1, "\xc3") +
                         message("FIXE", 0, imageUnie(octets, 1)) + message("FIN ", 0)));
    ASSERT_EQ(p.terminer(), 0);
    const auto evenements = sansEtat(p.evenements());
    ASSERT_EQ(noms(evenements), (std::vector<std::string>{"pret", "erreur", "fixe", "fin"}));
    EXPECT_EQ(evenements[1]["quoi"], "étiquette refusée : UTF-8 invalide");
    EXPECT_EQ(evenements[0]["etiquette"], true);
}

}  // namespace
