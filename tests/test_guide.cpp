// Le guide du protocole (docs/protocole.md, et docs/en/protocol.md en anglais) et ses
// exemples : les exemples marchent tels qu'écrits contre le vrai programme (vérifié dans le
// journal de la carte, pas dans leur bilan), les commandes shell de chaque guide donnent ce
// qu'il annonce, et chaque événement, chaque clé et chaque texte `erreur` ou `note` que le
// programme écrit vraiment (ou que ses sources peuvent écrire) est décrit dans le guide, le
// texte par une rangée de son tableau des textes.
#include "soutien/guide.hpp"
#include "soutien/joue.hpp"
#include "soutien/tcp.hpp"
#include "soutien/vitrine.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace {

using namespace soutien;
using namespace soutien::vitrine;
namespace fs = std::filesystem;

std::string guide() { return lireFichier(racineDepot() / "docs" / "protocole.md"); }

// Les numéros (temps / duree) des images que la carte a rendues, dans l'ordre de l'antenne.
// Une image perdue ou en retard compte aussi : un exemple en shell ou en Python peut prendre du
// retard sur une machine chargée, mais chaque image qu'il envoie doit arriver à la carte avec
// son numéro, et aucune ne doit être jetée par un arrêt prématuré (« videe »).
std::vector<int64_t> numerosRendus(const std::vector<nlohmann::json>& images) {
    std::vector<int64_t> r;
    for (const auto& i : images) {
        EXPECT_NE(i.value("resultat", ""), "videe") << "image jetée par VIDE ou FIN avant d'être montrée";
        r.push_back(i.value("temps", 0LL) / i.value("duree", 1LL));
    }
    return r;
}

std::vector<int64_t> suite(int64_t debut, int64_t n) {
    std::vector<int64_t> r;
    for (int64_t i = 0; i < n; ++i) r.push_back(debut + i);
    return r;
}

// Le statut qu'un exemple doit rendre d'après le journal de la carte : 3 quand une image a été
// perdue (son heure passée) ou refusée, 0 sinon. Une image montrée en retard a été montrée :
// elle n'est pas une perte. Une machine chargée peut faire perdre une image ; l'exemple doit
// alors le dire, et seulement alors.
int statutSelonLeJournal(const std::vector<nlohmann::json>& journal) {
    for (const auto& j : journal) {
        if (j.value("ev", "") == "image" && j.value("resultat", "") == "perdue") return 3;
        if (j.value("ev", "") == "refus" && j.value("appel", "") == "ScheduleVideoFrame") return 3;
    }
    return 0;
}

struct Exemple {
    const char* nom;
    const char* interprete;              // python3 ou bash
    std::vector<int64_t> numeros;        // les images attendues à l'antenne, dans l'ordre
    const char* espace;                  // espace colorimétrique attendu dans `meta`, ou rien
    int blocsSon;
};
void PrintTo(const Exemple& e, std::ostream* os) { *os << e.nom; }

class ExemplesDuGuide : public ::testing::TestWithParam<Exemple> {};

TEST_P(ExemplesDuGuide, TournentCommeEcritsEtLaCarteMontreCeQuIlsAnnoncent) {
    const Exemple e = GetParam();
    const std::string interprete = chercher(e.interprete);
    if (interprete.empty()) GTEST_SKIP() << e.interprete << " absent";
    InstallationVitrine installation(true, false);  // modes de la carte par défaut : Hp25 comme dans le guide
    const std::string script = (racineDepot() / "docs" / "exemples" / e.nom).string();
    const std::vector<std::string> arguments = std::string(e.interprete) == "bash"
                                                   ? std::vector<std::string>{script, VORMEL_BINAIRE}
                                                   : std::vector<std::string>{script, "--programme", VORMEL_BINAIRE};
    const Resultat r = lancer(interprete, arguments, installation.environnement());
    ASSERT_EQ(r.statut, statutSelonLeJournal(installation.journal())) << r.sortie << r.erreurs;
    if (r.statut == 3) {
        EXPECT_NE(r.erreurs.find("images perdues"), std::string::npos) << r.erreurs;
    }

    const auto images = installation.journal("image");
    EXPECT_EQ(numerosRendus(images), e.numeros);
    for (const auto& i : images) {
        // La carte ne lit les métadonnées que d'une image qui passe à l'antenne.
        if (i.value("resultat", "") == "perdue") continue;
        if (e.espace) {
            ASSERT_TRUE(i["meta"].is_object()) << i.dump();
            EXPECT_EQ(i["meta"].value("espace", ""), e.espace);
            EXPECT_EQ(i["meta"].value("eotf", -1), 2);
            EXPECT_EQ(i["meta"].value("maxi", 0.0), 1000.0);
        } else {
            EXPECT_TRUE(i["meta"].is_null()) << i.dump();
        }
    }
    const auto blocs = installation.journal("echantillons");
    ASSERT_EQ(blocs.size(), static_cast<size_t>(e.blocsSon));
    for (int n = 0; n < e.blocsSon; ++n) {
        EXPECT_EQ(blocs[n].value("temps", -1LL), n * 1000LL);
        EXPECT_EQ(blocs[n].value("pris", 0), 1920);
    }
}

