// Les quatre exécutables : le programme courant (vormel-sdi) et ses trois révisions
// antérieures (vormel-sdi-r3, -r2, -r1), lancés chacun sur les mêmes cas. Chaque révision n'a
// pas ce qu'une suivante a ajouté :
//   r3 et avant : pas de clé "position" dans `etat` ;
//   r2 et avant : l'arrêt ne rend pas les images remises avant tout départ (attente de 2 s,
//                 elles restent à la carte jusqu'à la séance suivante ou la sortie coupée), et
//                 l'avance compte toutes celles que la carte tient ;
//   r1          : pas de couleur (COUL inconnu, images nues, ni "coul" dans `pret` ni "hdr" et
//                 "annonceEspace" dans `liste`) ;
//   r3 et avant : pas d'étiquettes (ETIQ inconnu, ni "etiquette" dans `pret`).
#include "soutien/conservation.hpp"
#include "soutien/joue.hpp"
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace soutien;
using nlohmann::json;

constexpr size_t octets = 1024;  // 64 × 4 en v210

struct Revision {
    int numero;
    const char* nom;
};
void PrintTo(const Revision& r, std::ostream* os) { *os << r.nom; }

class Revisions : public testing::TestWithParam<Revision> {
protected:
    int revision() const { return GetParam().numero; }
    std::string binaire() const { return binaireRevision(revision()); }
};

// La première ligne brute d'un événement : l'ordre des clés est ce que le parent lit.
std::string ligneBrute(Processus& p, const std::string& ev, bool enLecture = false) {
    const std::string debut = "{\"ev\":\"" + ev + "\"";
    for (auto& l : p.lignes())
        if (l.rfind(debut, 0) == 0 && (!enLecture || l.find("\"lecture\":true") != std::string::npos)) return l;
    return {};
}

// Une description de couleur HDR (2020, PQ), sans valeurs de luminance, suivie de `enPlus`
// octets que le programme doit jeter.
std::string coulHdr(size_t enPlus) {
    std::string charge(112 + enPlus, '\0');
    charge[0] = static_cast<char>(2020 & 0xFF);
    charge[1] = static_cast<char>(2020 >> 8);
    charge[4] = 2;
    return message("COUL", 0, charge);
}

// PART, douze images et un bloc de son, VIDE puis FIN : chaque révision joue la séance entière,
// chaque image à son heure avec ses octets, le son sur la ligne de temps, rien de perdu ; ses
// lignes `pret` et `etat` ont les clés de sa révision.
TEST_P(Revisions, DePartAFin) {
    Installation inst(json::object(), json{{"empreintes", true}});
    Processus p({"joue", "--mode", "lent", "--voies", "2"}, inst.environnement(), binaire());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux = message("PART", 0);
    std::vector<int64_t> temps;
    for (int n = 0; n < 12; ++n) {
        flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n + 1)));
        temps.push_back(100 * n);
    }
    const std::string son = imageUnie(960 * 2 * 4, 7);  // une image de son à 50 i/s, deux voies
    flux += message("SON ", 0, son);
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["lecture"] == true; }));
    ASSERT_TRUE(attendreRendues(p, 12));
    EXPECT_EQ(clore(p), 0);

    std::vector<std::string> clesPret{"ev",    "largeur", "hauteur", "rangee", "octets", "octetsEntree",
                                      "port",  "duree",   "echelle", "voies",  "avance"};
    if (revision() >= 2) clesPret.push_back("coul");
    if (revision() >= 4) clesPret.push_back("etiquette");
    EXPECT_EQ(cles(ligneBrute(p, "pret")), clesPret);
    std::vector<std::string> clesEtat{"ev",     "seance",   "lecture",   "image",    "lu",     "tampon",
                                      "tamponSon", "envoyees", "affichees", "enRetard", "perdues"};
    if (revision() >= 4) clesEtat.push_back("position");
    EXPECT_EQ(cles(ligneBrute(p, "etat", true)), clesEtat);  // en pleine lecture
    for (auto& l : p.lignes()) {
        if (l.rfind("{\"ev\":\"etat\"", 0) == 0) {
            EXPECT_EQ(cles(l), clesEtat) << l;
        }
    }

    const auto journal = inst.journal();
    const auto fautes = verifierConservation(p.lignes(), journal, Attendu{temps});
    EXPECT_TRUE(fautes.empty()) << testing::PrintToString(fautes);
    const auto images = inst.journal("image");
    ASSERT_EQ(images.size(), 12u);
    int montrees = 0;
    for (size_t n = 0; n < images.size(); ++n) {
        EXPECT_EQ(images[n]["temps"], 100 * static_cast<int64_t>(n));
        EXPECT_NE(images[n]["resultat"], "videe") << images[n].dump();
        EXPECT_TRUE(images[n]["meta"].is_null());
        if (images[n]["crc"].is_null()) continue;  // perdue sur une machine chargée
        ++montrees;
        EXPECT_EQ(images[n]["crc"], crcHex(imageUnie(octets, static_cast<unsigned char>(n + 1)))) << "image " << n;
    }
    EXPECT_GE(montrees, 1);
    const auto echantillons = inst.journal("echantillons");
    ASSERT_EQ(echantillons.size(), 1u);
    EXPECT_EQ(echantillons[0]["temps"], 0);
    EXPECT_EQ(echantillons[0]["pris"], 960);
    EXPECT_EQ(echantillons[0]["crc"], crcHex(son));
}

