/*
 * Treats a Markdown guide and C++ sources as plain text, so that the texts a program writes can be
 * matched with the rows of a table in the guide. On the source side, calls are located by name,
 * their arguments cut out, and the string literals decoded and split at printf formats into
 * ordered pieces. On the guide side, lines are grouped into tables, headings and code blocks, with
 * fences tracked so that code is not mistaken for the rest. Both sides meet in the row searches,
 * which look for pieces in order and return the index of the first row that fits, or -1.
 */
#include "soutien/guide.hpp"

#include "soutien/processus.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace soutien::guide {

namespace {

// The early return for an all-blank string matters: past it, find_last_not_of is sure to find
// something, so the length is right. For " a b " the bounds are 1 and 3, and 3 characters are
// kept.
std::string sansBlancsDeBord(const std::string& s) {
    const size_t debut = s.find_first_not_of(" \t\r\n");
    if (debut == std::string::npos) return "";
    return s.substr(debut, s.find_last_not_of(" \t\r\n") - debut + 1);
}

// Trimming first lets an indented fence count. A line such as "```sh" counts as well, so callers
// must flip their own flag to know whether it opens or closes.
bool ouvreOuFermeUnBloc(const std::string& ligne) { return sansBlancsDeBord(ligne).rfind("```", 0) == 0; }

std::vector<std::string> lignes(const std::string& texte) {
    std::vector<std::string> r;
    size_t debut = 0;
    // The bound is inclusive so that a final newline yields one last empty line: "a\n" gives "a"
    // and "". An empty text gives one empty line.
    while (debut <= texte.size()) {
        const size_t fin = texte.find('\n', debut);
        r.push_back(texte.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut));
        if (fin == std::string::npos) break;
        debut = fin + 1;
    }
    return r;
}

// Les cellules d'une rangée « | a | b | » : une barre dans des accents graves ou précédée
// d'une barre inverse n'en sépare pas deux.
std::vector<std::string> cellules(const std::string& ligne) {
    std::vector<std::string> r;
    std::string courante;
    bool code = false;
    const std::string l = sansBlancsDeBord(ligne);
    // Starts at 1 to step over the leading bar, which also makes l[i - 1] valid. A cell is stored
    // when its closing bar is met, so "| a | b |" gives "a" and "b", and text after the last bar
    // is dropped.
    for (size_t i = 1; i < l.size(); ++i) {
        const char c = l[i];
        if (c == '`') code = !code;
        if (c == '|' && !code && l[i - 1] != '\\') {
            r.push_back(sansBlancsDeBord(courante));
            courante.clear();
        } else {
            courante += c;
        }
    }
    return r;
}

// Les littéraux de chaîne de `code`, décodés (\" \\ \n), avec le texte qui les sépare : des
// littéraux voisins, séparés de blancs seulement, n'en font qu'un, comme en C++.
struct Litteral {
    std::string valeur;
    std::string avant;  // le code entre le littéral précédent et celui-ci
};
std::vector<Litteral> litteraux(const std::string& code) {
    std::vector<Litteral> r;
    std::string avant;
    for (size_t i = 0; i < code.size(); ++i) {
        // Without this skip, the character '"' would open a string. Two bare quotes stand for it
        // in `avant`, which keeps the literals around it from being merged and hides a '?' or ':'
        // written as a character.
        if (code[i] == '\'') {  // un caractère : sauté entier
            avant += code[i];
            for (++i; i < code.size() && code[i] != '\''; ++i) {
                if (code[i] == '\\') ++i;
            }
            avant += '\'';
            continue;
        }
        if (code[i] != '"') {
            avant += code[i];
            continue;
        }
        std::string valeur;
        for (++i; i < code.size() && code[i] != '"'; ++i) {
            if (code[i] == '\\' && i + 1 < code.size()) {
                ++i;
                // A backslash followed by n becomes a newline; after another backslash the next
                // character is taken as it is, so an escaped quote does not end the literal.
                valeur += code[i] == 'n' ? '\n' : code[i];
            } else {
                valeur += code[i];
            }
        }
        // A merged literal keeps the `avant` of the first one, since the blanks between the two
        // separate nothing. The first literal of all is stored even when only blanks come before
        // it.
        if (!r.empty() && sansBlancsDeBord(avant).empty()) r.back().valeur += valeur;
        else r.push_back({valeur, avant});
        avant.clear();
    }
    return r;
}

