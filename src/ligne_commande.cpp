// La lecture des options de `joue` et les textes d'aide (voir ligne_commande.hpp). Fil
// principal seul, sans état.
#include "ligne_commande.hpp"

#include "joue/joue.hpp"
#include "revision.hpp"
#include "sortie.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The text goes in as typed, unescaped; main passes the whole note through json() before it is
// printed.
std::string cite(const char* s) { return std::string("« ") + s + " »"; }

// Tells how far strtoll got through the text. lireEntier writes a note for each of these except
// entiere. A number that is both too large and followed by other characters counts as saturee,
// because the range is tested first.
enum class Lecture { entiere, sansChiffre, enPartie, saturee };
// valeur can be used whatever lecture says: it is 0 when no digit was found and the nearest bound
// when the number was out of range.
struct Nombre {
    int valeur;
    Lecture lecture;
};

// Comme atoi (blancs, signe, chiffres jusqu'au premier autre caractère, 0 sans chiffre),
// mais une valeur hors des entiers 32 bits sature au lieu d'être indéfinie ; dit en plus si
// le texte entier était un nombre.
Nombre lireNombre(const char* s) {
    char* fin = nullptr;
    // strtoll itself stops at the long long bounds on overflow, so even a thirty-digit number
    // falls into one of the two range tests below, without errno being read.
    const long long v = std::strtoll(s, &fin, 10);
    // Must come before the last return: an empty text leaves fin on the final zero and would
    // otherwise pass for a whole number.
    if (fin == s) return {0, Lecture::sansChiffre};
    // 2147483648 becomes 2147483647 with saturee, while 2147483647 itself goes through as an
    // ordinary number.
    if (v > INT32_MAX) return {INT32_MAX, Lecture::saturee};
    if (v < INT32_MIN) return {INT32_MIN, Lecture::saturee};
    // The cast loses nothing, since both bounds were tested above. "12abc" gives 12 and enPartie,
    // and so does "12 " with a trailing blank; a leading blank is skipped by strtoll, so " 12" is
    // entiere.
    return {static_cast<int>(v), *fin == '\0' ? Lecture::entiere : Lecture::enPartie};
}

int lireEntier(const char* nom, const char* valeur, std::vector<std::string>& notes) {
    const Nombre n = lireNombre(valeur);
    // Each case that leaves the switch must set this: a new Lecture value without its case would
    // append a null pointer to the note.
    const char* pourquoi = nullptr;
    switch (n.lecture) {
    case Lecture::entiere: return n.valeur;
    case Lecture::sansChiffre: pourquoi = " n'est pas un nombre"; break;
    case Lecture::enPartie: pourquoi = " n'est un nombre qu'au début"; break;
    case Lecture::saturee: pourquoi = " dépasse les entiers 32 bits"; break;
    }
    // For --voies 8x the note reads: option --voies : « 8x » n'est un nombre qu'au début, lu comme
    // 8.
    notes.push_back(std::string("option ") + nom + " : " + cite(valeur) + pourquoi + ", lu comme " +
                    std::to_string(n.valeur));
    return n.valeur;
}

uint32_t lireCode(const char* nom, const char* valeur, std::vector<std::string>& notes) {
    const uint32_t code = versQuatre(valeur);
    // The length is in bytes, so an accented letter in UTF-8 counts for two. Four bytes that match
    // no known mode or format raise no note here.
    if (std::strlen(valeur) != 4)
        notes.push_back(std::string("option ") + nom + " : " + cite(valeur) + " n'a pas quatre octets, lu comme le code 0");
    return code;
}

std::string texteCode(uint32_t code) { return code == 0 ? "le code 0" : quatre(code); }