// Trois images remises sans PART, puis VIDE. Depuis r3, un départ suivi d'un arrêt les fait
// rendre par la carte tout de suite : `vide` vient vite et la carte ne tient plus rien. En r2
// et r1, VIDE attend ses 2 s, les images restent à la carte (sans départ ni arrêt), et c'est la
// sortie coupée au démontage qui les rend, vidées : rien n'est perdu.
TEST_P(Revisions, VideAvantToutPart) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--avance", "4"}, inst.environnement(), binaire());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux;
    for (int n = 0; n < 3; ++n) flux += message("IMG ", n, imageUnie(octets, 1));
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreEtat(p, [](const json& e) { return e["envoyees"] == 3; }));
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.ecrire(message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    const auto attente = std::chrono::steady_clock::now() - debut;
    // La première ligne d'état après `vide` a pu lire la carte avant la fin du vidage.
    ASSERT_TRUE(p.attendre("etat"));
    const auto apres = p.attendre("etat");
    ASSERT_TRUE(apres);
    const auto avantDemontage = inst.journal();
    ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);

    const Bilan avant = dresserBilan(avantDemontage);
    const bool rendues = revision() >= 3;
    if (rendues) {
        EXPECT_LT(attente, std::chrono::milliseconds(1500));
        EXPECT_EQ(avant.departs, 1);
        EXPECT_EQ(avant.arrets, 1);
        EXPECT_EQ(avant.videes, 3);
        EXPECT_EQ((*apres)["tampon"], 0);
    } else {
        EXPECT_GE(attente, std::chrono::milliseconds(1900));
        EXPECT_EQ(avant.departs, 0);
        EXPECT_EQ(avant.arrets, 0);
        EXPECT_EQ(avant.images, 0);
        EXPECT_EQ((*apres)["tampon"], 3);
    }
    EXPECT_EQ(noms(sansEtat(p.evenements())), (std::vector<std::string>{"pret", "vide", "fin"}));
    // Au bout du compte, les trois images sont revenues une fois chacune, vidées.
    const auto journal = inst.journal();
    EXPECT_EQ(dresserBilan(journal).videes, 3);
    Attendu attendu;
    attendu.carteGelee = !rendues;  // le programme ne compte pas ce que rend la sortie coupée
    const auto fautes = verifierConservation(p.lignes(), journal, attendu);
    EXPECT_TRUE(fautes.empty()) << testing::PrintToString(fautes);
}