// Le code d'un appel dont la parenthèse ouvrante est en `ouvrante` : jusqu'à la fermante qui
// lui répond, littéraux compris.
std::string argumentsDe(const std::string& source, size_t ouvrante) {
    // The depth goes to 1 on the opening parenthesis itself and the cut is made when it is back to
    // 0: for "f(a(b), c)" with `ouvrante` at 1 it runs 1, 2, 1, 0 and gives "a(b), c". A call that
    // is not closed gives an empty string.
    int profondeur = 0;
    for (size_t i = ouvrante; i < source.size(); ++i) {
        const char c = source[i];
        // Literals are jumped over so that a parenthesis inside a text does not change the depth.
        // The quote that opened must close, so an apostrophe inside a string is harmless here.
        if (c == '"' || c == '\'') {
            for (++i; i < source.size() && source[i] != c; ++i)
                if (source[i] == '\\') ++i;
            continue;
        }
        if (c == '(') ++profondeur;
        if (c == ')' && --profondeur == 0) return source.substr(ouvrante + 1, i - ouvrante - 1);
    }
    return "";
}

// Un `?` ou un `:` seul (pas `::`) : les littéraux de part et d'autre sont des alternatives.
bool separeDesAlternatives(const std::string& code) {
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '?') return true;
        // Both neighbours are checked, so neither half of "::" passes for a lone colon; the two
        // bounds tests cover a colon at either end of the text.
        if (code[i] == ':' && (i == 0 || code[i - 1] != ':') && (i + 1 == code.size() || code[i + 1] != ':')) return true;
    }
    return false;
}

// Les morceaux d'un littéral : coupé aux formats printf (%u, %llu, %zu…), sans blancs de
// bord, vides ôtés.
void ajouterMorceaux(const std::string& valeur, std::vector<std::string>& morceaux) {
    std::string courant;
    // Closes the current piece and empties it. A format at the very start, or two in a row, leaves
    // nothing but blanks, which must not become a piece since an empty one would match anywhere.
    const auto finir = [&] {
        if (const std::string m = sansBlancsDeBord(courant); !m.empty()) morceaux.push_back(m);
        courant.clear();
    };
    for (size_t i = 0; i < valeur.size(); ++i) {
        // "%%" stands for one percent sign and stays in the piece, as does a '%' at the very end;
        // the extra step then jumps over the second sign.
        if (valeur[i] != '%' || i + 1 == valeur.size() || valeur[i + 1] == '%') {
            courant += valeur[i];
            if (valeur[i] == '%') ++i;
            continue;
        }
        finir();
        // Passes the '%', then flags, width, precision and length. The conversion letter itself is
        // passed by the step of the outer loop. So "%u images sur %llu" gives the single piece
        // "images sur".
        ++i;
        while (i < valeur.size() && std::strchr("-+ #0123456789.hljzt", valeur[i])) ++i;
    }
    finir();
}

