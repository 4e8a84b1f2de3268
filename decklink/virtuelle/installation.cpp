/*
 * Turns a JSON description, or built-in defaults, into the Installation shared by the virtual
 * cards, and writes their journal lines and recorded bytes. The first request reads the path in
 * VORMEL_CARTES; later requests get the cached result until a reload is asked for. Parsing is
 * strict: an unknown key, wrong type or out-of-range value throws, and the loader turns that
 * exception into one stderr line and a null installation. Defaults are set before the keys are
 * read, so an absent key keeps them. One lock guards the cached pointer, and each output file has
 * its own.
 */
#include "installation.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace virtuelle {

using json = nlohmann::json;

// Packs the bytes with the first character highest: "2vuy" gives 0x32767579. Only the last four
// bytes of a longer text would survive the shifts, which is why codeQuatre checks the length
// first.
uint32_t versCode(const std::string& quatre) {
    uint32_t code = 0;
    for (unsigned char c : quatre) code = (code << 8) | c;
    return code;
}

// Inverse of versCode: gives exactly four bytes, highest first, even when some are zero or
// unprintable.
std::string texteCode(uint32_t code) {
    std::string s;
    for (int decalage = 24; decalage >= 0; decalage -= 8) s += (char) ((code >> decalage) & 0xFF);
    return s;
}

// An empty pixel list accepts no format at all.
bool Mode::accepte(uint32_t pixel) const {
    for (uint32_t p : pixels)
        if (p == pixel) return true;
    return false;
}

// The pointer aims into this card's own vector, so it holds only while the card lives and its
// modes are not changed. If two modes share an id, the first one wins.
const Mode* Carte::trouverMode(uint32_t id) const {
    for (const Mode& m : modes)
        if (m.id == id) return &m;
    return nullptr;
}

Fichier::~Fichier() {
    if (f_) std::fclose(f_);
}

// The lock keeps blocks written by different threads from mixing. The flush hands each block to
// the system at once, so it does not wait in the stdio buffer if the process dies.
void Fichier::ecrire(const void* octets, size_t taille) {
    std::lock_guard<std::mutex> garde(verrou_);
    if (taille) std::fwrite(octets, 1, taille, f_);
    std::fflush(f_);
}

// Nanoseconds on the steady clock. The clock threads rebuild steady_clock time points from these
// values to sleep until a slot, so another clock here would break their waits.
int64_t maintenant() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Installation::noter(const char* ev, int carte, const nlohmann::ordered_json& reste) const noexcept {
    if (!journal) return;
    // Appelé des méthodes de la carte et de ses fils : sans mémoire pour la ligne, elle manque
    // au journal, mais l'exception ne sort pas (elle finirait le programme).
    try {
        noterLigne(ev, carte, reste);
    } catch (const std::exception&) {
    }
}

void Installation::noterLigne(const char* ev, int carte, const nlohmann::ordered_json& reste) const {
    nlohmann::ordered_json ligne;
    ligne["ev"] = ev;
    ligne["carte"] = carte;
    ligne["instant"] = maintenant();
    // Keys are added after the three fixed ones and keep their order; a key named like a fixed one
    // replaces its value in place.
    for (auto it = reste.begin(); it != reste.end(); ++it) ligne[it.key()] = it.value();
    // Invalid UTF-8, possible in a name or a four-character code, is replaced instead of making
    // dump throw, which would lose the whole line.
    std::string texte = ligne.dump(-1, ' ', false, json::error_handler_t::replace);
    texte += '\n';
    // Text and newline go out in a single call, so another thread's line cannot land between them.
    journal->ecrire(texte.data(), texte.size());
}

namespace {

// Being noreturn lets functions that return a value end on a call to it. The exception carries the
// place first, then the reason.
[[noreturn]] void faute(const std::string& ou, const std::string& quoi) { throw std::runtime_error(ou + " : " + quoi); }

// Lecture typée d'une clé : absente -> rien ; null -> permis ou non ; mauvais type -> faute.
template <class T>
bool lire(const json& objet, const char* cle, const std::string& ou, T& valeur) {
    auto it = objet.find(cle);
    // The target is left untouched, so a default set by the caller survives.
    if (it == objet.end()) return false;
    const json& v = *it;
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) faute(ou + "." + cle, "booléen attendu");
        valeur = v.get<bool>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
        // A number written with a decimal point, such as 2.0, is refused here too.
        if (!v.is_number_integer()) faute(ou + "." + cle, "entier attendu");
        valeur = v.get<int64_t>();
    } else {
        if (!v.is_string()) faute(ou + "." + cle, "texte attendu");
        valeur = v.get<std::string>();
    }
    return true;
}

