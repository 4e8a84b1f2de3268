/*
 * Checks a finished playback by comparing the program's printed JSON lines with the virtual card's
 * journal, and turns each mismatch into a sentence. The journal is first reduced to totals in a
 * Bilan, then read again in order, because pairing and sequence can't be seen from totals. The
 * program's own counters are compared last, and only from its latest etat line. For those counters
 * to be final, a test ends the run through clore first; installationMini builds the card
 * description for such a run.
 */
#include "soutien/conservation.hpp"

#include <algorithm>
#include <tuple>

namespace soutien {

namespace {

// An absent key or a non-integer value (3.0 included) gives -1, which no valid count or order has.
// Callers rely on it: a missing ordre fails the `< 0` test, a missing tenues differs from 0, and a
// missing counter never equals a journal total.
int64_t entier(const nlohmann::json& j, const char* cle) {
    if (!j.contains(cle) || !j[cle].is_number_integer()) return -1;
    return j[cle].get<int64_t>();
}

}  // namespace

// Entries must be objects whose ev, when present, is a string, since value() throws on other
// types. Events with unknown names are passed over.
Bilan dresserBilan(const std::vector<nlohmann::json>& journal) {
    Bilan b;
    for (const auto& j : journal) {
        const std::string ev = j.value("ev", "");
        if (ev == "sortie") ++b.sorties;
        else if (ev == "finSortie") ++b.finsSortie;
        else if (ev == "son") ++b.sons;
        else if (ev == "finSon") ++b.finsSon;
        else if (ev == "depart") ++b.departs;
        else if (ev == "arret") ++b.arrets;
        else if (ev == "refus") ++b.refus;
        else if (ev == "fixe") ++b.fixes;
        else if (ev == "echantillons") ++b.echantillons;
        else if (ev == "planifiee") ++b.planifiees;
        else if (ev == "image") {
            // Counted before the result is looked at, so an image with an unknown resultat raises
            // images but none of the four result totals.
            ++b.images;
            const std::string r = j.value("resultat", "");
            if (r == "completee") ++b.completees;
            else if (r == "retard") ++b.retards;
            else if (r == "perdue") ++b.perdues;
            else if (r == "videe") ++b.videes;
            // A line without temps is filed under -1.
            ++b.temps[entier(j, "temps")];
        }
    }
    return b;
}

std::vector<std::string> verifierConservation(const std::vector<std::string>& lignesSortie,
                                              const std::vector<nlohmann::json>& journal, const Attendu& attendu) {
    std::vector<std::string> fautes;
    auto faute = [&](std::string quoi) { fautes.push_back(std::move(quoi)); };
    auto egal = [&](const std::string& quoi, int64_t journalVu, int64_t programmeVu) {
        if (journalVu != programmeVu)
            faute(quoi + " : journal " + std::to_string(journalVu) + ", programme " + std::to_string(programmeVu));
    };

    // La sortie du programme.
    std::optional<nlohmann::json> dernierEtat;
    int fins = 0;
    for (const auto& l : lignesSortie) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        // With exceptions off, bad text parses to a discarded value. The tests run from general to
        // specific, so ev is read only from an object that has it.
        if (j.is_discarded() || !j.is_object() || !j.contains("ev") || !j["ev"].is_string()) {
            faute("ligne de sortie qui n'est pas un événement JSON : " + l);
            continue;
        }
        if (j["ev"] == "fin") ++fins;
        if (j["ev"] == "etat") dernierEtat = j;
    }
    {
        if (fins != 1) faute("fin écrit " + std::to_string(fins) + " fois");
        // Compares exact text: the same event written with a space after the colon counts as a fin
        // above but still fails here.
        if (lignesSortie.empty() || lignesSortie.back() != "{\"ev\":\"fin\"}")
            faute("la dernière ligne n'est pas fin : " + (lignesSortie.empty() ? std::string("(rien)") : lignesSortie.back()));
    }