// client_tcp.py : PART 100, SAUT de l'ordinal 3, REPT de l'ordinal 5, 20 images reçues.
std::vector<int64_t> numerosTcp() { return suite(100, 20); }

INSTANTIATE_TEST_SUITE_P(Exemples, ExemplesDuGuide,
                         ::testing::Values(Exemple{"client.py", "python3", suite(0, 50), nullptr, 50},
                                           Exemple{"client_tcp.py", "python3", numerosTcp(), "2020", 0},
                                           Exemple{"client_memoire.py", "python3", suite(0, 20), nullptr, 0},
                                           Exemple{"session.sh", "bash", suite(0, 50), nullptr, 0}),
                         [](const auto& info) {
                             std::string n = info.param.nom;
                             return n.substr(0, n.find('.'));
                         });

// Une carte qui refuse deux images : chaque exemple finit avec le statut 3 et le dit sur sa
// sortie d'erreur, le reste de la séance allant au bout (les autres images à l'antenne).
struct ExempleAvecPertes {
    const char* nom;
    const char* interprete;
    std::vector<std::string> options;  // après le script et son programme
    size_t rendues;                    // les images que la carte doit rendre (refusées exclues)
};
void PrintTo(const ExempleAvecPertes& e, std::ostream* os) { *os << e.nom; }

class ExemplesAvecPertes : public ::testing::TestWithParam<ExempleAvecPertes> {};

TEST_P(ExemplesAvecPertes, FinissentParLeStatut3EtLeDisent) {
    const ExempleAvecPertes e = GetParam();
    const std::string interprete = chercher(e.interprete);
    if (interprete.empty()) GTEST_SKIP() << e.interprete << " absent";
    const bool film = std::string(e.nom) == "film.py";
    if (film && chercher("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg absent";
    const soutien::Installation installation(nlohmann::json{{"modes", nullptr}, {"pannes", {{"refuse", {1, 3}}}}});
    const std::string script = (racineDepot() / "docs" / "exemples" / e.nom).string();
    std::vector<std::string> arguments = std::string(e.interprete) == "bash"
                                             ? std::vector<std::string>{script, VORMEL_BINAIRE}
                                             : std::vector<std::string>{script, "--programme", VORMEL_BINAIRE};
    arguments.insert(arguments.end(), e.options.begin(), e.options.end());
    if (film) {
        const fs::path chemin = installation.chemin("film.mp4");
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=0.4", "-f", "lavfi", "-i",
                            "sine=frequency=1000:sample_rate=48000:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", chemin.string()}));
        arguments.push_back(chemin.string());
    }
    const Resultat r = lancer(interprete, arguments, installation.environnement());
    EXPECT_EQ(r.statut, 3) << r.sortie << r.erreurs;
    EXPECT_NE(r.erreurs.find("images perdues"), std::string::npos) << r.erreurs;
    EXPECT_NE(r.erreurs.find("2 refusées"), std::string::npos) << r.erreurs;
    EXPECT_EQ(installation.journal("refus").size(), 2u);
    EXPECT_EQ(numerosRendus(installation.journal("image")).size(), e.rendues);
}