// Three outcomes: an absent key keeps the default, null empties the value, anything else must have
// the right type and replaces it. So "modele": null gives a card without a model, while leaving
// the key out keeps the default model name.
template <class T>
void lireNullable(const json& objet, const char* cle, const std::string& ou, std::optional<T>& valeur) {
    auto it = objet.find(cle);
    if (it == objet.end()) return;
    if (it->is_null()) {
        valeur.reset();
        return;
    }
    T v{};
    lire(objet, cle, ou, v);
    valeur = v;
}

// Refuses misspelt keys, which would otherwise look absent and silently leave a default in place.
// It also guarantees that the value is an object before the other readers search it.
void verifierCles(const json& objet, const std::string& ou, std::initializer_list<const char*> permises) {
    if (!objet.is_object()) faute(ou, "objet attendu");
    for (auto it = objet.begin(); it != objet.end(); ++it) {
        bool connue = false;
        for (const char* p : permises) connue = connue || it.key() == p;
        if (!connue) faute(ou, "clé inconnue « " + it.key() + " »");
    }
}

uint32_t codeQuatre(const std::string& texte, const std::string& ou) {
    // The size is counted in bytes, so an accented UTF-8 letter counts for two.
    if (texte.size() != 4) faute(ou, "quatre caractères attendus, « " + texte + " »");
    return versCode(texte);
}

// Compares whole texts with the known codes, so a text of the wrong length is reported as an
// unknown dominance. Empty text is legal and means unknown.
uint32_t codeChamps(const std::string& texte, const std::string& ou) {
    if (texte.empty()) return bmdUnknownFieldDominance;
    for (uint32_t c : {(uint32_t) bmdProgressiveFrame, (uint32_t) bmdProgressiveSegmentedFrame,
                       (uint32_t) bmdLowerFieldFirst, (uint32_t) bmdUpperFieldFirst})
        if (texte == texteCode(c)) return c;
    faute(ou, "dominance inconnue « " + texte + " »");
}

// Des rangs d'appels (refusés, enregistrés) : un tableau d'entiers.
std::set<int64_t> rangs(const json& v, const std::string& ou) {
    if (!v.is_array()) faute(ou, "tableau d'entiers attendu");
    std::set<int64_t> r;
    for (const json& e : v) {
        if (!e.is_number_integer()) faute(ou, "tableau d'entiers attendu");
        r.insert(e.get<int64_t>());
    }
    return r;
}

Mode lireMode(const json& j, const std::string& ou) {
    verifierCles(j, ou, {"id", "nom", "largeur", "hauteur", "duree", "echelle", "champs", "pixels"});
    Mode m;
    std::string id, champs;
    int64_t largeur = 0, hauteur = 0;
    if (!lire(j, "id", ou, id)) faute(ou, "« id » manque");
    m.id = codeQuatre(id, ou + ".id");
    if (!lire(j, "nom", ou, m.nom)) faute(ou, "« nom » manque");
    if (!lire(j, "largeur", ou, largeur) || !lire(j, "hauteur", ou, hauteur) || !lire(j, "duree", ou, m.duree) ||
        !lire(j, "echelle", ou, m.echelle))
        faute(ou, "« largeur », « hauteur », « duree » et « echelle » sont exigés");
    // Duration and scale must not be zero because the slot computations divide by them. The upper
    // bound on the dimensions also keeps the casts to long below exact where long has 32 bits.
    if (largeur <= 0 || hauteur <= 0 || m.duree <= 0 || m.echelle <= 0 || largeur > 1000000 || hauteur > 1000000)
        faute(ou, "dimensions et cadence doivent être positives");
    m.largeur = (long) largeur;
    m.hauteur = (long) hauteur;
    if (lire(j, "champs", ou, champs)) m.champs = codeChamps(champs, ou + ".champs");
    // Without this key the list stays empty, and the mode then refuses every pixel format.
    if (auto it = j.find("pixels"); it != j.end()) {
        if (!it->is_array()) faute(ou + ".pixels", "tableau attendu");
        for (const json& p : *it) {
            if (!p.is_string()) faute(ou + ".pixels", "textes attendus");
            m.pixels.push_back(codeQuatre(p.get<std::string>(), ou + ".pixels"));
        }
    }
    return m;
}