// Ce que garde une option connue quand sa dernière occurrence, en fin de ligne, n'a pas de valeur.
std::string valeurGardee(const std::string& nom, const OptionsJoue& o) {
    // Read after all the pairs, so the answer includes earlier occurrences: "--carte 3 --carte"
    // reports that 3 remains.
    if (nom == "--carte") return std::to_string(o.demande.carte);
    if (nom == "--mode") return texteCode(o.demande.mode);
    if (nom == "--pixel") return texteCode(o.demande.pixel);
    if (nom == "--voies") return std::to_string(o.demande.voies);
    if (nom == "--avance") return std::to_string(o.demande.avance);
    if (nom == "--entree")
        return o.demande.entree == DemandeJoue::Entree::tcp       ? "tcp"
               : o.demande.entree == DemandeJoue::Entree::memoire ? "memoire"
                                                                  : "aucune entrée en plus";
    // Reached by elimination, for --journal-diffusion. An option added to estOption needs its own
    // branch above, or its note would describe the journal.
    return o.demande.journal ? cite(o.demande.journal->c_str()) : "sans journal";
}

bool estOption(const std::string& nom) {
    // Keep this list in step with the comparisons in lireOptionsJoue: a name missing here would be
    // reported as unknown when it comes last without a value.
    for (const char* connue : {"--carte", "--mode", "--pixel", "--voies", "--avance", "--entree", "--journal-diffusion"})
        if (nom == connue) return true;
    return false;
}

void lireEntree(const char* valeur, OptionsJoue& o) {
    // La dernière entrée nommée l'emporte ; toute autre valeur n'en demande aucune.
    using Entree = DemandeJoue::Entree;
    // A reference, so the assignment below writes straight into the request.
    Entree& e = o.demande.entree;
    e = std::strcmp(valeur, "tcp") == 0 ? Entree::tcp : std::strcmp(valeur, "memoire") == 0 ? Entree::memoire : Entree::standard;
    // Only the note depends on avecMemoire(): the request keeps Entree::memoire either way.
    if (e == Entree::tcp || (e == Entree::memoire && avecMemoire())) return;
    if (e == Entree::memoire)
        o.notes.push_back("option --entree : memoire n'existe qu'à partir de la révision 4, cette option n'ouvre aucune entrée");
    else
        o.notes.push_back("option --entree : " + cite(valeur) + " inconnue, cette option n'ouvre aucune entrée");
}

}  // namespace

OptionsJoue lireOptionsJoue(int n, const char* const* arguments) {
    OptionsJoue o;
    int i = 0;
    // Stopping at i + 1 < n guarantees that a value exists for each name. With "--crate --voies
    // 8", the unknown first name takes "--voies" as its value, and "8" is left over for the test
    // after the loop.
    for (; i + 1 < n; i += 2) {
        const char* nom = arguments[i];
        const char* valeur = arguments[i + 1];
        // A repeated option overwrites the value but not the notes: "--voies x --voies 8" plays
        // with 8 and still reports x.
        if (std::strcmp(nom, "--carte") == 0) o.demande.carte = lireEntier(nom, valeur, o.notes);
        else if (std::strcmp(nom, "--mode") == 0) o.demande.mode = lireCode(nom, valeur, o.notes);
        else if (std::strcmp(nom, "--pixel") == 0) o.demande.pixel = lireCode(nom, valeur, o.notes);
        else if (std::strcmp(nom, "--voies") == 0) o.demande.voies = lireEntier(nom, valeur, o.notes);
        else if (std::strcmp(nom, "--avance") == 0) o.demande.avance = lireEntier(nom, valeur, o.notes);
        else if (std::strcmp(nom, "--entree") == 0) lireEntree(valeur, o);
        // Un chemin vide n'a pas de note : la mise en place le refuse (statut 10).
        else if (std::strcmp(nom, "--journal-diffusion") == 0) o.demande.journal = valeur;
        else {
            // Un nom inconnu prend l'argument qui le suit, même s'il ressemble à une option.
            o.notes.push_back("option inconnue " + cite(nom) + " ignorée, avec l'argument qui la suit : " + cite(valeur));
        }
    }
    // True only for an odd number of arguments; i is then the last one.
    if (i < n) {
        const std::string nom = arguments[i];
        if (estOption(nom)) o.notes.push_back("option " + nom + " ignorée, sans valeur : reste " + valeurGardee(nom, o));
        else o.notes.push_back("option inconnue " + cite(nom.c_str()) + " ignorée, sans valeur");
    }
    // Les valeurs que la mise en place ramène, dites avant elle.
    if (const int voies = normaliserVoies(o.demande.voies); voies != o.demande.voies)
        o.notes.push_back("option --voies : " + std::to_string(o.demande.voies) + " remplacé par " + std::to_string(voies) +
                          " (0, 2, 8 ou 16)");
    // Compared after the loop, so only the value finally kept is judged. The request itself stays
    // unchanged; the note just announces the replacement.
    if (const int avance = normaliserAvance(o.demande.avance); avance != o.demande.avance)
        o.notes.push_back("option --avance : " + std::to_string(o.demande.avance) + " ramené à " + std::to_string(avance) +
                          " (de 2 à 16)");
    return o;
}