// Cinq images remises sans PART, VIDE, puis une séance PART 100 de huit images (avance 4,
// réserve 8). Chaque révision joue la seconde séance entière, sans refus : toutes ses images
// passent à l'antenne. Depuis r3, l'arrêt a rendu les cinq images (vidées) et la séance part
// sur quatre des siennes. En r2 et r1, elles sont encore à la carte, qui les compte dans son
// tampon : la séance part dès sa première image, et les cinq reviennent perdues, leur heure
// passée (elles ne reviendraient pas sans ce départ, et la réserve n'a que trois images de plus).
TEST_P(Revisions, SeanceApresDesImagesLaisseesALaCarte) {
    // À 4 images par seconde, chaque image de la séance arrive bien avant son créneau, même sur
    // une machine chargée : en r2 et r1, la séance part dès sa première image, et ses images
    // suivantes attendent que les cinq laissées reviennent de la carte pour avoir une place.
    json modes = modesRapides();
    modes.push_back(mode("quat", 64, 4, 100, 400));
    Installation inst(json{{"modes", modes}});
    Processus p({"joue", "--mode", "quat", "--voies", "0", "--avance", "4"}, inst.environnement(), binaire());
    ASSERT_TRUE(p.attendre("pret"));
    std::string flux;
    std::vector<int64_t> temps;
    for (int n = 0; n < 5; ++n) {
        flux += message("IMG ", n, imageUnie(octets, 1));
        temps.push_back(100 * n);
    }
    ASSERT_TRUE(p.ecrire(flux + message("VIDE", 0)));
    ASSERT_TRUE(p.attendre("vide"));
    flux = message("PART", 100);
    for (int n = 100; n < 108; ++n) {
        flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
        temps.push_back(100 * n);
    }
    ASSERT_TRUE(p.ecrire(flux));
    ASSERT_TRUE(attendreRendues(p, 13 - (revision() >= 3 ? 5 : 0), 30s));
    EXPECT_EQ(clore(p), 0);

    EXPECT_EQ(noms(sansEtat(p.evenements())), (std::vector<std::string>{"pret", "vide", "lecture", "vide", "fin"}));
    const auto journal = inst.journal();
    const auto fautes = verifierConservation(p.lignes(), journal, Attendu{temps});
    EXPECT_TRUE(fautes.empty()) << testing::PrintToString(fautes);
    std::vector<int64_t> aLAntenne;
    int anciennes = 0;
    for (auto& i : inst.journal("image")) {
        if (i["temps"] < 100 * 100) {
            ++anciennes;
            EXPECT_EQ(i["resultat"], revision() >= 3 ? "videe" : "perdue") << i.dump();
        } else if (i["antenne"].is_number()) {
            aLAntenne.push_back(i["temps"].get<int64_t>() / 100);
        }
    }
    EXPECT_EQ(anciennes, 5);
    EXPECT_EQ(aLAntenne, (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 106, 107}));
    EXPECT_EQ(p.evenements("etat").back()["perdues"], revision() >= 3 ? 0 : 5);
    // Le départ de la séance (le dernier : depuis r3, l'arrêt en a fait un à 0) vient après une
    // image de la séance en r2 et r1, après quatre depuis r3.
    const json depart = inst.journal("depart").back();
    int remises = 0;
    for (auto& m : inst.journal("planifiee"))
        if (m["temps"] >= 100 * 100 && m["instant"] <= depart["instant"]) ++remises;
    EXPECT_EQ(remises, revision() >= 3 ? 4 : 1);
}

