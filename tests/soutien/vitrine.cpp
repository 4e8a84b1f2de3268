/*
 * Runs external programs to completion and describes a virtual card installation for tests to
 * inspect afterwards. Program runs go through lancer, which hands back status and both outputs
 * together; ffmpeg adds the PATH search and fixed options, and pngEnRvb builds on it to get raw
 * pixels that ecart can compare. InstallationVitrine writes its description when constructed, and
 * its environment must be given to the launched program before journal or antenne have anything to
 * read.
 */
#include "soutien/vitrine.hpp"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace soutien::vitrine {

namespace fs = std::filesystem;

fs::path dossierConstruction() { return fs::path(VORMEL_BINAIRE).parent_path(); }
std::string binaireVitrine() { return (dossierConstruction() / "vormel-vitrine").string(); }
fs::path racineDepot() { return fs::path(VORMEL_DOSSIER_TESTS).parent_path(); }

std::string chercher(const std::string& nom) {
    const char* chemin = std::getenv("PATH");
    std::stringstream s(chemin ? chemin : "/usr/bin:/bin");
    // An empty entry stands for the current directory: "/a::/b" tries /a, then ., then /b. The
    // first executable match wins.
    for (std::string dossier; std::getline(s, dossier, ':');) {
        const fs::path candidat = fs::path(dossier.empty() ? "." : dossier) / nom;
        if (access(candidat.c_str(), X_OK) == 0) return candidat.string();
    }
    return {};
}

Resultat lancer(const std::string& binaire, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environnement, std::chrono::milliseconds delai) {
    Processus p(arguments, environnement, binaire);
    Resultat r;
    // The wait comes first, so the two outputs are read once the program has ended or the delay
    // has run out.
    r.statut = p.terminer(delai);
    r.sortie = p.sortieBrute();
    r.erreurs = p.erreurs();
    return r;
}

bool ffmpeg(const std::vector<std::string>& arguments, std::string* erreurs) {
    const std::string binaire = chercher("ffmpeg");
    if (binaire.empty()) {
        if (erreurs) *erreurs = "ffmpeg absent";
        return false;
    }
    // The fixed options precede the caller's: -nostdin keeps ffmpeg off the terminal, -y
    // overwrites an existing output without asking, and the error level keeps ordinary chatter out
    // of the captured text.
    std::vector<std::string> a{"-nostdin", "-hide_banner", "-v", "error", "-y"};
    a.insert(a.end(), arguments.begin(), arguments.end());
    const Resultat r = lancer(binaire, a);
    if (erreurs) *erreurs = r.erreurs;
    return r.statut == 0;
}

nlohmann::json modeVitrine(const std::string& id) {
    return {{"id", id},       {"nom", "320x180p25"}, {"largeur", largeurEssai}, {"hauteur", hauteurEssai},
            {"duree", 1000},  {"echelle", 25000},    {"champs", "prog"},        {"pixels", {"v210", "2vuy", "R12L"}}};
}

InstallationVitrine::InstallationVitrine(bool modesParDefaut, bool enregistrer) {
    nlohmann::json carte = nlohmann::json::object();
    // Un tableau écrit comme tel : `= {x}` avec un seul élément est une copie de x pour clang,
    // un tableau pour gcc.
    if (!modesParDefaut) carte["modes"] = nlohmann::json::array({modeVitrine()});
    nlohmann::json description{{"journal", dossier_.chemin("journal.jsonl").string()}, {"empreintes", true}, {"cartes", {carte}}};
    if (enregistrer) description["enregistrement"] = dossier_.chemin("antenne.brut").string();
    environnement_ = dossier_.installation(description);
}

std::vector<nlohmann::json> InstallationVitrine::journal(const std::string& ev) const {
    std::vector<nlohmann::json> r;
    // A journal that does not exist yet counts as empty. Under a filter, a line without "ev" reads
    // as "" and so never matches.
    if (!fs::exists(dossier_.chemin("journal.jsonl"))) return r;
    for (auto& j : lireJournal(dossier_.chemin("journal.jsonl")))
        if (ev.empty() || j.value("ev", "") == ev) r.push_back(j);
    return r;
}

std::string InstallationVitrine::antenne() const { return lireFichier(dossier_.chemin("antenne.brut")); }

std::string pngEnRvb(const fs::path& png, int64_t largeur, int64_t hauteur, const fs::path& travail) {
    const fs::path brut = travail / (png.filename().string() + ".rvb");
    // -f png_pipe : refuse tout ce qui n'est pas un PNG, quelle que soit l'extension.
    if (!ffmpeg({"-f", "png_pipe", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", brut.string()})) return {};
    std::string rvb = lireFichier(brut);
    // Three bytes per pixel: 320 × 180 must give exactly 172800 bytes, otherwise the image has
    // another size and the result is empty.
    if (rvb.size() != static_cast<size_t>(largeur * hauteur * 3)) return {};
    return rvb;
}

Ecart ecart(const std::string& a, const std::string& b) {
    Ecart e;
    // Images that cannot be compared, or are empty, get the worst score, so a failed decode cannot
    // pass for a perfect match.
    if (a.size() != b.size() || a.empty()) return {255, 255};
    double somme = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Through unsigned char, 0xFF against 0x00 differs by 255; as signed char it would differ
        // by 1.
        const int d = std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
        somme += d;
        e.maxi = std::max(e.maxi, d);
    }
    e.moyen = somme / static_cast<double>(a.size());
    return e;
}

}  // namespace soutien::vitrine
