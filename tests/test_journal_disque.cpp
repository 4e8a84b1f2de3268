// Le journal de diffusion face à un disque qui ne va pas : un système de fichiers qui cesse de
// répondre ne retient ni la mise en place, ni la lecture, ni la fin (ce qui n'est pas écrit
// est compté et dit) ; deux lectures qui ajoutent au même journal sur un disque qui se remplit
// n'y laissent que des lignes entières, et comptent exactement ce qu'elles perdent.
//
// Chaque cas monte son système de fichiers dans un espace de montage privé (root seulement ;
// sinon il est sauté en le disant).
#include "soutien/joue.hpp"
#include "soutien/montage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

// Sous AddressSanitizer, la fin du programme (le contrôle des fuites arrête tous les fils) attend
// le fil pris dans le système de fichiers figé : ce n'est plus le programme qu'on mesure. Les deux
// cas du disque figé se jouent dans les autres constructions.
#include "soutien/sanitiseurs.hpp"

namespace {

using namespace soutien;
namespace fs = std::filesystem;

constexpr size_t octets = 512;  // une image 2vuy des modes rapides

// Les lignes entières d'un texte, analysées ; une ligne qui n'est pas du JSON fait échouer.
std::vector<nlohmann::json> lignesDe(const std::string& texte) {
    std::vector<nlohmann::json> r;
    std::stringstream flux(texte);
    for (std::string l; std::getline(flux, l);) {
        const auto j = nlohmann::json::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "ligne coupée ou collée : " << l;
        if (!j.is_discarded()) r.push_back(j);
    }
    return r;
}

// Le nombre que dit la note « journal de diffusion : N lignes perdues », 0 sans note.
unsigned long long perduesDites(Processus& p) {
    unsigned long long n = 0;
    for (const auto& note : p.evenements("note"))
        EXPECT_EQ(std::sscanf(note.value("quoi", "").c_str(), "journal de diffusion : %llu lignes perdues", &n), 1) << note.dump();
    return n;
}

std::string images(int64_t premiere, int nombre) {
    std::string flux;
    for (int64_t n = premiere; n < premiere + nombre; ++n) flux += message("IMG ", n, imageUnie(octets, static_cast<unsigned char>(n)));
    return flux;
}

// Le disque ne répond plus dès l'ouverture : le statut 10 vient en quelques secondes, sans `pret`.
TEST(JournalDisque, OuvertureSurUnDisqueFigeStatut10EnQuelquesSecondes) {
#ifdef VORMEL_SOUS_ASAN
    GTEST_SKIP() << "sous AddressSanitizer, la fin du processus attend le fil pris dans le disque figé";
#endif
    Installation installation;
    const fs::path monture = installation.chemin("fuse");
    fs::create_directory(monture);
    const std::string chemin = (monture / "diffusion.jsonl").string();
    std::string saute;
    const std::string refus = espacePrive([&] {
        std::optional<Processus> programme;
        SystemeMuet systeme(monture, "diffusion.jsonl");
        if (!systeme.echec().empty()) {
            saute = systeme.echec();
            return;
        }
        systeme.taire();
        Processus& p = programme.emplace(std::vector<std::string>{"joue", "--mode", "lent", "--journal-diffusion", chemin},
                                         installation.environnement());
        const auto erreur = p.attendre("erreur", 20s);
        ASSERT_TRUE(erreur) << "la mise en place attend le disque";
        EXPECT_EQ(erreur->value("quoi", ""),
                  "journal de diffusion impossible à ouvrir : le système de fichiers ne répond pas (" + chemin + ")");
        // Le fil pris dans l'ouverture ne revient qu'avec le système ; sous AddressSanitizer, le
        // contrôle des fuites qui suit la sortie attend qu'il revienne pour l'arrêter.
        systeme.reprendre();
        EXPECT_EQ(p.terminer(20s), 10);
        EXPECT_TRUE(p.evenements("pret").empty());
        EXPECT_TRUE(installation.journal("sortie").empty()) << "la carte a été prise";
    });
    if (!refus.empty()) GTEST_SKIP() << refus;
    if (!saute.empty()) GTEST_SKIP() << saute;
}

// Le disque se fige en pleine lecture : les images passent toujours, et après FIN la fin vient
// en quelques secondes (le fil du fichier, pris dans une écriture qui ne revient pas, est
// abandonné), avec le compte exact de ce qui n'a pas été écrit.
TEST(JournalDisque, DisqueFigeEnLectureNeRetientNiLaLectureNiLaFinEtDitCeQuiEstPerdu) {
#ifdef VORMEL_SOUS_ASAN
    GTEST_SKIP() << "sous AddressSanitizer, la fin du processus attend le fil pris dans le disque figé";
#endif
    Installation installation;
    const fs::path monture = installation.chemin("fuse");
    fs::create_directory(monture);
    const std::string chemin = (monture / "diffusion.jsonl").string();
    constexpr int avant = 20, apres = 30;
    std::string saute;
    const std::string refus = espacePrive([&] {
        // Le programme est détruit après le système : s'il reste pris dans une écriture (ce
        // que l'essai doit montrer), le système qui disparaît le libère, et l'essai échoue au
        // lieu de se figer.
        std::optional<Processus> programme;
        SystemeMuet systeme(monture, "diffusion.jsonl");
        if (!systeme.echec().empty()) {
            saute = systeme.echec();
            return;
        }
        Processus& p = programme.emplace(
            std::vector<std::string>{"joue", "--mode", "lent", "--pixel", "2vuy", "--voies", "0", "--avance", "2",
                                     "--journal-diffusion", chemin},
            installation.environnement());
        ASSERT_TRUE(p.attendre("pret"));
        ASSERT_TRUE(p.ecrire(message("PART", 0) + images(0, avant)));
        ASSERT_TRUE(attendreRendues(p, avant));
        // La session, le départ et les images rendues sont dans le fichier avant qu'il se fige.
        const auto limite = std::chrono::steady_clock::now() + 20s;
        while (lignesDe(systeme.contenu()).size() < 2 + avant && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(lignesDe(systeme.contenu()).size(), 2u + avant);
        systeme.taire();

        ASSERT_TRUE(p.ecrire(images(avant, apres)));
        EXPECT_TRUE(attendreRendues(p, avant + apres)) << "la lecture attend le disque";
        const auto fin = std::chrono::steady_clock::now();
        ASSERT_TRUE(p.ecrire(message("FIN ", 0)));
        ASSERT_TRUE(p.attendre("fin", 20s)) << "la fin attend le disque";
        EXPECT_LT(std::chrono::steady_clock::now() - fin, 15s);
        // Tout ce qui n'est pas dans le fichier à la fin est compté : les images d'après,
        // l'arrêt, la fin. (L'écriture abandonnée peut encore passer si le système reprend
        // avant que le processus ne disparaisse : on regarde avant.)
        const std::string contenu = systeme.contenu();
        // Le processus ne disparaît qu'une fois son fichier fermé, ce que le noyau ne fait
        // qu'avec la réponse du système de fichiers.
        systeme.reprendre();
        EXPECT_EQ(p.terminer(20s), 0);
        EXPECT_EQ(p.evenements().back().value("ev", ""), "fin");
        const auto ecrites = lignesDe(contenu);
        EXPECT_EQ(ecrites.size(), 2u + avant) << contenu;
        EXPECT_EQ(ecrites.size() + perduesDites(p), static_cast<size_t>(2 + avant + apres + 2));
    });
    if (!refus.empty()) GTEST_SKIP() << refus;
    if (!saute.empty()) GTEST_SKIP() << saute;
}

// Deux lectures (deux cartes) ajoutent au même journal sur un tmpfs de 32 Kio, trop petit pour
// leurs quelque 400 lignes : le fichier ne garde que des lignes entières (ni bout collé, ni
// octet nul, ni ligne de l'une coupée par l'autre), et chacune compte exactement ce qu'elle perd.
TEST(JournalDisque, DeuxLecturesSurUnDisquePleinNeLaissentQueDesLignesEntieres) {
    Installation a, b;
    const fs::path disque = a.chemin("disque");
    fs::create_directory(disque);
    const std::string chemin = (disque / "diffusion.jsonl").string();
    constexpr size_t capacite = 32 * 1024;
    constexpr int nombre = 200;
    std::string saute;
    const std::string refus = espacePrive([&] {
        if (saute = monterTmpfs(disque, capacite); !saute.empty()) return;
        auto lancer = [&](const Installation& i, const char* avance) {
            return std::make_unique<Processus>(std::vector<std::string>{"joue", "--mode", "rapi", "--pixel", "2vuy", "--voies", "0",
                                                                        "--avance", avance, "--journal-diffusion", chemin},
                                               i.environnement());
        };
        auto pa = lancer(a, "2"), pb = lancer(b, "3");
        ASSERT_TRUE(pa->attendre("pret"));
        ASSERT_TRUE(pb->attendre("pret"));
        // Les deux en même temps : leurs lignes s'entremêlent pendant que le disque se remplit.
        std::thread ecrivainB([&] { EXPECT_TRUE(pb->ecrire(message("PART", 1000) + images(1000, nombre))); });
        EXPECT_TRUE(pa->ecrire(message("PART", 0) + images(0, nombre)));
        ecrivainB.join();
        EXPECT_TRUE(attendreRendues(*pa, nombre));
        EXPECT_TRUE(attendreRendues(*pb, nombre));
        ASSERT_TRUE(pa->ecrire(message("FIN ", 0)));
        ASSERT_TRUE(pb->ecrire(message("FIN ", 0)));
        ASSERT_EQ(pa->terminer(), 0);
        ASSERT_EQ(pb->terminer(), 0);

        const std::string brut = lireFichier(chemin);
        EXPECT_LE(brut.size(), capacite);
        ASSERT_FALSE(brut.empty());
        EXPECT_EQ(brut.back(), '\n') << "le fichier finit sur un bout de ligne";
        EXPECT_EQ(brut.find('\0'), std::string::npos) << "octets nuls : une troncature a été comblée";
        const auto lignes = lignesDe(brut);
        size_t gardees = 0, imagesA = 0, imagesB = 0, sessions = 0;
        for (const auto& l : lignes) {
            const std::string ev = l.value("ev", "");
            if (ev == "lignesPerdues") continue;
            ++gardees;
            if (ev == "session") ++sessions;
            if (ev == "image") ++(l.value("n", 0) >= 1000 ? imagesB : imagesA);
        }
        const unsigned long long perduesA = perduesDites(*pa), perduesB = perduesDites(*pb);
        EXPECT_GT(perduesA + perduesB, 0u) << "le disque ne s'est pas rempli : l'essai ne montre rien";
        EXPECT_GE(sessions, 1u);
        EXPECT_LE(imagesA, static_cast<size_t>(nombre));
        EXPECT_LE(imagesB, static_cast<size_t>(nombre));
        // Par lecture : session, départ, les images, arrêt, fin.
        EXPECT_EQ(gardees + perduesA + perduesB, 2u * (nombre + 4));
    });
    if (!refus.empty()) GTEST_SKIP() << refus;
    if (!saute.empty()) GTEST_SKIP() << saute;
}

}  // namespace