// La couleur : COUL (avec des octets en trop) puis FIXE. r1 ne connaît pas COUL : il le dit
// inconnu, jette toute sa charge et l'image part nue ; les autres écrivent `couleur` et
// annoncent l'image. Dans les deux cas le flux reste en phase (FIXE est lu). `liste` n'a les
// clés "hdr" et "annonceEspace" que depuis r2, et rien d'autre ne change dans son document.
TEST_P(Revisions, Couleur) {
    Installation inst;
    Processus p({"joue", "--mode", "rapi", "--voies", "0"}, inst.environnement(), binaire());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(coulHdr(40) + message("FIXE", 0, imageUnie(octets, 1))));
    ASSERT_TRUE(p.attendre("fixe"));
    EXPECT_EQ(p.terminer(), 0);
    const auto evenements = sansEtat(p.evenements());
    ASSERT_EQ(noms(evenements), (std::vector<std::string>{"pret", revision() >= 2 ? "couleur" : "erreur", "fixe", "fin"}));
    const auto fixe = inst.journal("fixe");
    ASSERT_EQ(fixe.size(), 1u);
    if (revision() >= 2) {
        EXPECT_EQ(evenements[1],
                  (json{{"ev", "couleur"}, {"espace", 2020}, {"eotf", 2}, {"maxi", 0}, {"annonce", true}}));
        ASSERT_TRUE(fixe[0]["meta"].is_object()) << fixe[0].dump();
        EXPECT_EQ(fixe[0]["meta"]["espace"], "2020");
        EXPECT_EQ(fixe[0]["meta"]["eotf"], 2);
    } else {
        EXPECT_EQ(evenements[1], (json{{"ev", "erreur"}, {"quoi", "message inconnu : COUL"}}));
        EXPECT_TRUE(fixe[0]["meta"].is_null()) << fixe[0].dump();
    }

    const auto inventaire = executer({"liste"}, inst.environnement(), {}, std::chrono::seconds(30), binaire());
    const auto courant = executer({"liste"}, inst.environnement());
    ASSERT_EQ(inventaire.statut, 0);
    ASSERT_EQ(courant.statut, 0);
    // Octet pour octet : le document du programme courant, sans ces deux clés en r1.
    std::string attendu = courant.sortie;
    const std::string couleurCarte = ",\"hdr\":true,\"annonceEspace\":true";
    ASSERT_NE(attendu.find(couleurCarte), std::string::npos) << attendu;
    if (revision() < 2) attendu.erase(attendu.find(couleurCarte), couleurCarte.size());
    EXPECT_EQ(inventaire.sortie, attendu);
}

// ETIQ (une étiquette pour le journal de diffusion, qui est demandé) : la révision courante le
// prend sans rien dire ; les antérieures le disent inconnu et jettent sa charge, et le flux
// reste en phase (FIXE est lu). Le journal n'a de ligne `etiquette` que pour la courante.
TEST_P(Revisions, EtiquetteInconnueAvantLaRevisionCourante) {
    Installation inst;
    const auto chemin = inst.chemin("diffusion.jsonl");
    Processus p({"joue", "--mode", "rapi", "--voies", "0", "--journal-diffusion", chemin.string()}, inst.environnement(),
                binaire());
    ASSERT_TRUE(p.attendre("pret"));
    ASSERT_TRUE(p.ecrire(message("ETIQ", 0, "Grille : bloc 7") + message("FIXE", 0, imageUnie(octets, 1)) + message("FIN ", 0)));
    EXPECT_EQ(p.terminer(), 0);
    const auto evenements = sansEtat(p.evenements());
    if (revision() >= 4) {
        EXPECT_EQ(noms(evenements), (std::vector<std::string>{"pret", "fixe", "fin"}));
    } else {
        ASSERT_EQ(noms(evenements), (std::vector<std::string>{"pret", "erreur", "fixe", "fin"}));
        EXPECT_EQ(evenements[1], (json{{"ev", "erreur"}, {"quoi", "message inconnu : ETIQ"}}));
    }
    size_t etiquettes = 0;
    for (const auto& l : lireJournal(chemin)) etiquettes += l.value("ev", "") == "etiquette";
    EXPECT_EQ(etiquettes, revision() >= 4 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Quatre, Revisions,
                         testing::Values(Revision{4, "courante"}, Revision{3, "r3"}, Revision{2, "r2"},
                                         Revision{1, "r1"}),
                         [](const testing::TestParamInfo<Revision>& i) { return std::string(i.param.nom); });

}  // namespace
