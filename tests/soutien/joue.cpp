/*
 * Prepares the setting of an end-to-end run and reads back what the program wrote. An Installation
 * turns two JSON objects into an environment for the process, with a journal in its own folder
 * that can be read later. The program's output is parsed into JSON events, which the other
 * functions filter, name or count. For a process still running, the waiting functions consume its
 * state lines until one meets a condition or the time is up.
 */
#include "soutien/joue.hpp"

#include <chrono>
#include <sstream>

namespace soutien {

nlohmann::json modesRapides() {
    auto mode = [](const char* id, const char* nom, int echelle) {
        return nlohmann::json{{"id", id},         {"nom", nom},        {"largeur", 64},    {"hauteur", 4},
                              {"duree", 100},     {"echelle", echelle}, {"champs", "prog"},
                              {"pixels", {"v210", "2vuy", "R12L"}}};
    };
    return nlohmann::json::array({mode("rapi", "Essai 250", 25000), mode("lent", "Essai 50", 5000)});
}

Installation::Installation(const nlohmann::json& carte, const nlohmann::json& racine) {
    nlohmann::json c = carte;
    // A missing "modes" and a null one differ: the first receives the fast modes, the second has
    // the key removed.
    if (!c.contains("modes")) c["modes"] = modesRapides();
    else if (c["modes"].is_null()) c.erase("modes");  // les modes de la carte par défaut
    nlohmann::json d = racine;
    // Set after the copy of `racine`, so it replaces a "journal" given by the caller; journal()
    // reads this very path.
    d["journal"] = dossier_.chemin("journal.jsonl").string();
    // When `racine` brings its own "cartes", they are used as they are and `carte` has no effect.
    if (!d.contains("cartes")) d["cartes"] = nlohmann::json::array({c});
    environnement_ = dossier_.installation(d);
}

std::vector<nlohmann::json> Installation::journal(const std::string& ev) const {
    std::vector<nlohmann::json> r;
    // No journal file yet counts as no events, not as a failure.
    if (!std::filesystem::exists(dossier_.chemin("journal.jsonl"))) return r;
    for (auto& j : lireJournal(dossier_.chemin("journal.jsonl")))
        if (ev.empty() || j.value("ev", "") == ev) r.push_back(j);
    return r;
}

std::string imageUnie(size_t octets, unsigned char octet) { return std::string(octets, static_cast<char>(octet)); }

std::string entier64(int64_t v) {
    std::string s;
    // The unsigned copy gives the shifts a plain bit pattern for negative values too. Low byte
    // first: 258 gives 02 01 then six zeros, and -1 gives eight FF.
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    return s;
}

std::vector<nlohmann::json> evenementsDe(const std::string& sortie) {
    std::vector<nlohmann::json> r;
    std::stringstream flux(sortie);
    // A final newline adds no extra line, but an empty line in the middle is not JSON and makes
    // parse throw.
    for (std::string l; std::getline(flux, l);) r.push_back(nlohmann::json::parse(l));
    return r;
}

std::vector<std::string> cles(const std::string& ligne) {
    // Une clé est une chaîne suivie de ':' ; les valeurs textuelles des lignes sont suivies de
    // ',' ou '}'. Les échappements n'apparaissent pas dans les clés du programme.
    std::vector<std::string> r;
    for (size_t i = 0; i < ligne.size(); ++i) {
        if (ligne[i] != '"') continue;
        size_t fin = i + 1;
        while (fin < ligne.size() && ligne[fin] != '"') fin += ligne[fin] == '\\' ? 2 : 1;
        if (fin + 1 < ligne.size() && ligne[fin + 1] == ':') r.push_back(ligne.substr(i + 1, fin - i - 1));
        // Resuming at the closing quote keeps it from being taken for the opening of another
        // string. In {"ev":"etat"}, "ev" is followed by a colon and kept, "etat" by a brace and
        // passed over.
        i = fin;
    }
    return r;
}

std::vector<nlohmann::json> sansEtat(const std::vector<nlohmann::json>& evenements) {
    std::vector<nlohmann::json> r;
    for (auto& e : evenements)
        if (e.value("ev", "") != "etat") r.push_back(e);
    return r;
}

std::vector<std::string> noms(const std::vector<nlohmann::json>& evenements) {
    std::vector<std::string> r;
    for (auto& e : evenements) r.push_back(e.value("ev", ""));
    return r;
}

int casDits(const std::vector<nlohmann::json>& evenements, const std::string& debut) {
    // Une ligne limitée dit à sa fin combien d'autres cas elle couvre : « … (et N de plus, tues
    // depuis la ligne précédente) ». Lu sans std::regex (faux avertissement de g++ 12 sous ASan).
    const std::string avant = " (et ", apres = " de plus, tues depuis la ligne précédente)";
    int total = 0;
    for (const auto& e : evenements) {
        const std::string quoi = e.value("quoi", "");
        if (e.value("ev", "") != "erreur" || quoi.rfind(debut, 0) != 0) continue;
        int tus = 0;
        const size_t ouvre = quoi.rfind(avant);
        if (ouvre != std::string::npos && quoi.size() >= apres.size() &&
            quoi.compare(quoi.size() - apres.size(), apres.size(), apres) == 0) {
            // What lies between the two fixed parts: for "X (et 3 de plus, …" `ouvre` is 1, the
            // cut starts at 6 and leaves "3", so this line counts for 4.
            const std::string nombre = quoi.substr(ouvre + avant.size(), quoi.size() - apres.size() - ouvre - avant.size());
            // std::stoi throws on text without a number, hence the check for digits first;
            // anything else counts as no silenced case.
            if (!nombre.empty() && nombre.find_first_not_of("0123456789") == std::string::npos) tus = std::stoi(nombre);
        }
        total += 1 + tus;
    }
    return total;
}

std::optional<nlohmann::json> attendreEtat(Processus& p, const std::function<bool(const nlohmann::json&)>& voulu,
                                           std::chrono::milliseconds delai) {
    // The deadline is fixed once, so states that do not satisfy `voulu` use up the same delay
    // instead of renewing it. A remainder under one millisecond is rounded to zero and ends the
    // wait.
    const auto limite = std::chrono::steady_clock::now() + delai;
    for (;;) {
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        if (reste.count() <= 0) return std::nullopt;
        auto e = p.attendre("etat", reste);
        if (!e) return std::nullopt;
        if (voulu(*e)) return e;
    }
}

bool attendreRendues(Processus& p, int n, std::chrono::milliseconds delai) {
    return attendreEtat(
               p, [n](const nlohmann::json& e) { return e["affichees"].get<int>() + e["perdues"].get<int>() >= n; },
               delai)
        .has_value();
}

int64_t maintenantNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace soutien