std::string texteVersion() { return std::string("vormel-sdi ") + VORMEL_VERSION + " révision " + std::to_string(revisionProgramme) + "\n"; }

std::string texteAide() {
    // Same test as in lireEntree, so the help offers memoire only where asking for it raises no
    // note.
    const char* entree = avecMemoire()
                             ? "  --entree tcp|memoire         les images aussi sur une porte TCP locale, ou par mémoire partagée\n"
                             : "  --entree tcp                 les images aussi sur une porte TCP locale\n";
    // VORMEL_VERSION is joined to its neighbours by the compiler, so it must remain a string
    // literal. The defaults shown in parentheses are plain text: a change in
    // OptionsJoue::parDefaut or DemandeJoue has to be copied here by hand.
    return "vormel-sdi " VORMEL_VERSION " révision " + std::to_string(revisionProgramme) +
           " : joue des images et du son sur la sortie SDI ou HDMI d'une carte DeckLink,\n"
           "piloté par un processus parent.\n"
           "\n"
           "usage : vormel-sdi liste\n"
           "        vormel-sdi joue [--option valeur]...\n"
           "        vormel-sdi --help | --version\n"
           "\n"
           "  liste   l'inventaire des cartes et de leurs modes, un document JSON sur la sortie standard\n"
           "  joue    ouvre une carte et joue ce que le parent envoie sur l'entrée standard (messages\n"
           "          étiquetés) ; une ligne JSON par événement sur la sortie standard\n"
           "\n"
           "Options de joue, chacune suivie de sa valeur, dans n'importe quel ordre (la dernière\n"
           "l'emporte) ; entre parenthèses, la valeur par défaut :\n"
           "  --carte N                    la carte, par son index dans liste (0)\n"
           "  --mode CODE                  le mode d'affichage, l'id de quatre caractères de liste (Hp25)\n"
           "  --pixel v210|2vuy|R12L       le format de pixel (v210) ; R12L impose l'entrée TCP\n"
           "  --voies 0|2|8|16             les voies de son embarqué (2) ; 0 : pas de son\n"
           "  --avance N                   les images en file avant le départ, de 2 à 16 (4)\n" +
           entree +
           "  --journal-diffusion FICHIER  ajoute à FICHIER le journal de diffusion de la séance\n"
           "\n"
           "Ce que joue ne prend pas tel quel (une option inconnue, un nombre illisible, une valeur\n"
           "ramenée) est dit par une ligne {\"ev\":\"note\",\"quoi\":...} avant pret.\n"
           "\n"
           "Statuts : 0 fini ; 2 usage ; 3 à 10 mise en place impossible, dite par une ligne erreur.\n"
           "Le guide du protocole (protocole.md) décrit les messages, les événements et les statuts.\n";
}