// The cast is needed because isalnum is undefined for a negative char, which the bytes of accented
// UTF-8 letters can be.
bool estDeMot(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Les positions des parenthèses ouvrantes des appels de `nom` (« nom ( », pas « autrenom ( »).
std::vector<size_t> appels(const std::string& source, const std::string& nom) {
    std::vector<size_t> r;
    for (size_t i = source.find(nom); i != std::string::npos; i = source.find(nom, i + 1)) {
        // The word check is dropped for a name that begins with a dot: what comes before ".dire"
        // is the object's own name, which would otherwise rule out each such call.
        if (nom[0] != '.' && i > 0 && estDeMot(source[i - 1])) continue;
        size_t j = i + nom.size();
        while (j < source.size() && source[j] == ' ') ++j;
        if (j < source.size() && source[j] == '(') r.push_back(j);
    }
    return r;
}

// Le dernier identifiant d'arguments faits seulement d'identifiants et de nombres
// (« c, prises, pasCeMode, 7 »), vide sinon.
std::string seulIdentifiant(const std::string& code) {
    std::string dernier;
    size_t debut = 0;
    while (debut <= code.size()) {
        size_t fin = code.find(',', debut);
        // Setting `fin` to the size lets the last argument go through the same path; `debut` then
        // becomes size + 1, which ends the loop.
        if (fin == std::string::npos) fin = code.size();
        const std::string part = sansBlancsDeBord(code.substr(debut, fin - debut));
        // An argument with a dot, an operator, a parenthesis or a quote is no plain name, and an
        // empty one neither: the search is given up for the whole call.
        if (part.empty() || !std::all_of(part.begin(), part.end(), estDeMot)) return "";
        // A number does not replace the name found before it: in "c, prises, pasCeMode, 7" the
        // result goes from c to prises to pasCeMode and stays there.
        if (!std::isdigit(static_cast<unsigned char>(part[0]))) dernier = part;
        debut = fin + 1;
    }
    return dernier;
}

// Ce qui est donné à `nom` par « nom = … ; » dans la source, vide s'il n'y en a pas.
std::string definition(const std::string& source, const std::string& nom) {
    for (size_t i = source.find(nom); i != std::string::npos; i = source.find(nom, i + 1)) {
        // The name must be a whole word on both sides, or the search for "texte" would stop at
        // "contexte" or "texte2".
        if ((i > 0 && estDeMot(source[i - 1])) || (i + nom.size() < source.size() && estDeMot(source[i + nom.size()]))) continue;
        size_t j = i + nom.size();
        while (j < source.size() && source[j] == ' ') ++j;
        // The second test sets an assignment apart from a comparison with "==". The first
        // assignment met in the file is the one used, whatever its scope.
        if (j + 1 < source.size() && source[j] == '=' && source[j + 1] != '=') {
            const size_t fin = source.find(';', j);
            return source.substr(j + 1, fin == std::string::npos ? std::string::npos : fin - j - 1);
        }
    }
    return "";
}

// Les textes d'un appel : chaque groupe de littéraux sans alternative entre eux. Une ligne
// JSON écrite entière ne compte que par ce qui suit « "quoi": ».
void textesDeLAppel(const std::string& code, const std::string& fichier, std::vector<TexteSource>& r) {
    std::vector<std::string> morceaux;
    const auto finir = [&] {
        if (!morceaux.empty()) r.push_back({morceaux, fichier});
        morceaux.clear();
    };
    for (const auto& l : litteraux(code)) {
        // `avant` is the code in front of this literal, so the group has to be closed before the
        // literal's own pieces are added.
        if (separeDesAlternatives(l.avant)) finir();
        std::string valeur = l.valeur;
        if (valeur == "}") continue;  // la fin d'une ligne JSON
        // A line without "quoi" has no text to compare. The 7 is the length of "quoi": with its
        // quotes and colon. If the value's closing quote lies in a later literal, find gives npos
        // and the rest of this literal is kept: {"quoi":"lu %u gives "lu %u".
        if (valeur.rfind("{", 0) == 0) {
            const size_t quoi = valeur.find("\"quoi\":");
            if (quoi == std::string::npos) continue;
            valeur = valeur.substr(quoi + 7);
            if (!valeur.empty() && valeur[0] == '"') valeur = valeur.substr(1, valeur.find('"', 1) - 1);
        }
        ajouterMorceaux(valeur, morceaux);
    }
    finir();
}

std::vector<std::string> partieFixe(const std::string& cellule) {
    std::vector<std::string> r;
    // Each span between backticks adds its pieces to the same list, in order: a cell "`lu …
    // octets` ou `fin`" gives "lu", "octets", "fin". A backtick without a partner ends the search.
    for (size_t debut = cellule.find('`'); debut != std::string::npos; debut = cellule.find('`', debut)) {
        const size_t fin = cellule.find('`', debut + 1);
        if (fin == std::string::npos) break;
        const std::string span = cellule.substr(debut + 1, fin - debut - 1);
        // The ellipsis takes several bytes in UTF-8, hence the search for a string and the advance
        // by its size rather than by 1.
        const std::string points = "…";
        size_t i = 0;
        for (size_t j; (j = span.find(points, i)) != std::string::npos; i = j + points.size())
            if (const auto m = sansBlancsDeBord(span.substr(i, j - i)); !m.empty()) r.push_back(m);
        if (const auto m = sansBlancsDeBord(span.substr(i)); !m.empty()) r.push_back(m);
        debut = fin + 1;
    }
    return r;
}

}  // namespace

std::vector<Tableau> tableaux(const std::string& texte) {
    std::vector<Tableau> r;
    bool bloc = false, dansTableau = false;
    const auto ls = lignes(texte);
    for (size_t i = 0; i < ls.size(); ++i) {
        const std::string l = sansBlancsDeBord(ls[i]);
        // On a closing fence the flag is already false, but the line begins with a backtick, so
        // the test for '|' still rejects it.
        if (ouvreOuFermeUnBloc(ls[i])) bloc = !bloc;
        if (bloc || l.empty() || l[0] != '|') {
            dansTableau = false;
            continue;
        }
        if (!dansTableau) {
            // The first bar line after something else is taken as the header. A blank line or
            // other text ends the table, so the next bar line starts a new one.
            r.push_back({cellules(l), {}, static_cast<int>(i + 1)});
            dansTableau = true;
        } else if (l.find_first_not_of("|-: ") != std::string::npos) {
            // A line made of bars, dashes, colons and spaces alone, such as "|---|:-:|", is the
            // separator and does not become a row.
            r.back().rangees.push_back(cellules(l));
        }
    }
    return r;
}

std::vector<std::string> titres(const std::string& texte) {
    std::vector<std::string> r;
    bool bloc = false;
    for (const auto& l : lignes(texte)) {
        if (ouvreOuFermeUnBloc(l)) bloc = !bloc;
        // The line is tested untrimmed, so an indented '#' is not a heading.
        if (!bloc && l.rfind("#", 0) == 0) r.push_back(l);
    }
    return r;
}

std::vector<std::string> blocsDeCode(const std::string& texte) {
    std::vector<std::string> r;
    bool bloc = false;
    for (const auto& l : lignes(texte)) {
        if (ouvreOuFermeUnBloc(l)) {
            // The new block is created before the flag flips, so the opening line goes into it and
            // the closing one does not. Lines are trimmed: "```sh", "  ls", "```" gives
            // "```sh\nls\n".
            if (!bloc) r.emplace_back();
            bloc = !bloc;
        }
        if (bloc) r.back() += sansBlancsDeBord(l) + "\n";
    }
    return r;
}

std::vector<TexteSource> textesDesSources(const std::filesystem::path& dossier) {
    std::vector<TexteSource> r;
    std::vector<std::filesystem::path> fichiers;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dossier))
        if (f.path().extension() == ".cpp" || f.path().extension() == ".hpp") fichiers.push_back(f.path());
    // The directory iterator gives no fixed order; sorting makes the result the same from one run
    // to the next.
    std::sort(fichiers.begin(), fichiers.end());
    // Les appels qui écrivent un texte, et les lignes `note` écrites entières.
    const std::string note = R"(\"ev\":\"note\")";
    for (const auto& chemin : fichiers) {
        const std::string source = lireFichier(chemin);
        const std::string nom = std::filesystem::relative(chemin, dossier).string();
        for (const char* fonction : {"erreur", "echouer", ".dire", "noter"}) {
            for (const size_t ouvrante : appels(source, fonction)) {
                // A call without a literal is followed back to its variable within the same file.
                // If nothing is found there, the code holds no literal and adds no text.
                std::string code = argumentsDe(source, ouvrante);
                // Un texte fait d'avance dans une variable (« echouer(c, prises, pasCeMode, 7) ») :
                // sa définition.
                if (litteraux(code).empty())
                    if (const std::string variable = seulIdentifiant(code); !variable.empty()) code = definition(source, variable);
                textesDeLAppel(code, nom, r);
            }
        }
        for (size_t i = source.find(note); i != std::string::npos; i = source.find(note, i + 1)) {
            // L'instruction entière, du début de son littéral au point-virgule.
            const size_t debut = source.rfind('"', i - 1);
            // Searching for a semicolon at the end of a line avoids stopping at one inside a text.
            const size_t finInstruction = source.find(";\n", i);
            if (debut == std::string::npos) continue;
            const std::string code = source.substr(debut, finInstruction - debut);
            // Keeps the match when its literal begins with the brace, which requires "ev" to be
            // the first key; otherwise the nearest quote before it belongs to another key or
            // value.
            if (code.rfind("\"{", 0) == 0) textesDeLAppel(code, nom, r);
        }
    }
    return r;
}