// Fills in a complete default card, then lets the keys present override it. The index starts at 0
// but the displayed number and the persistent identifier start at 1: card 2 is named "(3)" and
// gets identifier 3.
Carte lireCarte(const json& j, int index, const std::vector<Mode>& modesDefaut) {
    const std::string ou = "cartes[" + std::to_string(index) + "]";
    verifierCles(j, ou, {"modele", "nom", "persistant", "video", "branchements", "hdr", "annonceEspace", "attributs",
                         "interface", "modes", "pannes"});
    Carte c;
    c.index = index;
    c.modele = std::string("Carte virtuelle 8K");
    c.nom = "Carte virtuelle 8K (" + std::to_string(index + 1) + ")";
    c.persistant = 1 + index;
    c.video = bmdDeviceSupportsCapture | bmdDeviceSupportsPlayback;
    lireNullable(j, "modele", ou, c.modele);
    lireNullable(j, "nom", ou, c.nom);
    lireNullable(j, "persistant", ou, c.persistant);
    lireNullable(j, "video", ou, c.video);
    lire(j, "branchements", ou, c.branchements);
    lireNullable(j, "hdr", ou, c.hdr);
    lireNullable(j, "annonceEspace", ou, c.annonceEspace);
    lire(j, "attributs", ou, c.attributs);
    lire(j, "interface", ou, c.interface);
    // A given list replaces the default modes and is not merged with them; an empty array leaves
    // the card with no mode.
    if (auto it = j.find("modes"); it != j.end()) {
        if (!it->is_array()) faute(ou + ".modes", "tableau attendu");
        for (size_t i = 0; i < it->size(); ++i) c.modes.push_back(lireMode((*it)[i], ou + ".modes[" + std::to_string(i) + "]"));
    } else {
        c.modes = modesDefaut;
    }
    if (auto it = j.find("pannes"); it != j.end()) {
        const std::string op = ou + ".pannes";
        verifierCles(*it, op,
                     {"sortiePrise", "son", "memoire", "refuse", "gelee", "horloge", "fixe", "lent", "depart", "sonCourt", "rappel"});
        Pannes& p = c.pannes;
        lire(*it, "sortiePrise", op, p.sortiePrise);
        lire(*it, "son", op, p.son);
        lire(*it, "gelee", op, p.gelee);
        lire(*it, "horloge", op, p.horloge);
        lire(*it, "fixe", op, p.fixe);
        lire(*it, "rappel", op, p.rappel);
        int64_t n = 0;
        // Zero is meaningful and differs from an absent key: CreateVideoFrame refuses once the
        // count of creations reaches this value, so 0 refuses the first image and 2 lets two
        // through.
        if (lire(*it, "memoire", op, n)) {
            if (n < 0) faute(op + ".memoire", "entier positif ou nul attendu");
            p.memoire = n;
        }
        if (lire(*it, "sonCourt", op, n)) {
            if (n < 0) faute(op + ".sonCourt", "entier positif ou nul attendu");
            p.sonCourt = n;
        }
        if (lire(*it, "lent", op, p.lent) && p.lent < 0) faute(op + ".lent", "entier positif ou nul attendu");
        if (const auto r = it->find("refuse"); r != it->end()) p.refuse = rangs(*r, op + ".refuse");
        if (const auto r = it->find("depart"); r != it->end()) p.depart = rangs(*r, op + ".depart");
    }
    return c;
}

// Opens for appending, so content from earlier runs is kept and a missing file is created. The
// returned object owns the handle and closes it.
std::unique_ptr<Fichier> ouvrir(const std::string& chemin, const char* cle) {
    std::FILE* f = std::fopen(chemin.c_str(), "ab");
    if (!f) faute(cle, "impossible d'ouvrir « " + chemin + " » : " + std::strerror(errno));
    return std::make_unique<Fichier>(f);
}

// Keeps an error report on a single stderr line, whatever breaks the exception text contains.
std::string uneLigne(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::mutex verrouInstallation;
// Tells "not read yet" from "read and failed", both of which leave the pointer null. Without it, a
// bad description would be read and reported again at each request.
bool installationLue = false;
std::shared_ptr<Installation> installationCourante;

std::shared_ptr<Installation> charger() {
    const char* chemin = std::getenv("VORMEL_CARTES");
    try {
        // With no variable set, an empty object goes through the same path as a real description,
        // so every default comes from one place.
        if (!chemin) return analyser(json::object());
        std::ifstream f(chemin, std::ios::binary);
        if (!f) throw std::runtime_error(std::string("illisible : ") + std::strerror(errno));
        std::stringstream contenu;
        contenu << f.rdbuf();
        if (f.bad()) throw std::runtime_error("illisible");
        // An empty file is a parse error here and not a request for the defaults.
        return analyser(json::parse(contenu.str()));
    } catch (const std::exception& e) {
        std::string ligne = "vormel-carte-virtuelle : " + std::string(chemin ? chemin : "(installation par défaut)") +
                            " : " + uneLigne(e.what()) + "\n";
        std::fputs(ligne.c_str(), stderr);
        std::fflush(stderr);
        return nullptr;
    }
}

}  // namespace

