// Les cibles étranges du journal de diffusion (--journal-diffusion) : seul un fichier
// ordinaire, nommé sans lien symbolique final, est pris. Tout le reste (chemin vide, tube
// nommé avec ou sans lecteur, lien, dossier, périphérique, prise, dossier absent, fichier sous
// bail) arrête la mise en place en quelques secondes au plus, avec le statut 10 et sa raison,
// sans rien prendre de la carte ni toucher à ce que la cible désigne.
#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace soutien;
namespace fs = std::filesystem;

// Un descripteur tenu par l'essai le temps du cas (le lecteur d'un tube, le tenant d'un bail,
// une prise), fermé à la fin.
struct Tenu {
    int fd = -1;
    ~Tenu() {
        if (fd >= 0) ::close(fd);
    }
};

struct Cas {
    const char* nom;
    const char* raison;
    // Prépare la cible dans `dossier` ; rend le chemin à donner à --journal-diffusion, ou rien
    // si ce système ne permet pas de la faire (le cas est alors sauté, en le disant).
    std::function<std::optional<std::string>(const fs::path& dossier, Tenu& tenu)> preparer;
    // Ce qui doit être resté tel quel après (vide : rien).
    std::function<void(const fs::path& dossier)> verifier;
};

const Cas cas[] = {
    {"chemin vide", "chemin vide", [](const fs::path&, Tenu&) { return std::optional<std::string>(""); }, {}},
    {"tube nommé sans lecteur", "tube nommé, pas un fichier ordinaire",
     [](const fs::path& d, Tenu&) -> std::optional<std::string> {
         const std::string c = (d / "tube").string();
         EXPECT_EQ(::mkfifo(c.c_str(), 0644), 0);
         return c;
     },
     {}},
    {"tube nommé dont le lecteur ne lit pas", "tube nommé, pas un fichier ordinaire",
     [](const fs::path& d, Tenu& t) -> std::optional<std::string> {
         const std::string c = (d / "tube").string();
         EXPECT_EQ(::mkfifo(c.c_str(), 0644), 0);
         t.fd = ::open(c.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         EXPECT_GE(t.fd, 0);
         return c;
     },
     {}},
    {"lien vers un fichier ordinaire", "lien symbolique refusé",
     [](const fs::path& d, Tenu&) -> std::optional<std::string> {
         std::ofstream(d / "cible") << "à ne pas toucher\n";
         fs::create_symlink(d / "cible", d / "lien");
         return (d / "lien").string();
     },
     [](const fs::path& d) { EXPECT_EQ(lireFichier(d / "cible"), "à ne pas toucher\n"); }},
    {"lien pendant", "lien symbolique refusé",
     [](const fs::path& d, Tenu&) -> std::optional<std::string> {
         fs::create_symlink(d / "cible", d / "lien");
         return (d / "lien").string();
     },
     [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "cible")) << "le lien a été suivi"; }},
    {"dossier", "dossier, pas un fichier ordinaire",
     [](const fs::path& d, Tenu&) -> std::optional<std::string> {
         fs::create_directory(d / "dossier");
         return (d / "dossier").string();
     },
     {}},
    {"périphérique", "périphérique, pas un fichier ordinaire",
     [](const fs::path&, Tenu&) { return std::optional<std::string>("/dev/null"); }, {}},
    {"prise", "prise, pas un fichier ordinaire",
     [](const fs::path& d, Tenu& t) -> std::optional<std::string> {
         const std::string c = (d / "prise").string();
         sockaddr_un a{};
         if (c.size() >= sizeof a.sun_path) return std::nullopt;  // chemin trop long pour une prise
         t.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", c.c_str());
         EXPECT_EQ(::bind(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c;
         return c;
     },
     {}},
    {"dossier absent", "dossier absent",
     [](const fs::path& d, Tenu&) { return std::optional<std::string>((d / "absent" / "diffusion.jsonl").string()); }, {}},
    // Un bail de lecture (F_SETLEASE) fait attendre toute ouverture en écriture jusqu'à ce que
    // son tenant le rende, ou 45 s par défaut : le programme n'attend pas si longtemps.
    {"fichier sous bail jamais rendu", "fichier tenu par un autre programme (bail)",
     [](const fs::path& d, Tenu& t) -> std::optional<std::string> {
         const std::string c = (d / "diffusion.jsonl").string();
         std::ofstream(c) << "";
         std::signal(SIGIO, SIG_IGN);  // l'avis de rupture du bail, que l'essai ignore
         t.fd = ::open(c.c_str(), O_RDONLY | O_CLOEXEC);
         if (::fcntl(t.fd, F_SETLEASE, F_RDLCK) != 0) return std::nullopt;  // pas de bail sur ce système
         return c;
     },
     [](const fs::path& d) { EXPECT_EQ(fs::file_size(d / "diffusion.jsonl"), 0u); }},
};

TEST(JournalCibles, ToutCeQuiNEstPasUnFichierOrdinaireArreteLaMiseEnPlaceAvecSaRaison) {
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        Installation installation;
        const fs::path dossier = installation.chemin("cibles");
        fs::create_directory(dossier);
        Tenu tenu;
        const auto cible = c.preparer(dossier, tenu);
        if (!cible) {
            std::printf("cas sauté, ce système ne permet pas de le préparer : %s\n", c.nom);
            continue;
        }
        const std::string& chemin = *cible;
        const auto debut = std::chrono::steady_clock::now();
        const Resultat r =
            executer({"joue", "--mode", "lent", "--journal-diffusion", chemin}, installation.environnement(), {}, 20s);
        const auto duree = std::chrono::steady_clock::now() - debut;
        EXPECT_EQ(r.statut, 10) << r.sortie;
        const std::string quoi = std::string("journal de diffusion impossible à ouvrir : ") + c.raison +
                                 (chemin.empty() ? "" : " (" + chemin + ")");
        EXPECT_EQ(r.sortie, "{\"ev\":\"erreur\",\"quoi\":\"" + quoi + "\"}\n");
        EXPECT_LT(duree, 15s);
        EXPECT_TRUE(installation.journal("sortie").empty()) << "la carte a été prise";
        if (c.verifier) c.verifier(dossier);
    }
}

}  // namespace