    // Le journal : la carte rendue, rien après.
    const Bilan b = dresserBilan(journal);
    auto paire = [&](const std::string& quoi, int ouvertes, int rendues) {
        if (ouvertes != rendues)
            faute(quoi + " : ouvert " + std::to_string(ouvertes) + " fois, rendu " + std::to_string(rendues) + " fois");
    };
    paire("sortie de la carte", b.sorties, b.finsSortie);
    paire("son de la carte", b.sons, b.finsSon);
    // The pairs above compare only totals; this pass checks order. A new sortie clears the flag,
    // so images that follow a reopening aren't faulted.
    bool sortieRendue = false;
    for (const auto& j : journal) {
        const std::string ev = j.value("ev", "");
        if (ev == "finSortie") sortieRendue = true;
        if (ev == "sortie") sortieRendue = false;
        if (ev == "image" && sortieRendue) faute("image revenue après la fin de la sortie : " + j.dump());
        if (ev != "image") continue;
        const std::string r = j.value("resultat", "");
        // A null antenne counts as absent. A lost or flushed image may lack it.
        const bool aLAntenne = j.contains("antenne") && !j["antenne"].is_null();
        if (r != "completee" && r != "retard" && r != "perdue" && r != "videe")
            faute("résultat inconnu : " + j.dump());
        if ((r == "completee" || r == "retard") && !aLAntenne) faute("image montrée sans instant d'antenne : " + j.dump());
    }

    // Image par image : chaque image acceptée (`planifiee`) revient une fois, sous son
    // `ordre`, au même temps ; aucune ne revient sans avoir été acceptée. L'ordre repart de 0
    // à chaque activation : la clé est la carte, la sortie (combien de `sortie` avant) et
    // l'ordre.
    {
        using Cle = std::tuple<int64_t, int, int64_t>;
        struct Suivi {
            int64_t temps = 0;
            int planifiee = 0, revenue = 0;
        };
        std::map<Cle, Suivi> suivi;
        std::map<int64_t, int> activations;
        auto nommer = [](const Cle& c) {
            return "ordre " + std::to_string(std::get<2>(c)) + " (carte " + std::to_string(std::get<0>(c)) +
                   ", sortie " + std::to_string(std::get<1>(c)) + ")";
        };
        for (const auto& j : journal) {
            const std::string ev = j.value("ev", "");
            const int64_t c = entier(j, "carte");
            // Raised before the key is built, so the current activation is included: ordre 0 on
            // card 0 is (0, 1, 0) in the first activation and (0, 2, 0) after a second sortie.
            if (ev == "sortie") ++activations[c];
            if (ev == "finSortie" && entier(j, "tenues") != 0)
                faute("la carte tient encore des images à la fin de la sortie (tenues) : " + j.dump());
            if (ev != "planifiee" && ev != "image") continue;
            const int64_t ordre = entier(j, "ordre");
            if (ordre < 0) {
                faute("ligne " + ev + " sans ordre : " + j.dump());
                continue;
            }
            const Cle cle{c, activations[c], ordre};
            Suivi& s = suivi[cle];
            if (ev == "planifiee") {
                if (++s.planifiee > 1) faute(nommer(cle) + " planifiée " + std::to_string(s.planifiee) + " fois");
                s.temps = entier(j, "temps");
                continue;
            }
            ++s.revenue;
            // Depends on journal order: an image placed before its planifiee is faulted even if
            // the planifiee follows.
            if (s.planifiee == 0) faute("image revenue sans planifiee, " + nommer(cle) + " : " + j.dump());
            else if (entier(j, "temps") != s.temps)
                faute(nommer(cle) + " revenue au temps " + std::to_string(entier(j, "temps")) + ", planifiée au temps " +
                      std::to_string(s.temps));
        }
        // Only the end of the journal can tell that an image never came back, or how many times it
        // did.
        for (const auto& [cle, s] : suivi) {
            if (s.planifiee == 0) continue;  // déjà dit
            if (s.revenue == 0) faute("image planifiée jamais revenue, " + nommer(cle));
            else if (s.revenue > 1) faute(nommer(cle) + " revenue " + std::to_string(s.revenue) + " fois");
        }
    }