INSTANTIATE_TEST_SUITE_P(Exemples, ExemplesAvecPertes,
                         ::testing::Values(ExempleAvecPertes{"client.py", "python3", {"--images", "8"}, 6},
                                           ExempleAvecPertes{"client_tcp.py", "python3", {"--images", "8"}, 6},
                                           ExempleAvecPertes{"client_memoire.py", "python3", {"--images", "6"}, 4},
                                           ExempleAvecPertes{"session.sh", "bash", {}, 48},
                                           ExempleAvecPertes{"film.py", "python3", {"--mode", "pal ", "--pixel", "2vuy"}, 8}),
                         [](const auto& info) {
                             std::string n = info.param.nom;
                             return n.substr(0, n.find('.'));
                         });

// Un faux vormel-sdi, en Python, dont les lignes `etat` disent ce que le test veut : des images
// en retard (montrées) ou perdues, sans dépendre de la charge de la machine. Il lit le flux de
// commande et répond à chaque IMG par un `etat` qui la compte, selon FAUX_RETARD et FAUX_PERDUES.
const char fauxProgramme[] = R"x(
import json, os, struct, sys
def dire(o):
    print(json.dumps(o, ensure_ascii=False, separators=(",", ":")), flush=True)
if sys.argv[1] == "liste":
    dire({"pilote": True, "version": "0", "cartes": [{"index": 0, "nom": "Fausse", "modes": [{"id": "Hp25", "nom": "1080p25", "2vuy": True}]}]})
    sys.exit(0)
retard, perdues = int(os.environ["FAUX_RETARD"]), int(os.environ["FAUX_PERDUES"])
dire({"ev": "pret", "largeur": 128, "hauteur": 4, "rangee": 256, "octets": 1024, "octetsEntree": 1024, "port": 0,
      "duree": 1000, "echelle": 25000, "voies": 0, "avance": 4, "coul": True})
images = 0
while True:
    tete = sys.stdin.buffer.read(16)
    if len(tete) < 16:
        break
    etiquette, taille, _ = struct.unpack("<4sIq", tete)
    sys.stdin.buffer.read(taille)
    if etiquette == b"FIN ":
        break
    if etiquette == b"IMG ":
        images += 1
        p, r = min(perdues, images), min(retard, images)
        dire({"ev": "etat", "seance": 1, "lecture": True, "image": images, "lu": 0, "tampon": 0, "tamponSon": 0,
              "envoyees": images, "affichees": images - p, "enRetard": r, "perdues": p, "position": images * 1000})
dire({"ev": "fin"})
)x";

struct CasRetard {
    const char* nom;
    const char* interprete;
    int retard, perdues, statut;
};
void PrintTo(const CasRetard& c, std::ostream* os) { *os << c.nom; }

class ImagesEnRetard : public ::testing::TestWithParam<CasRetard> {};

TEST_P(ImagesEnRetard, NeSontPasDesPertesLesPerduesEnSont) {
    const CasRetard c = GetParam();
    const std::string interprete = chercher(c.interprete), python = chercher("python3");
    if (interprete.empty() || python.empty()) GTEST_SKIP() << "python3 ou bash absent";
    Dossier dossier;
    dossier.ecrireFichier("vormel-sdi", "#!" + python + "\n" + fauxProgramme);
    fs::permissions(dossier.chemin("vormel-sdi"), fs::perms::owner_all);
    const std::string faux = dossier.chemin("vormel-sdi").string();
    const std::string nom = std::string(c.nom).substr(0, std::string(c.nom).find('_'));
    const std::string script = (racineDepot() / "docs" / "exemples" / nom).string();
    const std::vector<std::string> arguments = std::string(c.interprete) == "bash"
                                                   ? std::vector<std::string>{script, faux}
                                                   : std::vector<std::string>{script, "--programme", faux, "--images", "5"};
    const Resultat r = lancer(interprete, arguments,
                              {{"FAUX_RETARD", std::to_string(c.retard)}, {"FAUX_PERDUES", std::to_string(c.perdues)}});
    EXPECT_EQ(r.statut, c.statut) << r.sortie << r.erreurs;
    EXPECT_EQ(r.erreurs.find("images perdues") != std::string::npos, c.statut == 3) << r.erreurs;
}

INSTANTIATE_TEST_SUITE_P(Exemples, ImagesEnRetard,
                         ::testing::Values(CasRetard{"client.py_retard", "python3", 2, 0, 0},
                                           CasRetard{"client.py_perdue", "python3", 0, 1, 3},
                                           CasRetard{"session.sh_retard", "bash", 2, 0, 0},
                                           CasRetard{"session.sh_perdue", "bash", 0, 1, 3}),
                         [](const auto& info) {
                             std::string n = info.param.nom;
                             return n.substr(0, n.find('.')) + n.substr(n.find('_'));
                         });

