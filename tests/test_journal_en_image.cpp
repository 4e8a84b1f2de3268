// outils/journal-en-image : la chronologie d'une lecture enregistrée (images à l'heure, en
// retard, perdues, vidées, son, image fixe) tracée en PNG et en SVG, du journal de la carte
// comme du journal de diffusion du programme. On vérifie que le fichier est une image valide
// de la taille prévue et que le résumé compte ce que dit le journal, non les pixels ; un
// fichier qui n'est pas un journal est une erreur, sans image.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

namespace {

using namespace soutien;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path outil = fs::path(VORMEL_DOSSIER_TESTS).parent_path() / "outils" / "journal-en-image";
const fs::path journal = fs::path(VORMEL_DOSSIER_TESTS) / "donnees" / "journal-lecture.jsonl";

uint32_t grand32(const std::string& s, size_t i) {
    return (uint32_t) (unsigned char) s[i] << 24 | (uint32_t) (unsigned char) s[i + 1] << 16 |
           (uint32_t) (unsigned char) s[i + 2] << 8 | (uint32_t) (unsigned char) s[i + 3];
}

// Vérifie un PNG morceau par morceau (longueurs, CRC, IHDR, IDAT qui se décompresse à la
// taille exacte des rangées) ; rend ce qui ne va pas, vide si tout va.
std::string fautePng(const std::string& png, uint32_t largeur, uint32_t hauteur) {
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "signature";
    std::string idat;
    uint32_t l = 0, h = 0, octetsPixel = 0;
    bool fin = false;
    for (size_t i = 8; !fin;) {
        if (i + 12 > png.size()) return "morceau tronqué";
        const uint32_t n = grand32(png, i);
        if (i + 12 + n > png.size()) return "morceau trop long";
        const std::string type = png.substr(i + 4, 4);
        const auto* octets = reinterpret_cast<const Bytef*>(png.data() + i + 4);
        if (crc32(0L, octets, n + 4) != grand32(png, i + 8 + n)) return "CRC de " + type;
        if (type == "IHDR") {
            l = grand32(png, i + 8);
            h = grand32(png, i + 12);
            const int profondeur = (unsigned char) png[i + 16], couleur = (unsigned char) png[i + 17];
            if (profondeur != 8 || (couleur != 2 && couleur != 6)) return "format de pixel inattendu";
            octetsPixel = couleur == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            idat += png.substr(i + 8, n);
        }
        fin = type == "IEND";
        i += 12 + n;
    }
    if (l != largeur || h != hauteur) return "taille " + std::to_string(l) + "×" + std::to_string(h);
    std::string brut((size_t) h * (1 + l * octetsPixel), '\0');
    uLongf taille = brut.size();
    if (uncompress(reinterpret_cast<Bytef*>(brut.data()), &taille, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK || taille != brut.size())
        return "IDAT";
    return {};
}

// Le résumé attendu, compté dans le journal lui-même.
struct Comptes {
    int images = 0, completees = 0, retard = 0, perdues = 0, videes = 0, blocs = 0, joues = 0, fixes = 0;
};
Comptes compter() {
    Comptes c;
    for (const auto& l : lireJournal(journal)) {
        const std::string ev = l["ev"];
        if (ev == "image") {
            ++c.images;
            const std::string r = l["resultat"];
            c.completees += r == "completee";
            c.retard += r == "retard";
            c.perdues += r == "perdue";
            c.videes += r == "videe";
        }
        if (ev == "sonAntenne") {
            ++c.blocs;
            c.joues += l["joues"].get<int>() > 0;
        }
        c.fixes += ev == "fixe";
    }
    return c;
}

TEST(JournalEnImage, PngEtSvgValidesEtResumeConformeAuJournal) {
    const Comptes c = compter();
    // Le journal enregistré a bien tous les cas que l'image doit montrer.
    ASSERT_GT(c.completees, 0);
    ASSERT_GT(c.retard, 0);
    ASSERT_GT(c.perdues, 0);
    ASSERT_GT(c.videes, 0);
    ASSERT_GT(c.fixes, 0);
    ASSERT_GT(c.blocs, c.joues);
    const std::string resume = std::to_string(c.images) + " images : " + std::to_string(c.completees) +
                               " à l'heure, " + std::to_string(c.retard) + " en retard, " + std::to_string(c.perdues) +
                               " perdues, " + std::to_string(c.videes) + " vidées ; " + std::to_string(c.blocs) +
                               " blocs de son (" + std::to_string(c.joues) + " joués) ; " + std::to_string(c.fixes) +
                               " fixes ; 1 départs, 1 arrêts\n";
    Dossier d;
    for (const char* nom : {"chronologie.png", "chronologie.svg"}) {
        SCOPED_TRACE(nom);
        const fs::path sortie = d.chemin(nom);
        Processus p({journal.string(), sortie.string()}, {}, outil.string());
        ASSERT_EQ(p.terminer(60s), 0) << p.erreurs();
        EXPECT_EQ(p.sortieBrute(), resume);
        const std::string image = lireFichier(sortie);
        if (fs::path(nom).extension() == ".png") {
            EXPECT_EQ(fautePng(image, 1200, 450), "");
        } else {
            // La balise <svg …> porte la taille attendue (lu sans std::regex : faux avertissement de
            // g++ 12 sous ASan).
            const size_t balise = image.find("<svg");
            ASSERT_NE(balise, std::string::npos) << image.substr(0, 600);
            const std::string entete = image.substr(balise, image.find('>', balise) - balise);
            EXPECT_NE(entete.find(R"( width="864pt" height="324pt")"), std::string::npos) << image.substr(0, 600);
            EXPECT_NE(image.find("</svg>"), std::string::npos);
        }
    }
}

// Le journal de diffusion d'une vraie lecture, assez longue (300 images) pour que l'outil trace
// sous la chronologie la marge de chaque image (1200 × 700), avec deux étiquettes en bandes. Le
// résumé compte ce que dit le journal, session par session : seule la dernière est tracée.
TEST(JournalEnImage, LitLeJournalDeDiffusionEtTraceLaMargeDUneLongueLecture) {
    Installation installation;
    const fs::path diffusion = installation.chemin("diffusion.jsonl");
    constexpr int images = 300;
    for (int session = 0; session < 2; ++session) {
        Processus p({"joue", "--mode", "rapi", "--pixel", "2vuy", "--voies", "0", "--avance", "8", "--journal-diffusion",
                     diffusion.string()},
                    installation.environnement());
        ASSERT_TRUE(p.attendre("pret"));
        std::string flux = message("ETIQ", 0, "Film A") + message("ETIQ", 150, "Pub « B »") + message("PART", 0, entier64(200000));
        for (int n = 0; n < (session ? images : 10); ++n) flux += message("IMG ", n, imageUnie(512, static_cast<unsigned char>(n)));
        ASSERT_TRUE(p.ecrire(flux));
        ASSERT_TRUE(attendreRendues(p, session ? images : 10));
        ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
        ASSERT_EQ(p.terminer(), 0) << p.erreurs();
    }
    // La dernière session : après la dernière ligne `session`.
    const auto lignes = lireJournal(diffusion);
    size_t debut = 0;
    for (size_t i = 0; i < lignes.size(); ++i)
        if (lignes[i]["ev"] == "session") debut = i;
    std::map<std::string, int> compte;
    int vues = 0;
    for (size_t i = debut; i < lignes.size(); ++i)
        if (lignes[i]["ev"] == "image") ++vues, ++compte[lignes[i]["resultat"].get<std::string>()];
    ASSERT_EQ(vues, images);
    const std::string resume = std::to_string(images) + " images : " + std::to_string(compte["completee"]) + " à l'heure, " +
                               std::to_string(compte["retard"]) + " en retard, " + std::to_string(compte["perdue"]) +
                               " perdues, " + std::to_string(compte["videe"]) + " vidées ; 0 blocs de son (0 pris) ; 0 fixes ; "
                               "1 départs, 1 arrêts ; 2 étiquettes\n";
    const fs::path sortie = installation.chemin("chronologie.png");
    Processus outilLance({diffusion.string(), sortie.string()}, {}, outil.string());
    ASSERT_EQ(outilLance.terminer(60s), 0) << outilLance.erreurs();
    EXPECT_EQ(outilLance.sortieBrute(), resume);
    EXPECT_EQ(fautePng(lireFichier(sortie), 1200, 700), "");
}

TEST(JournalEnImage, ErreursClaires) {
    Dossier d;
    d.ecrireFichier("texte.jsonl", "ceci n'est pas un journal\n{\"pas\": \"de ev\"}\n");
    d.ecrireFichier("vide.jsonl", "");
    d.ecrireFichier("etranger.jsonl", "{\"ev\":\"image\",\"instant\":1}\n");
    struct Cas {
        std::vector<std::string> arguments;
        int statut;
        std::string message;
    };
    const std::vector<Cas> table = {
        {{d.chemin("absent.jsonl").string(), d.chemin("c.png").string()}, 1, "absent.jsonl"},
        {{journal.string(), d.chemin("c.gif").string()}, 2, ".png ou .svg"},
        {{journal.string(), d.chemin("c.png").string(), "--carte", "7"}, 1, "rien pour la carte 7"},
        {{d.chemin("texte.jsonl").string(), d.chemin("c.png").string()}, 1, "aucune ligne de journal"},
        {{d.chemin("vide.jsonl").string(), d.chemin("c.png").string()}, 1, "aucune ligne de journal"},
        {{d.chemin("etranger.jsonl").string(), d.chemin("c.png").string()}, 1, "ni journal de diffusion"},
        {{d.chemin("").string(), d.chemin("c.png").string()}, 1, "journal-en-image : " + d.chemin("").string() + " : "},
    };
    for (const Cas& c : table) {
        SCOPED_TRACE(c.message);
        Processus p(c.arguments, {}, outil.string());
        EXPECT_EQ(p.terminer(60s), c.statut);
        EXPECT_NE(p.erreurs().find(c.message), std::string::npos) << p.erreurs();
        EXPECT_FALSE(fs::exists(d.chemin("c.png")));
    }
}

}  // namespace