    // Chaque image revenue a été envoyée, et pas plus souvent.
    if (!attendu.tempsEnvoyes.empty()) {
        std::map<int64_t, int> envoyes;
        for (int64_t t : attendu.tempsEnvoyes) ++envoyes[t];
        // A time that was never sent reads as 0 in envoyes, so a single return is already a fault.
        // Sent once and returned twice gives 2 > 1; fewer returns than sends pass here.
        for (const auto& [t, n] : b.temps)
            if (n > envoyes[t])
                faute("image du temps " + std::to_string(t) + " revenue " + std::to_string(n) + " fois pour " +
                      std::to_string(envoyes[t]) + " envoi(s)");
    }

    // Les compteurs du programme contre ceux de la carte.
    if (!attendu.compteurs) {
        // Sans ligne définitive, au moins : jamais plus de compteurs que de retours au journal.
        if (dernierEtat && (*dernierEtat).value("affichees", int64_t{0}) > b.completees + b.retards)
            faute("la ligne etat compte plus d'images montrées que le journal");
        // Upper bounds only, because this etat line may predate the last returns: envoyees 5
        // against 8 images passes, 9 against 8 doesn't. A missing counter defaults to 0 and
        // passes.
        if (dernierEtat && (*dernierEtat).value("envoyees", int64_t{0}) > b.images)
            faute("la ligne etat compte plus d'images acceptées que le journal n'en voit revenir");
        if (dernierEtat && (*dernierEtat).value("envoyees", int64_t{0}) > b.planifiees)
            faute("la ligne etat compte plus d'images acceptées que la carte n'en a planifié");
        return fautes;
    }
    if (!dernierEtat) {
        faute("aucune ligne etat");
        return fautes;
    }
    const auto& e = *dernierEtat;
    egal("images acceptées puis revenues (envoyees)", b.images, entier(e, "envoyees"));
    // With the line above, this also forces as many planifiee lines as image lines.
    egal("images acceptées par la carte (planifiee contre envoyees)", b.planifiees, entier(e, "envoyees"));
    if (attendu.carteGelee) {
        // Le programme compte ce qui lui est revenu avant de retirer son rappel ; le reste est
        // rendu par la carte en rendant la sortie, et seulement vidé.
        if (entier(e, "affichees") + entier(e, "perdues") > b.images)
            faute("le programme compte plus d'images revenues que la carte n'en a rendu");
        // Holds for a frozen card too, since flushed images are in neither completees nor retards.
        // The late, lost and tampon counters aren't compared in this case.
        egal("images montrées (affichees)", b.completees + b.retards, entier(e, "affichees"));
    } else {
        // Late images count as shown: 7 completees and 2 retards require affichees 9 and enRetard
        // 2.
        egal("images montrées (affichees)", b.completees + b.retards, entier(e, "affichees"));
        egal("images en retard (enRetard)", b.retards, entier(e, "enRetard"));
        egal("images perdues (perdues)", b.perdues, entier(e, "perdues"));
        egal("images encore à la carte (tampon)", 0, entier(e, "tampon"));
    }
    return fautes;
}

int clore(Processus& p, std::chrono::milliseconds delai) {
    // The full delai is handed to each wait and to terminer, not shared between them. The waits'
    // results aren't looked at here, so the returned status alone won't reveal a missing event.
    p.ecrire(message("VIDE", 0));
    p.attendre("vide", delai);
    p.attendre("etat", delai);
    p.attendre("etat", delai);
    p.ecrire(message("FIN ", 0));
    return p.terminer(delai);
}

nlohmann::json installationMini(const std::string& journal, const nlohmann::json& pannes, int largeur, int hauteur,
                                int duree, int echelle) {
    // With the default duree 1 and echelle 250, an image lasts 1/250 s, or 4 ms, which keeps test
    // playbacks short.
    nlohmann::json mode = {{"id", "mini"},       {"nom", "mini"},     {"largeur", largeur},
                           {"hauteur", hauteur}, {"duree", duree},    {"echelle", echelle},
                           {"champs", "prog"},   {"pixels", {"v210", "2vuy", "R12L"}}};
    nlohmann::json carte = {{"modes", {mode}}};
    // An empty pannes, the default, leaves the key out of the card altogether.
    if (!pannes.empty()) carte["pannes"] = pannes;
    return {{"journal", journal}, {"cartes", {carte}}};
}

}  // namespace soutien