std::vector<Mode> lireModesTsv(const std::string& texte) {
    std::vector<Mode> modes;
    std::istringstream flux(texte);
    for (std::string ligne; std::getline(flux, ligne);) {
        // Skips blank lines, comments and the header row.
        if (ligne.empty() || ligne[0] == '#' || ligne.rfind("id\t", 0) == 0) continue;
        std::vector<std::string> champs;
        size_t debut = 0;
        for (size_t fin; (fin = ligne.find('\t', debut)) != std::string::npos; debut = fin + 1)
            champs.push_back(ligne.substr(debut, fin - debut));
        // The rest after the last tab is a field too, even when empty: "a\tb\t" gives three
        // fields. Seven tabs are therefore needed to reach the eight columns required.
        champs.push_back(ligne.substr(debut));
        if (champs.size() != 8) faute("modes.tsv", "ligne de " + std::to_string(champs.size()) + " champs : " + ligne);
        Mode m;
        m.id = codeQuatre(champs[0], "modes.tsv");
        m.nom = champs[1];
        // Text that is not a number makes these conversions throw a standard exception, which the
        // loader reports like any other fault.
        m.largeur = std::stol(champs[2]);
        m.hauteur = std::stol(champs[3]);
        m.duree = std::stoll(champs[4]);
        m.echelle = std::stoll(champs[5]);
        m.champs = codeChamps(champs[6], "modes.tsv");
        std::istringstream pixels(champs[7]);
        for (std::string p; std::getline(pixels, p, ',');) m.pixels.push_back(codeQuatre(p, "modes.tsv"));
        modes.push_back(std::move(m));
    }
    return modes;
}

std::shared_ptr<Installation> analyser(const json& j) {
    verifierCles(j, "installation",
                 {"pilote", "version", "journal", "enregistrement", "enregistrees", "empreintes", "verrous", "cartes"});
    auto inst = std::make_shared<Installation>();
    lire(j, "pilote", "installation", inst->pilote);
    lireNullable(j, "version", "installation", inst->version);
    lire(j, "empreintes", "installation", inst->empreintes);
    std::string chemin;
    if (lire(j, "verrous", "installation", chemin)) {
        if (chemin.empty()) faute("verrous", "chemin de dossier attendu");
        inst->verrous = chemin;
    }
    // Files are opened during the analysis, so they may already have been created when a later key
    // is refused; dropping the unfinished installation closes them.
    if (lire(j, "journal", "installation", chemin)) inst->journal = ouvrir(chemin, "journal");
    if (lire(j, "enregistrement", "installation", chemin)) inst->enregistrement = ouvrir(chemin, "enregistrement");
    // Must come after "enregistrement", whose result it tests. Leaving the key out records every
    // image, whereas an empty array records none.
    if (auto it = j.find("enregistrees"); it != j.end()) {
        if (!inst->enregistrement) faute("enregistrees", "sans « enregistrement », rien à enregistrer");
        inst->enregistrees = rangs(*it, "enregistrees");
    }
    const std::vector<Mode> modesDefaut = lireModesTsv(modesParDefaut);
    // An empty array gives an installation with no card, while an absent key gives one default
    // card.
    if (auto it = j.find("cartes"); it != j.end()) {
        if (!it->is_array()) faute("cartes", "tableau attendu");
        for (size_t i = 0; i < it->size(); ++i) inst->cartes.push_back(lireCarte((*it)[i], (int) i, modesDefaut));
    } else {
        inst->cartes.push_back(lireCarte(json::object(), 0, modesDefaut));
    }
    return inst;
}

// Returns null both when reading failed and when the description turns the driver off. Callers
// share ownership, so the installation they hold outlives a reload.
std::shared_ptr<Installation> installation() {
    std::lock_guard<std::mutex> garde(verrouInstallation);
    if (!installationLue) {
        installationCourante = charger();
        installationLue = true;
    }
    if (installationCourante && !installationCourante->pilote) return nullptr;
    return installationCourante;
}

void relireInstallation() {
    std::lock_guard<std::mutex> garde(verrouInstallation);
    // A failed reload puts null in place of the previous installation, which is not kept as a
    // fallback.
    installationCourante = charger();
    installationLue = true;
}

}  // namespace virtuelle