std::string remplacer(std::string s, const std::string& quoi, const std::string& par) {
    for (size_t i = s.find(quoi); i != std::string::npos; i = s.find(quoi, i + par.size())) s.replace(i, quoi.size(), par);
    return s;
}

// Les blocs ```sh d'un guide, à la suite, tels qu'écrits : seuls le dossier de construction
// (construction/) et /tmp/ sont remplacés par ceux de l'essai. Le guide en anglais a les
// mêmes blocs (test_guide_anglais.cpp) ; ils sont lancés pour lui aussi.
class CommandesDuGuide : public ::testing::TestWithParam<const char*> {};

TEST_P(CommandesDuGuide, DonnentCeQueLeGuideAnnonce) {
    if (chercher("python3").empty() || chercher("ffmpeg").empty() || chercher("bash").empty()) GTEST_SKIP() << "outils absents";
    const std::string texte = lireFichier(racineDepot() / "docs" / GetParam());
    Dossier dossier;
    std::string blocsSh;
    int blocs = 0;
    for (size_t debut = texte.find("```sh\n"); debut != std::string::npos; debut = texte.find("```sh\n", debut), ++blocs) {
        debut += 6;
        const size_t fin = texte.find("```", debut);
        ASSERT_NE(fin, std::string::npos) << "bloc sh non fermé";
        blocsSh += texte.substr(debut, fin - debut) + "\n";
        debut = fin + 3;
    }
    ASSERT_GE(blocs, 4);
    // /tmp/ d'abord : le dépôt et la construction peuvent eux-mêmes être sous /tmp/.
    const std::string script = "cd '" + racineDepot().string() + "'\n" +
                               remplacer(remplacer(blocsSh, "/tmp/", dossier.chemin("").string()), "construction/",
                                         dossierConstruction().string() + "/");
    const Resultat r = lancer(chercher("bash"), {"-c", script}, {{"VORMEL_CARTES", ""}}, std::chrono::seconds(120));
    ASSERT_EQ(r.statut, 0) << script << r.sortie << r.erreurs;
    // Le client du §2 a fait rendre ses 50 images à la carte (à l'heure sur une machine
    // tranquille ; en retard ou perdues se comptent aussi), et le compteur du journal le dit.
    const size_t compteur = r.sortie.find("Counter({");
    ASSERT_NE(compteur, std::string::npos) << r.sortie;
    const std::string ligne = r.sortie.substr(compteur, r.sortie.find('\n', compteur) - compteur);
    int total = 0;
    for (const char* resultat : {"'completee': ", "'retard': ", "'perdue': "})
        if (const size_t i = ligne.find(resultat); i != std::string::npos) total += std::atoi(ligne.c_str() + i + std::strlen(resultat));
    EXPECT_EQ(total, 50) << ligne;
    EXPECT_EQ(ligne.find("videe"), std::string::npos) << ligne;
    // L'image extraite de l'enregistrement est un PNG de la taille du mode.
    EXPECT_FALSE(pngEnRvb(dossier.chemin("image.png"), 1920, 1080, dossier.chemin("")).empty());
    // La panne du §11 : le texte et le statut annoncés.
    EXPECT_NE(r.sortie.find(R"x({"ev":"erreur","quoi":"la sortie est déjà prise (un autre logiciel ?)"})x"), std::string::npos) << r.sortie;
    EXPECT_NE(r.sortie.find("statut 8"), std::string::npos) << r.sortie;

    // ffmpeg (§16) : le film de dix images dans chaque format, image et son à leur numéro ; puis
    // l'enregistrement relu (§17) : sa quatrième image est l'image du film passée quatrième à
    // l'antenne (l'image 3 du film si aucune n'a été perdue), chaque format relu avec ses
    // options (une disposition mal lue ne ressemble plus au film). R12L passe dans le petit
    // mode que son fichier d'installation donne à la carte.
    struct Passage {
        const char* nom;
        int64_t largeur, hauteur;
    };
    for (const Passage& passage : {Passage{"v210", 1920, 1080}, Passage{"2vuy", 1920, 1080}, Passage{"R12L", 640, 360},
                                   Passage{"pal", 720, 576}}) {
        SCOPED_TRACE(passage.nom);
        std::vector<nlohmann::json> images, blocs;
        for (auto& j : lireJournal(dossier.chemin(std::string("journal-") + passage.nom + ".jsonl"))) {
            if (j.value("ev", "") == "image") images.push_back(j);
            if (j.value("ev", "") == "echantillons") blocs.push_back(j);
        }
        EXPECT_EQ(numerosRendus(images), suite(0, 10));
        std::vector<int64_t> alAntenne;  // dans l'ordre de l'antenne, celui de l'enregistrement
        for (const auto& i : images)
            if (i["antenne"].is_number()) alAntenne.push_back(i.value("temps", 0LL) / i.value("duree", 1LL));
        ASSERT_GE(alAntenne.size(), 4u);
        ASSERT_GE(blocs.size(), 10u);
        for (int n = 0; n < 10; ++n) {
            EXPECT_EQ(blocs[n].value("temps", -1LL), n * 1000LL);
            EXPECT_EQ(blocs[n].value("pris", 0), 1920);
        }
        const std::string l = std::to_string(passage.largeur), h = std::to_string(passage.hauteur);
        const fs::path reference = dossier.chemin(std::string("reference-") + passage.nom + ".rvb");
        ASSERT_TRUE(ffmpeg({"-i", dossier.chemin("film.mp4").string(), "-vf",
                            "fps=25,scale=" + l + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + l + ":" + h +
                                ":(ow-iw)/2:(oh-ih)/2,select=eq(n\\," + std::to_string(alAntenne[3]) + ")",
                            "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", reference.string()}));
        std::string png = passage.nom;
        for (auto& c : png) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string relue = pngEnRvb(dossier.chemin(png + ".png"), passage.largeur, passage.hauteur, dossier.chemin(""));
        ASSERT_FALSE(relue.empty()) << png << ".png";
        const Ecart e = ecart(relue, lireFichier(reference));
        EXPECT_LT(e.moyen, 3.0) << "écart maximal " << e.maxi;
    }
    EXPECT_EQ(r.sortie.find("statut 1"), std::string::npos) << r.sortie;
}