Tableau tableauDesTextes(const std::string& texte) {
    for (auto& t : tableaux(texte))
        if (!t.entete.empty() && t.entete[0].rfind("`quoi`", 0) == 0) return t;
    return {};
}

int rangeeDesMorceaux(const Tableau& textes, const std::vector<std::string>& morceaux) {
    for (size_t i = 0; i < textes.rangees.size(); ++i) {
        const auto& r = textes.rangees[i];
        // The two columns are joined so that the pieces of one text may start in the first and go
        // on in the second. A row without any cell makes at() throw.
        const std::string deux = r.at(0) + " " + (r.size() > 1 ? r[1] : "");
        size_t ou = 0;
        bool tous = true;
        for (const auto& m : morceaux) {
            const size_t trouve = deux.find(m, ou);
            if (trouve == std::string::npos) {
                tous = false;
                break;
            }
            // The next search begins after the piece just found, which enforces the order and
            // keeps two pieces from sharing characters. An empty list of pieces fits the first
            // row.
            ou = trouve + m.size();
        }
        if (tous) return static_cast<int>(i);
    }
    return -1;
}

int rangeeDuTexte(const Tableau& textes, const std::string& quoi) {
    std::string texte = quoi;
    const std::string queue = " de plus, tues depuis la ligne précédente)";
    // The size test must come before the subtraction, which would wrap around for a text shorter
    // than the tail.
    if (const size_t et = texte.rfind(" (et "); et != std::string::npos && texte.size() >= queue.size() &&
                                                texte.compare(texte.size() - queue.size(), queue.size(), queue) == 0)
        texte.erase(et);
    for (size_t i = 0; i < textes.rangees.size(); ++i) {
        const auto fixe = partieFixe(textes.rangees[i].at(0));
        // A cell without backticks has no fixed part and would fit any text, so it is passed over.
        if (fixe.empty() || texte.rfind(fixe[0], 0) != 0) continue;
        // For the row "`lu … octets`" and the text "lu 12 octets", the search for "octets" starts
        // at 2 and succeeds at 6. With "`lu …`" there is one piece, and the ellipsis in the cell
        // is what allows text after it.
        size_t ou = fixe[0].size();
        bool tous = true;
        for (size_t k = 1; k < fixe.size() && tous; ++k) {
            const size_t trouve = texte.find(fixe[k], ou);
            tous = trouve != std::string::npos;
            if (tous) ou = trouve + fixe[k].size();
        }
        // Sans partie variable, le texte entier.
        if (tous && (fixe.size() > 1 || textes.rangees[i][0].find("…") != std::string::npos || texte == fixe[0]))
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace soutien::guide
