// Les petits outils de texte et la discipline des lignes de sortie.
#include "sortie.hpp"

#include "soutien/processus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// --- json ---

struct CasJson {
    // Ends up as the suffix of the test's name through the generator at the end of the table, so
    // GoogleTest needs it to be unique and made of letters, digits and underscores.
    const char* nom;
    // A std::string and not a const char*, so that the zero_interieur case keeps its null byte and
    // what follows: "a\0b"s holds three bytes.
    std::string entree;
    std::string attendu;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in place
// of its raw bytes, some of which are not valid UTF-8.
void PrintTo(const CasJson& c, std::ostream* os) { *os << c.nom; }

class Json : public testing::TestWithParam<CasJson> {};

TEST_P(Json, Echappement) { EXPECT_EQ(json(GetParam().entree), GetParam().attendu); }

INSTANTIATE_TEST_SUITE_P(
    Cas, Json,
    testing::Values(CasJson{"vide", "", "\"\""},
                    CasJson{"simple", "Hp25", "\"Hp25\""},
                    CasJson{"guillemet", "a\"b", "\"a\\\"b\""},
                    CasJson{"barre", "\\", "\"\\\\\""},
                    CasJson{"saut_de_ligne", "a\nb", "\"a\\u000ab\""},
                    CasJson{"tab_retour", "\t\r", "\"\\u0009\\u000d\""},
                    CasJson{"octet_1f", "\x1f", "\"\\u001f\""},
                    CasJson{"octet_01", "\x01", "\"\\u0001\""},
                    CasJson{"del_tel_quel", "\x7f", "\"\x7f\""},
                    CasJson{"barre_oblique_telle_quelle", "a/b", "\"a/b\""},
                    CasJson{"accent_utf8", "\xc3\xa9", "\"\xc3\xa9\""},
                    CasJson{"utf8_trois_et_quatre_octets", "\xe2\x82\xac\xf0\x9d\x84\x9e", "\"\xe2\x82\xac\xf0\x9d\x84\x9e\""},
                    CasJson{"utf8_bornes", "\xc2\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\"\xc2\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},
                    // Des octets qui ne forment pas d'UTF-8 : écrits par leur valeur.
                    CasJson{"octets_hauts_isoles", "\xff\x80", "\"\\u00ff\\u0080\""},
                    CasJson{"tete_sans_suite", "a\xc3", "\"a\\u00c3\""},
                    CasJson{"tete_suivie_d_ascii", "\xc3(", "\"\\u00c3(\""},
                    CasJson{"trop_long", "\xc0\xaf", "\"\\u00c0\\u00af\""},
                    CasJson{"surrogat", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
                    CasJson{"au_dela_de_10ffff", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
                    CasJson{"invalide_puis_valide", "\xff\xc3\xa9", "\"\\u00ff\xc3\xa9\""},
                    CasJson{"zero_interieur", "a\0b"s, "\"a\\u0000b\""},
                    CasJson{"melange", "\"\\\n\"", "\"\\\"\\\\\\u000a\\\"\""}),
    [](const auto& info) { return std::string(info.param.nom); });

// Quels que soient les octets, le résultat est une chaîne JSON que nlohmann-json lit, sans
// octet de contrôle brut ; un texte UTF-8 valide est relu tel quel.
TEST(JsonTousOctets, ToujoursLisible) {
    std::vector<std::string> textes;
    std::string tous;
    for (int o = 0; o < 256; ++o) {
        tous.push_back(static_cast<char>(o));
        textes.emplace_back(1, static_cast<char>(o));
        // The three bytes added give any lead byte something to continue with: C3 takes one and
        // leaves two stray, E2 takes two, F1 takes all three. Valid and broken sequences thus
        // appear side by side in the same text.
        textes.push_back(std::string(1, static_cast<char>(o)) + "\xa9\x80\x80");
    }
    textes.push_back(tous);
    // The seed is fixed and mt19937's sequence is set by the standard, so a failing text comes
    // back identically on the next run.
    std::mt19937 alea(12345);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 11, so the empty text is drawn too.
        std::string t(alea() % 12, '\0');
        for (auto& c : t) c = static_cast<char>(alea() % 256);
        textes.push_back(t);
    }
    textes.push_back("Carte \xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \"8K\"\n");
    for (const auto& t : textes) {
        const std::string r = json(t);
        // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative
        // and fail the comparison with 0x20.
        for (unsigned char o : r) ASSERT_GE(o, 0x20) << "octet de contrôle non échappé dans " << r;
        // With exceptions turned off, a parse failure gives a discarded value, which is_string
        // rejects on the next line.
        const auto lu = nlohmann::json::parse(r, nullptr, false);
        ASSERT_TRUE(lu.is_string()) << "illisible : " << r;
        bool valide = true;
        try {
            (void)nlohmann::json(t).dump();  // la bibliothèque refuse l'UTF-8 mal formé
        } catch (const nlohmann::json::type_error&) {
            valide = false;
        }
        if (valide) {
            EXPECT_EQ(lu.get<std::string>(), t);
        }
    }
}

// --- quatre, versQuatre ---

struct CasCode {
    const char* texte;  // nul : pointeur nul
    uint32_t code;
};

TEST(VersQuatre, Table) {
    // The first character lands in the highest byte: 'H' 48, 'p' 70, '2' 32, '5' 35 give
    // 0x48703235. Length is counted in bytes, not characters, and a text of any length but four
    // gives 0.
    const CasCode table[] = {
        {nullptr, 0},
        {"", 0},
        {"Hp2", 0},
        {"Hp250", 0},
        {"1080i50", 0},
        {"Hp25", 0x48703235},
        {"v210", 0x76323130},
        {"IMG ", 0x494D4720},
        {"FIN ", 0x46494E20},
        {"\xff\xfe\x80\x01", 0xFFFE8001},  // octets pris non signés
        {"ab\xc3\xa9", 0x6162C3A9},        // deux ASCII et un caractère UTF-8 de deux octets
    };
    for (const auto& c : table)
        EXPECT_EQ(versQuatre(c.texte), c.code) << (c.texte ? c.texte : "(nul)");
}

TEST(Quatre, Table) {
    const struct {
        uint32_t code;
        std::string texte;
    } table[] = {
        {0, ""},
        {0x48703235, "Hp25"},
        {0x48700000, "Hp"},
        {0x48007032, "H"},  // coupé au premier octet nul, même suivi d'autres
        {0x00487032, ""},
        {0x70736620, "psf "},
        {0xFFFE8001, "\xff\xfe\x80\x01"},
    };
    for (const auto& c : table) EXPECT_EQ(quatre(c.code), c.texte) << std::hex << c.code;
}

// The round trip holds for four non-null bytes. Spaces must survive untrimmed, as in "pal ", while
// a null byte would cut the text short.
TEST(Quatre, AllerRetour) {
    for (const char* t : {"Hp25", "v210", "2vuy", "R12L", "pal ", "    ", "\x01\x02\x03\x04", "\xff\xff\xff\xff", "a\xc3\xa9z"})
        EXPECT_EQ(quatre(versQuatre(t)), t);
}

// --- texte ---

long compte(CFStringRef s) {
#if defined(__APPLE__)
    // Reads the counter without changing it; the string must still be alive, so the caller has to
    // hold a reference of its own.
    return CFGetRetainCount(s);
#else
    return s->tete.compte.load();
#endif
}

std::string repete(const std::string& motif, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += motif;
    return r;
}

TEST(Texte, NulDonneVide) { EXPECT_EQ(texte(nullptr), ""); }

TEST(Texte, ConvertitEtRendLaReference) {
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "Carte \xc3\xa9 \"8K\"", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    CFRetain(s);  // une référence de plus, pour voir celle que texte rend
    EXPECT_EQ(texte(s), "Carte \xc3\xa9 \"8K\"");
    // Creation gives one reference, CFRetain makes two, and texte gives one back, leaving 1.
    // Without the extra CFRetain, texte would release the last reference and this line would read
    // a freed string.
    EXPECT_EQ(compte(s), 1);
    CFRelease(s);
}

// Un texte trop long pour 511 octets : on garde le plus long début fait de caractères
// entiers, jamais un caractère coupé.
struct CasLong {
    const char* nom;
    // Shifts the repeated characters by a few bytes, so that the 511-byte limit falls at a
    // different place inside a character.
    std::string tete;   // préfixe, une fois
    std::string motif;  // un caractère, répété
    size_t fois;
};

void PrintTo(const CasLong& c, std::ostream* os) { *os << c.nom; }

class TexteLong : public testing::TestWithParam<CasLong> {};

TEST_P(TexteLong, CoupeEntreDeuxCaracteres) {
    const auto& c = GetParam();
    const std::string complet = c.tete + repete(c.motif, c.fois);
    // Starts from the full count and drops whole characters until the text fits. For
    // deux_octets_decale, 1 + 300 × 2 = 601 is too long and the loop stops at 255, since 1 + 255 ×
    // 2 = 511.
    size_t entiers = c.fois;
    while (c.tete.size() + entiers * c.motif.size() > 511) --entiers;
    const std::string attendu = c.tete + repete(c.motif, entiers);

    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, complet.c_str(), kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    // texte gives back the reference created above, so no CFRelease follows; adding one would
    // release the string twice.
    const std::string r = texte(s);
    EXPECT_LE(r.size(), 511u);
    EXPECT_EQ(r, attendu) << "longueur rendue " << r.size() << ", attendue " << attendu.size();
}

// Heads of 0 to 3 bytes before four-byte characters leave 3, 2, 1 and 0 unused bytes below 511, so
// the cut is tried at each offset. The three-byte cases do the same with 1, 0 and 2 unused bytes.
INSTANTIATE_TEST_SUITE_P(
    Cas, TexteLong,
    testing::Values(CasLong{"ascii_511_tient", "", "a", 511},
                    CasLong{"ascii_512", "", "a", 512},
                    CasLong{"deux_octets_tient", "a", "\xc3\xa9", 255},
                    CasLong{"deux_octets", "", "\xc3\xa9", 300},
                    CasLong{"deux_octets_decale", "a", "\xc3\xa9", 300},
                    CasLong{"trois_octets", "", "\xe2\x82\xac", 200},
                    CasLong{"trois_octets_decale_1", "a", "\xe2\x82\xac", 200},
                    CasLong{"trois_octets_decale_2", "ab", "\xe2\x82\xac", 200},
                    CasLong{"quatre_octets", "", "\xf0\x9d\x84\x9e", 200},
                    CasLong{"quatre_octets_decale_1", "a", "\xf0\x9d\x84\x9e", 200},
                    CasLong{"quatre_octets_decale_2", "ab", "\xf0\x9d\x84\x9e", 200},
                    CasLong{"quatre_octets_decale_3", "abc", "\xf0\x9d\x84\x9e", 200}),
    [](const auto& info) { return std::string(info.param.nom); });

// --- dire, erreur : ce qui arrive vraiment sur le descripteur 1 ---

// Détourne le descripteur 1 vers un fichier le temps d'un essai.
class CaptureSortie {
public:
    explicit CaptureSortie(const std::filesystem::path& fichier) : fichier_(fichier) {
        // Empties the stdio buffer while descriptor 1 is still the real output; otherwise text
        // printed earlier could end up in the captured file.
        std::fflush(stdout);
        garde_ = dup(1);
        int fd = open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (garde_ < 0 || fd < 0) throw std::runtime_error("capture de la sortie impossible");
        // From here descriptor 1 refers to the file by itself, so fd can be closed without ending
        // the capture.
        dup2(fd, 1);
        close(fd);
    }
    // Can be called more than once: the first call restores the output and sets garde_ to -1,
    // later ones just read the file again. The destructor relies on this after a test has already
    // called it.
    std::string finir() {
        if (garde_ >= 0) {
            // Must come before dup2: lines still queued when descriptor 1 is restored would go to
            // the real output and be absent from the file.
            attendreSortie(std::chrono::seconds(10));  // `dire` ne fait que mettre en file
            dup2(garde_, 1);
            close(garde_);
            garde_ = -1;
        }
        return soutien::lireFichier(fichier_);
    }
    ~CaptureSortie() { finir(); }

private:
    std::filesystem::path fichier_;
    // The saved copy of the real output; -1 means there is nothing left to restore.
    int garde_ = -1;
};

TEST(Erreur, UneLigneExacte) {
    const struct {
        std::string quoi;
        std::string ligne;
    } table[] = {
        {"carte introuvable", "{\"ev\":\"erreur\",\"quoi\":\"carte introuvable\"}\n"},
        {"message inconnu : ABCD", "{\"ev\":\"erreur\",\"quoi\":\"message inconnu : ABCD\"}\n"},
        {"format inconnu de la carte : ", "{\"ev\":\"erreur\",\"quoi\":\"format inconnu de la carte : \"}\n"},
        {"a\"b\nc\0d"s, "{\"ev\":\"erreur\",\"quoi\":\"a\\\"b\\u000ac\\u0000d\"}\n"},
        {"m\xc3\xa9moire", "{\"ev\":\"erreur\",\"quoi\":\"m\xc3\xa9moire\"}\n"},
    };
    soutien::Dossier dossier;
    for (const auto& c : table) {
        // A new capture for each row truncates the same file, so a row is compared with its own
        // line alone.
        CaptureSortie capture(dossier.chemin("sortie"));
        erreur(c.quoi);
        // finir restores descriptor 1 before the comparison can report anything, so a failure
        // message goes to the real output and not into the file.
        EXPECT_EQ(capture.finir(), c.ligne);
    }
}

// Deux fils qui parlent en même temps : chaque ligne arrive entière, jamais mêlée à une
// autre, même plus longue que PIPE_BUF (écrite alors en plusieurs morceaux).
TEST(Dire, DeuxFilsDesLignesEntieres) {
    const int parFil = 300;
    const std::string ligneA = "{\"ev\":\"a\",\"x\":\"" + std::string(9000, 'a') + "\"}";
    const std::string ligneB = "{\"ev\":\"b\",\"x\":\"" + std::string(9000, 'b') + "\"}";
    soutien::Dossier dossier;
    std::string sortie;
    {
        CaptureSortie capture(dossier.chemin("sortie"));
        std::thread a([&] {
            for (int i = 0; i < parFil; ++i) dire(ligneA);
        });
        std::thread b([&] {
            // Passes a const char* where the other thread passes a std::string, so both ways of
            // calling dire are exercised.
            for (int i = 0; i < parFil; ++i) dire(ligneB.c_str());
        });
        // Both threads must be done before finir, so that all 600 lines have been handed to dire
        // when it waits for the queue to empty.
        a.join();
        b.join();
        sortie = capture.finir();
    }
    int nA = 0, nB = 0, autres = 0;
    size_t debut = 0;
    // debut always points just past the last newline found. Text left without a newline is not
    // counted as a line, but the check after the loop sees it: for "a\nb", debut stops at 2 while
    // the size is 3.
    for (size_t fin; (fin = sortie.find('\n', debut)) != std::string::npos; debut = fin + 1) {
        const std::string ligne = sortie.substr(debut, fin - debut);
        if (ligne == ligneA) ++nA;
        else if (ligne == ligneB) ++nB;
        else ++autres;
    }
    EXPECT_EQ(debut, sortie.size()) << "la sortie ne finit pas par un saut de ligne";
    EXPECT_EQ(nA, parFil);
    EXPECT_EQ(nB, parFil);
    // Two lines mixed together match neither model and are counted here; a lost line shows up in
    // nA or nB instead.
    EXPECT_EQ(autres, 0);
}

// --- formater ---

TEST(Formater, CourtCommeSnprintfLongEntier) {
    EXPECT_EQ(formater(16, "{\"n\":%d}", 42), "{\"n\":42}");
    // Le texte de 15 octets tient dans 16 ; celui de 16 n'y tient pas et revient entier.
    EXPECT_EQ(formater(16, "%s", "123456789012345"), "123456789012345");
    EXPECT_EQ(formater(16, "%s", "1234567890123456"), "1234567890123456");
    const std::string long_(5000, 'x');
    // The long value sits in the middle, so the text after it must survive as well: 5016 bytes
    // come back although the size given is 512.
    EXPECT_EQ(formater(512, "{\"nom\":\"%s\",\"n\":%lld}", long_.c_str(), 7LL), "{\"nom\":\"" + long_ + "\",\"n\":7}");
}

}  // namespace
