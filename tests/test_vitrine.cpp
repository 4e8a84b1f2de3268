// La vitrine (vormel-vitrine) de bout en bout : elle lance le vrai vormel-sdi sur la carte
// virtuelle, et tout ce qui est vérifié ici se lit dans ce que la carte a fait — son journal
// (avec empreintes) et son enregistrement — jamais dans le bilan que la vitrine écrit.
//
// « Aucune image en retard ni perdue » n'est affirmé que là où c'est solide même sur une
// machine chargée sous sanitiseurs : petites images (320 × 180), 25 images par seconde, file
// de départ maximale (16 images, 640 ms d'avance) et un délai de départ d'une seconde.
// Ailleurs on compte seulement les images passées à l'antenne.
#include "soutien/tcp.hpp"
#include "soutien/vitrine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace soutien;
using namespace soutien::vitrine;
namespace fs = std::filesystem;

constexpr size_t octets2vuy = largeurEssai * 2 * hauteurEssai;

std::string texte(const fs::path& p) { return p.string(); }

// Les images du journal qui sont passées à l'antenne (montrées, même en retard).
size_t alAntenne(const std::vector<nlohmann::json>& images) {
    size_t n = 0;
    for (const auto& i : images) n += i.value("resultat", "") == "completee" || i.value("resultat", "") == "retard";
    return n;
}

// --version se suffit à lui-même, où qu'il soit : la version, statut 0, rien de lancé (ni la
// carte ni vormel-sdi : pas de journal).
TEST(Vitrine, VersionSansValeurDitLaVersionEtNeJoueRien) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"},
                                                      std::vector<std::string>{"--mode", "vitr", "--version"}}) {
        InstallationVitrine installation;
        const Resultat r = lancer(binaireVitrine(), arguments, installation.environnement());
        EXPECT_EQ(r.statut, 0) << r.erreurs;
        EXPECT_EQ(r.sortie, std::string("vormel-vitrine ") + VORMEL_VERSION + "\n");
        EXPECT_TRUE(installation.journal().empty());
    }
}