INSTANTIATE_TEST_SUITE_P(Guides, CommandesDuGuide, ::testing::Values("protocole.md", "en/protocol.md"),
                         [](const auto& info) { return std::string(info.param).find("en/") == 0 ? "anglais" : "francais"; });

// Le client Node.js du §14, lancé comme le guide le dit, sur un film d'une seconde : l'inventaire,
// un seul ffmpeg pour l'image et le son, la première image à l'antenne à l'heure visée, la
// dernière tenue en FIXE, VIDE et FIN.
TEST(Guide, LeClientNodeJoueUnFilmAvecSonALHeureDiteEtTientSaDerniereImage) {
    const std::string node = chercher("node");
    if (node.empty() || chercher("ffmpeg").empty()) GTEST_SKIP() << "node ou ffmpeg absent";
    InstallationVitrine installation(true, false);
    const fs::path film = installation.chemin("film.mp4");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=1", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                        "aac", film.string()}));
    // L'horloge du journal est monotone, l'heure visée est murale : l'écart des deux, pris ici.
    const int64_t murMoinsMonotone =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        maintenantNs();
    const Resultat r = lancer(node, {(racineDepot() / "docs" / "exemples" / "client.js").string(), "--programme", VORMEL_BINAIRE,
                                     film.string()},
                              installation.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;

    const auto images = installation.journal("image");
    ASSERT_EQ(numerosRendus(images), suite(0, 25));
    const auto blocs = installation.journal("echantillons");
    ASSERT_GE(blocs.size(), 25u);
    for (int n = 0; n < 25; ++n) {
        EXPECT_EQ(blocs[n].value("temps", -1LL), n * 1000LL);
        EXPECT_EQ(blocs[n].value("pris", 0), 1920);
    }

    const size_t vise = r.sortie.find("départ visé : ");
    ASSERT_NE(vise, std::string::npos) << r.sortie;
    const size_t ms = r.sortie.find('(', vise);
    const long long heureVisee = std::atoll(r.sortie.c_str() + ms + 1);
    ASSERT_TRUE(images[0]["antenne"].is_number()) << images[0].dump();
    const double ecartMs = static_cast<double>(images[0]["antenne"].get<int64_t>() + murMoinsMonotone) / 1e6 -
                           static_cast<double>(heureVisee);
    // Au plus près de l'heure : une demi-image (20 ms) plus le passage de PART ; une machine
    // chargée peut retarder le remplissage de la file, jamais avancer le départ.
    EXPECT_GT(ecartMs, -50.0);
    EXPECT_LT(ecartMs, 500.0);

    // L'image fixe est la dernière du film.
    const auto fixes = installation.journal("fixe");
    ASSERT_EQ(fixes.size(), 1u);
    if (images.back().value("resultat", "") != "perdue") {
        EXPECT_EQ(fixes[0].value("crc", ""), images.back().value("crc", "?"));
    }
    EXPECT_EQ(installation.journal("finSortie").size(), 1u);
}

void ajouterCles(const nlohmann::json& j, std::set<std::string>& cles) {
    if (j.is_object())
        for (auto& [cle, valeur] : j.items()) {
            cles.insert(cle);
            ajouterCles(valeur, cles);
        }
    else if (j.is_array())
        for (const auto& v : j) ajouterCles(v, cles);
}

// Une séance qui fait écrire au programme chacun de ses événements, puis la vérification que
// le guide les nomme tous, avec chaque clé, et que chaque texte `erreur` ou `note` écrit, et
// chaque texte que les sources du programme peuvent écrire, a sa rangée dans le tableau des
// textes du §11.
TEST(Guide, DecritChaqueEvenementChaqueCleEtChaqueErreurQueLeProgrammeEcrit) {
    std::set<std::string> evenements, cles, textes;
    const auto noter = [&](const std::vector<nlohmann::json>& lus) {
        for (const auto& j : lus) {
            evenements.insert(j.value("ev", ""));
            ajouterCles(j, cles);
            if (j.value("ev", "") == "erreur" || j.value("ev", "") == "note") textes.insert(j.value("quoi", ""));
        }
    };

    {
        InstallationVitrine installation(false, false);
        const auto liste = lancer(VORMEL_BINAIRE, {"liste"}, installation.environnement());
        ASSERT_EQ(liste.statut, 0);
        ajouterCles(nlohmann::json::parse(liste.sortie), cles);

        Processus p({"joue", "--mode", "vitr", "--pixel", "R12L", "--voies", "2", "--avance", "2"}, installation.environnement());
        const auto pret = p.attendre("pret");
        ASSERT_TRUE(pret);
        const size_t octets = pret->value("octets", size_t{0}), entree = pret->value("octetsEntree", size_t{0});
        std::string couleur(112, '\0');
        const uint32_t champs[3] = {2020, 2, 1};
        std::memcpy(couleur.data(), champs, sizeof champs);
        const double maxi = 1000;
        std::memcpy(couleur.data() + 80, &maxi, sizeof maxi);
        ASSERT_TRUE(p.ecrire(message("COUL", 0, couleur) + message("COUL", 0, "court") + message("ABCD", 0, "xy") +
                             message("IMG ", 0, std::string(octets - 1, '\0')) + message("FIXE", 0, "x") + message("SAUT", 1) +
                             message("REPT", 2) + message("PART", 0)));
        Client client(pret->value("port", 0));
        ASSERT_TRUE(client.connecte());
        for (int n = 0; n < 5; ++n) ASSERT_TRUE(client.envoyer(std::string(entree, static_cast<char>(n))));
        ASSERT_TRUE(p.attendre("repetition"));
        ASSERT_TRUE(attendreRendues(p, 5));
        ASSERT_TRUE(p.ecrire(message("FIXE", 0, std::string(entree, '\x10')) + message("VIDE", 0) + message("FIN ", 0)));
        ASSERT_EQ(p.terminer(), 0);
        noter(p.evenements());
    }
    {
        Dossier dossier;
        const auto environnement = dossier.installation({{"cartes", {{{"modes", {modeVitrine()}}, {"pannes", {{"son", true}}}}}}});
        noter(evenementsDe(lancer(VORMEL_BINAIRE, {"joue", "--mode", "vitr"}, environnement).sortie));
    }
    {
        // L'entrée par mémoire partagée : ses clés de `pret`, `libre`, ses refus.
        InstallationVitrine installation(false, false);
        Processus p({"joue", "--mode", "vitr", "--voies", "0", "--entree", "memoire"}, installation.environnement());
        ASSERT_TRUE(p.attendre("pret"));
        const auto quatre = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
        ASSERT_TRUE(p.ecrire(message("PART", 0) + message("CASE", 0, quatre(0)) + message("CASE", 1, quatre(9)) +
                             message("CASE", 1, "xy") + message("FIN ", 0)));
        ASSERT_EQ(p.terminer(), 0);
        noter(p.evenements());
    }
    {
        // Une carte qui refuse ce qu'elle peut refuser après `pret` : image fixe, départ, son
        // pris en partie, image TCP ; chaque refus a sa ligne.
        Dossier dossier;
        const nlohmann::json pannes = {{"fixe", true}, {"depart", {0}}, {"sonCourt", 1}, {"refuse", {0}}};
        const auto environnement = dossier.installation({{"cartes", {{{"modes", {modeVitrine()}}, {"pannes", pannes}}}}});
        Processus p({"joue", "--mode", "vitr", "--entree", "tcp", "--avance", "2"}, environnement);
        const auto pret = p.attendre("pret");
        ASSERT_TRUE(pret);
        const size_t octets = pret->value("octets", size_t{0});
        ASSERT_TRUE(p.ecrire(message("PART", 0) + message("SON ", 0, std::string(2 * 2 * 4, '\0'))));
        Client client(pret->value("port", 0));
        ASSERT_TRUE(client.connecte());
        ASSERT_TRUE(client.envoyer(std::string(2 * octets, '\x20')));
        ASSERT_TRUE(attendreEtat(p, [](const nlohmann::json& e) { return e.value("lu", 0) == 2; }));
        ASSERT_TRUE(p.ecrire(message("IMG ", 5, std::string(octets, '\x30'))));
        ASSERT_TRUE(p.attendre("lecture"));
        ASSERT_TRUE(p.ecrire(message("FIXE", 0, std::string(octets, '\x40')) + message("FIN ", 0)));
        ASSERT_EQ(p.terminer(), 0);
        noter(p.evenements());
    }
    for (const char* attendu : {"pret", "note", "lecture", "etat", "saut", "repetition", "fixe", "vide", "couleur", "erreur", "libre", "fin"})
        EXPECT_TRUE(evenements.count(attendu)) << "la séance n'a pas produit " << attendu;

    const std::string texte = guide();
    for (const auto& ev : evenements) EXPECT_NE(texte.find("`" + ev + "`"), std::string::npos) << "événement non décrit : " << ev;
    for (const auto& cle : cles) EXPECT_NE(texte.find("`" + cle + "`"), std::string::npos) << "clé non décrite : " << cle;
    // Chaque texte écrit : une rangée dont la partie fixe le reconnaît.
    const guide::Tableau tableau = guide::tableauDesTextes(texte);
    ASSERT_GE(tableau.rangees.size(), 40u) << "tableau des textes introuvable";
    for (const auto& quoi : textes) EXPECT_GE(guide::rangeeDuTexte(tableau, quoi), 0) << "texte écrit sans rangée : " << quoi;
    // Chaque texte des sources, y compris ceux qu'aucune séance ne provoque : ses morceaux
    // dans une rangée. Les sources en ont plus de quarante : un texte perdu par la lecture
    // des sources se verrait aussi.
    const auto sources = guide::textesDesSources(racineDepot() / "src");
    EXPECT_GE(sources.size(), 40u);
    for (const auto& s : sources) {
        std::string dit;
        for (const auto& m : s.morceaux) dit += "« " + m + " » ";
        EXPECT_GE(guide::rangeeDesMorceaux(tableau, s.morceaux), 0) << "texte des sources sans rangée (" << s.fichier << ") : " << dit;
    }
    // Et chaque rangée est un texte des sources : une rangée d'un texte disparu se voit.
    for (size_t i = 0; i < tableau.rangees.size(); ++i) {
        const guide::Tableau seule{tableau.entete, {tableau.rangees[i]}, tableau.ligne};
        bool ecrit = false;
        for (const auto& s : sources) ecrit = ecrit || guide::rangeeDesMorceaux(seule, s.morceaux) == 0;
        const bool queueDesLimitees = tableau.rangees[i][0].find("tues depuis") != std::string::npos;
        EXPECT_TRUE(ecrit || queueDesLimitees) << "rangée sans texte dans les sources : " << tableau.rangees[i][0];
    }
}

}  // namespace