TEST(Vitrine, MireChaqueImageALHeureEtSonAligneSurLesImages) {
    InstallationVitrine installation;
    Dossier travail;
    const fs::path png = travail.chemin("mire.png");
    const Resultat r = lancer(binaireVitrine(),
                              {"--mode", "vitr", "--pixel", "2vuy", "--secondes", "3", "--avance", "16", "--delai", "1000", "--png", texte(png)},
                              installation.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;

    constexpr int images = 75;  // 3 s à 25 images par seconde
    const auto journal = installation.journal("image");
    ASSERT_EQ(journal.size(), static_cast<size_t>(images));
    // Chaque image est comptée, dans l'ordre. Sur une machine très chargée, la carte (sur une
    // vraie horloge) peut en montrer une en retard ou en jeter une : comptées, pas fatales, tant
    // qu'elles restent rares ; une vitrine qui prend du retard en ferait bien plus.
    int horsDHeure = 0, jetees = 0;
    for (int n = 0; n < images; ++n) {
        const std::string resultat = journal[n].value("resultat", "");
        EXPECT_TRUE(resultat == "completee" || resultat == "retard" || resultat == "perdue") << "image " << n << " : " << resultat;
        horsDHeure += resultat != "completee";
        jetees += resultat == "perdue";
        EXPECT_EQ(journal[n].value("temps", -1LL), n * 1000LL) << "à l'antenne dans le désordre";
    }
    EXPECT_LE(horsDHeure, 3) << "images en retard ou jetées sur " << images;

    // Le son : un bloc par image, au même instant qu'elle, 1920 trames à 25 images/s. Le
    // 1 kHz fait exactement 40 périodes par bloc : tous les blocs sont identiques, et pas muets.
    const auto blocs = installation.journal("echantillons");
    ASSERT_EQ(blocs.size(), static_cast<size_t>(images));
    for (int n = 0; n < images; ++n) {
        EXPECT_EQ(blocs[n].value("temps", -1LL), n * 1000LL);
        EXPECT_EQ(blocs[n].value("nombre", 0), 1920);
        EXPECT_EQ(blocs[n].value("pris", 0), 1920);
        EXPECT_EQ(blocs[n].value("crc", ""), blocs[0].value("crc", "")) << "bloc " << n << " : ton discontinu";
    }
    EXPECT_NE(blocs[0].value("crc", ""), crcHex(std::string(1920 * 2 * 4, '\0'))) << "son muet";

    // La mire bouge à chaque image : deux images successives à l'antenne ne sont jamais égales,
    // sinon une image répétée ou perdue ne se verrait pas.
    // L'enregistrement ne tient que les images montrées.
    const std::string antenne = installation.antenne();
    const int montrees = images - jetees;
    ASSERT_EQ(antenne.size(), montrees * octets2vuy);
    for (int n = 1; n < montrees; ++n)
        EXPECT_NE(antenne.compare(n * octets2vuy, octets2vuy, antenne, (n - 1) * octets2vuy, octets2vuy), 0) << "image " << n;

    EXPECT_FALSE(pngEnRvb(png, largeurEssai, hauteurEssai, travail.chemin("")).empty()) << "PNG illisible";
}

// --entree memoire : la mire passe par les cases de mémoire partagée (R12L, empaquetée par le
// programme) ; chaque image à l'heure et dans l'ordre, et la mire bouge d'une image à l'autre.
TEST(Vitrine, MireParLaMemoirePartagee) {
    InstallationVitrine installation;
    const Resultat r = lancer(binaireVitrine(),
                              {"--mode", "vitr", "--pixel", "R12L", "--entree", "memoire", "--secondes", "2", "--voies", "0",
                               "--avance", "16", "--delai", "1000", "--png", texte(installation.chemin("m.png"))},
                              installation.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;
    EXPECT_NE(r.sortie.find("mémoire partagée"), std::string::npos) << r.sortie;
    constexpr int images = 50;
    const auto journal = installation.journal("image");
    ASSERT_EQ(journal.size(), static_cast<size_t>(images));
    for (int n = 0; n < images; ++n) {
        EXPECT_EQ(journal[n].value("resultat", ""), "completee") << "image " << n;
        EXPECT_EQ(journal[n].value("temps", -1LL), n * 1000LL);
    }
    const std::string antenne = installation.antenne();
    const size_t octets = antenne.size() / images;
    ASSERT_EQ(antenne.size(), images * octets);
    for (int n = 1; n < images; ++n)
        EXPECT_NE(antenne.compare(n * octets, octets, antenne, (n - 1) * octets, octets), 0) << "image " << n;
}

// Le travail principal du README : sans VORMEL_CARTES, la vitrine décrit elle-même
// l'installation (journal, enregistrement), en 1080p25. Elle n'enregistre que l'image du
// milieu de la lecture et ses deux voisines (trois images au disque, non toute la lecture) ;
// le PNG est celle du milieu, relue comme ffmpeg la relit. Une machine chargée peut faire
// perdre l'image du milieu à la carte virtuelle : la vitrine montre alors la première des
// voisines passée à l'antenne, et le dit ; le PNG doit être celle-là.
TEST(Vitrine, SansInstallationDonneeLePngEstUneImageALAntenneDuMode) {
    Dossier travail;
    const fs::path png = travail.chemin("vitrine.png");
    const Resultat r = lancer(binaireVitrine(), {"--pixel", "v210", "--secondes", "1", "--garder", "--png", texte(png)},
                              {{"VORMEL_CARTES", ""}});
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;
    const auto debut = r.sortie.find("dossier gardé : ");
    ASSERT_NE(debut, std::string::npos) << r.sortie;
    const fs::path garde = r.sortie.substr(debut + 17, r.sortie.find('\n', debut) - debut - 17);
    struct Effacer {
        fs::path p;
        ~Effacer() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } effacer{garde};

    const auto images = lireJournal(garde / "journal.jsonl");
    size_t vues = 0;
    std::vector<int64_t> enregistrees;  // les rangs 11 à 13 passés à l'antenne, dans son ordre
    for (const auto& j : images)
        if (j.value("ev", "") == "image") {
            ++vues;
            EXPECT_NE(j.value("resultat", ""), "videe") << "image jetée avant d'être montrée";
            const int64_t ordre = j.value("ordre", int64_t{-1});
            if (ordre >= 11 && ordre <= 13 && j.contains("antenne") && !j["antenne"].is_null())
                enregistrees.push_back(ordre);
        }
    EXPECT_EQ(vues, 25u);
    ASSERT_FALSE(enregistrees.empty()) << "ni l'image du milieu ni ses voisines à l'antenne";
    const auto douze = std::find(enregistrees.begin(), enregistrees.end(), int64_t{12});
    const size_t rang = douze != enregistrees.end() ? static_cast<size_t>(douze - enregistrees.begin()) : 0;

    constexpr size_t octets = 5120 * 1080;
    const std::string antenne = lireFichier(garde / "enregistrement.brut");
    ASSERT_GT(antenne.size(), 0u);
    ASSERT_EQ(antenne.size() % octets, 0u);
    EXPECT_LE(antenne.size(), 3 * octets) << "la vitrine a enregistré plus que l'image montrée et ses voisines";
    ASSERT_EQ(antenne.size() / octets, enregistrees.size());
    EXPECT_NE(r.sortie.find("image " + std::to_string(enregistrees[rang]) + " à l'antenne"), std::string::npos) << r.sortie;
    {
        std::ofstream(travail.chemin("milieu.v210"), std::ios::binary) << antenne.substr(rang * octets, octets);
    }
    ASSERT_TRUE(ffmpeg({"-f", "v210", "-s", "1920x1080", "-i", texte(travail.chemin("milieu.v210")), "-vf",
                        "scale=in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt", "rgb24",
                        texte(travail.chemin("milieu.rvb"))}));
    const std::string attendu = lireFichier(travail.chemin("milieu.rvb"));
    const std::string vu = pngEnRvb(png, 1920, 1080, travail.chemin(""));
    ASSERT_FALSE(vu.empty()) << "pas un PNG de 1920 × 1080";
    const Ecart e = ecart(vu, attendu);
    EXPECT_LE(e.maxi, 4);
    EXPECT_LT(e.moyen, 1.0);
}

// Un vrai fichier, fait par ffmpeg (testsrc2 et sine), sans perte (ffv1 4:2:2) pour que
// « ce que ffmpeg en décode » soit sans ambiguïté.
struct CasFichier {
    const char* pixel;
    bool tcp;
    std::vector<std::string> reference;  // options de sortie de ffmpeg pour la disposition envoyée
    const char* chaineRvb;               // filtres de ffmpeg vers le RVB 8 bits, par le même chemin
};
void PrintTo(const CasFichier& c, std::ostream* os) { *os << c.pixel << (c.tcp ? "_tcp" : "_entree"); }

class VitrineFichier : public ::testing::TestWithParam<CasFichier> {};

TEST_P(VitrineFichier, ChaqueImageEtChaqueBlocArriventCommeFfmpegLesDecode) {
    const CasFichier c = GetParam();
    if (chercher("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg absent";
    Dossier travail;
    const std::string fichier = texte(travail.chemin("source.mkv"));
    std::string erreurs;
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                        "-t", "1", "-c:v", "ffv1", "-pix_fmt", "yuv422p", "-c:a", "pcm_s16le", fichier},
                       &erreurs))
        << erreurs;

    InstallationVitrine installation;
    std::vector<std::string> arguments{"--fichier", fichier, "--mode", "vitr", "--pixel", c.pixel, "--png", texte(travail.chemin("f.png"))};
    if (c.tcp) arguments.insert(arguments.end(), {"--entree", "tcp"});
    const Resultat r = lancer(binaireVitrine(), arguments, installation.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;

    constexpr int images = 25;
    EXPECT_EQ(alAntenne(installation.journal("image")), static_cast<size_t>(images));

    // L'image : ce qui est passé à l'antenne, octet pour octet, est ce que ffmpeg décode du
    // fichier (empaqueté en 12 bits, indépendamment du programme, pour R12L).
    std::vector<std::string> ref{"-i", fichier};
    ref.insert(ref.end(), c.reference.begin(), c.reference.end());
    ref.insert(ref.end(), {"-f", "rawvideo", texte(travail.chemin("ref.brut"))});
    ASSERT_TRUE(ffmpeg(ref, &erreurs)) << erreurs;
    std::string attendu = lireFichier(travail.chemin("ref.brut"));
    if (std::string(c.pixel) == "R12L") {
        const size_t entree = largeurEssai * hauteurEssai * 6;
        ASSERT_EQ(attendu.size(), images * entree);
        std::string emballe;
        for (int n = 0; n < images; ++n) emballe += emballerR12L(attendu.substr(n * entree, entree), largeurEssai, hauteurEssai);
        attendu = emballe;
    }
    const std::string antenne = installation.antenne();
    ASSERT_EQ(antenne.size(), attendu.size());
    const size_t octets = attendu.size() / images;
    for (int n = 0; n < images; ++n)
        EXPECT_EQ(antenne.compare(n * octets, octets, attendu, n * octets, octets), 0) << "image " << n;

    // Le son : chaque bloc est la tranche de 1920 trames que ffmpeg décode pour cette image.
    ASSERT_TRUE(ffmpeg({"-i", fichier, "-vn", "-ac", "2", "-ar", "48000", "-f", "s32le", texte(travail.chemin("son.brut"))}, &erreurs)) << erreurs;
    const std::string son = lireFichier(travail.chemin("son.brut"));
    const auto blocs = installation.journal("echantillons");
    ASSERT_EQ(blocs.size(), static_cast<size_t>(images));
    constexpr size_t bloc = 1920 * 2 * 4;
    ASSERT_GE(son.size(), images * bloc);
    for (int n = 0; n < images; ++n) {
        EXPECT_EQ(blocs[n].value("temps", -1LL), n * 1000LL);
        EXPECT_EQ(blocs[n].value("crc", ""), crcHex(son.substr(n * bloc, bloc))) << "bloc " << n;
    }

    // Le PNG : l'image du milieu, comme ffmpeg la convertit en RVB 8 bits.
    const std::string filtres = "select=eq(n\\," + std::to_string(images / 2) + ")" + c.chaineRvb;
    ASSERT_TRUE(ffmpeg({"-i", fichier, "-vf", filtres, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", texte(travail.chemin("milieu.rvb"))},
                       &erreurs))
        << erreurs;
    const std::string vu = pngEnRvb(travail.chemin("f.png"), largeurEssai, hauteurEssai, travail.chemin(""));
    ASSERT_FALSE(vu.empty());
    const Ecart e = ecart(vu, lireFichier(travail.chemin("milieu.rvb")));
    EXPECT_LE(e.maxi, 4);
    EXPECT_LT(e.moyen, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, VitrineFichier,
                         ::testing::Values(CasFichier{"2vuy", false, {"-pix_fmt", "uyvy422"}, ""}, CasFichier{"v210", false, {"-c:v", "v210"}, ""},
                                           CasFichier{"2vuy", true, {"-pix_fmt", "uyvy422"}, ""},
                                           CasFichier{"R12L", true, {"-pix_fmt", "rgb48le"}, ",format=rgb48le"}),
                         [](const auto& info) { return std::string(info.param.pixel) + (info.param.tcp ? "_tcp" : "_entree"); });

// Un fichier que ffmpeg ne sait pas lire : message clair, statut 3, et la carte n'est même
// pas prise (la première image est lue avant de lancer `joue`).
TEST(Vitrine, FichierIllisibleMessageClairStatutNonNulCarteIntacte) {
    if (chercher("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg absent";
    Dossier travail;
    travail.ecrireFichier("pas-une-video.mp4", "ceci n'est pas une vidéo\n");
    for (const fs::path& fichier : {travail.chemin("pas-une-video.mp4"), travail.chemin("absent.mkv")}) {
        InstallationVitrine installation;
        const Resultat r = lancer(binaireVitrine(), {"--fichier", texte(fichier), "--mode", "vitr"}, installation.environnement());
        EXPECT_EQ(r.statut, 3) << fichier;
        EXPECT_NE(r.erreurs.find("impossible de décoder « " + texte(fichier) + " »"), std::string::npos) << r.erreurs;
        EXPECT_TRUE(installation.journal("sortie").empty()) << "la sortie de la carte a été prise pour rien";
    }
}

// Ctrl-C : la vitrine finit dans les règles (VIDE puis FIN ), la carte est rendue, statut 130.
TEST(Vitrine, InterruptionFinitLaSeanceDansLesRegles) {
    InstallationVitrine installation;
    Dossier travail;
    Processus p({"--mode", "vitr", "--secondes", "60", "--png", texte(travail.chemin("i.png"))}, installation.environnement(),
                binaireVitrine());
    const auto limite = std::chrono::steady_clock::now() + 30s;
    bool lancee = false;
    while (!lancee && std::chrono::steady_clock::now() < limite) {
        for (const auto& l : p.lignes()) lancee |= l.find("lecture lancée") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(lancee) << p.sortieBrute() << p.erreurs();
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.terminer(30s), 130) << p.sortieBrute() << p.erreurs();
    EXPECT_EQ(installation.journal("finSortie").size(), 1u) << "la sortie de la carte n'a pas été rendue";
    const auto images = installation.journal("image");
    EXPECT_GT(alAntenne(images), 0u);
    EXPECT_LT(images.size(), 1500u) << "la lecture a continué jusqu'au bout";
}

// Avec une installation VORMEL_CARTES sans enregistrement, la lecture se fait et la vitrine dit
// pourquoi il n'y a pas d'image.
TEST(Vitrine, SansEnregistrementPasDePngEtLeDit) {
    Dossier dossier;
    const auto environnement = dossier.installation({{"cartes", {{{"modes", {modeVitrine()}}}}}});
    const fs::path png = dossier.chemin("x.png");
    const Resultat r = lancer(binaireVitrine(), {"--mode", "vitr", "--secondes", "0.5", "--png", texte(png)}, environnement);
    EXPECT_EQ(r.statut, 0) << r.sortie << r.erreurs;
    EXPECT_NE(r.sortie.find("pas d'image PNG"), std::string::npos) << r.sortie;
    EXPECT_FALSE(fs::exists(png));
}

// `cmake --install` dans un préfixe neuf : la vitrine installée trouve le vormel-sdi installé,
// qui trouve la carte virtuelle installée ; le guide est installé avec eux.
TEST(Vitrine, InstalleeDansUnPrefixeNeufElleJoue) {
    const std::string cmake = chercher("cmake");
    if (cmake.empty()) GTEST_SKIP() << "cmake absent";
    Dossier prefixe;
    const Resultat installe = lancer(cmake, {"--install", texte(dossierConstruction()), "--prefix", texte(prefixe.chemin("p"))});
    ASSERT_EQ(installe.statut, 0) << installe.sortie << installe.erreurs;
    for (const char* f : {"bin/vormel-sdi", "bin/vormel-vitrine", "bin/vormel-journal-en-image", "share/doc/vormel-sdi/protocole.md",
                          "share/doc/vormel-sdi/exemples/client.py"})
        EXPECT_TRUE(fs::exists(prefixe.chemin("p") / f)) << f;

    InstallationVitrine installation;
    // Le programme et ses trois révisions antérieures, installés côte à côte, y trouvent la carte.
    for (const char* programme : {"bin/vormel-sdi", "bin/vormel-sdi-r3", "bin/vormel-sdi-r2", "bin/vormel-sdi-r1"}) {
        const Resultat liste = lancer(texte(prefixe.chemin("p") / programme), {"liste"}, installation.environnement());
        EXPECT_EQ(liste.statut, 0) << programme << liste.erreurs;
        EXPECT_EQ(liste.sortie.rfind("{\"pilote\":true,", 0), 0u) << programme << " : " << liste.sortie;
    }
    const fs::path png = prefixe.chemin("i.png");
    const Resultat r = lancer(texte(prefixe.chemin("p") / "bin/vormel-vitrine"), {"--mode", "vitr", "--secondes", "1", "--png", texte(png)},
                              installation.environnement());
    ASSERT_EQ(r.statut, 0) << r.sortie << r.erreurs;
    EXPECT_EQ(alAntenne(installation.journal("image")), 25u);
    EXPECT_FALSE(pngEnRvb(png, largeurEssai, hauteurEssai, prefixe.chemin("")).empty());
    // L'outil de la chronologie installé, celui que la vitrine installée nomme, trace ce journal.
    const std::string outil = texte(prefixe.chemin("p") / "bin/vormel-journal-en-image");
    EXPECT_NE(r.sortie.find("chronologie : " + outil + " "), std::string::npos) << r.sortie;
    const Resultat trace = lancer(outil, {texte(installation.chemin("journal.jsonl")), texte(prefixe.chemin("c.svg"))});
    EXPECT_EQ(trace.statut, 0) << trace.erreurs;
    EXPECT_TRUE(fs::exists(prefixe.chemin("c.svg")));
}

}  // namespace
