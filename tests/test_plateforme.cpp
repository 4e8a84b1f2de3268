// Ce qui diffère d'un système à l'autre : les chaînes du pilote (CFStringRef rendue par
// CFRelease, ou const char* de malloc rendue par free) et l'identifiant IUnknown. Les deux
// façons sont essayées ici, quelle que soit celle de l'en-tête de cette construction ;
// l'essai de construction contre un SDK de doublure en const char* (Plateforme.sdk_chaines)
// montre le programme entier sur l'autre. Une chaîne oubliée ou rendue deux fois se voit
// sous AddressSanitizer.
#include "plateforme.hpp"
#include "sortie.hpp"
#include "soutien/processus.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::string repete(const std::string& motif, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += motif;
    return r;
}

struct Copie {
    bool entiere;
    std::string contenu;
};

// Chaque façon de recevoir une chaîne du pilote : une chaîne neuve, prise et rendue.
Copie parCoreFoundation(const std::string& s, size_t taille) {
    CFStringRef chaine = CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
    std::string tampon(taille, '\x7f');
    const bool entiere = prendreChaine(chaine, tampon.data(), taille);
    return {entiere, std::string(tampon.c_str())};
}

Copie parMalloc(const std::string& s, size_t taille) {
    const char* chaine = strdup(s.c_str());
    std::string tampon(taille, '\x7f');
    const bool entiere = prendreChaine(chaine, tampon.data(), taille);
    return {entiere, std::string(tampon.c_str())};
}

TEST(ChainesDuPilote, LesDeuxFaconsCopientEtCoupentDeMeme) {
    const struct {
        std::string chaine;
        size_t taille;
        bool entiere;
        std::string contenu;  // avant la coupe entre caractères, que fait texte
    } cas[] = {
        {"", 1, true, ""},
        {"Carte \xc3\xa9", 512, true, "Carte \xc3\xa9"},
        {repete("a", 511), 512, true, repete("a", 511)},
        {repete("a", 512), 512, false, repete("a", 511)},
        {"abc", 3, false, "ab"},
        {"abc", 4, true, "abc"},
        {"\xc3\xa9\xc3\xa9", 4, false, "\xc3\xa9\xc3"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(testing::Message() << c.chaine.size() << " octets dans " << c.taille);
        for (const Copie& r : {parCoreFoundation(c.chaine, c.taille), parMalloc(c.chaine, c.taille)}) {
            EXPECT_EQ(r.entiere, c.entiere);
            EXPECT_EQ(r.contenu, c.contenu);
        }
    }
}

// Nulle : rien n'est écrit. Sans place : rien n'est écrit, mais la chaîne est rendue quand
// même (sous AddressSanitizer, une fuite sinon).
TEST(ChainesDuPilote, NulleOuSansPlace) {
    char tampon[4] = "xyz";
    EXPECT_FALSE(prendreChaine(static_cast<const char*>(nullptr), tampon, sizeof tampon));
    EXPECT_FALSE(prendreChaine(static_cast<CFStringRef>(nullptr), tampon, sizeof tampon));
    EXPECT_FALSE(prendreChaine(strdup("abc"), tampon, 0));
    EXPECT_FALSE(prendreChaine(CFStringCreateWithCString(kCFAllocatorDefault, "abc", kCFStringEncodingUTF8), tampon, 0));
    EXPECT_STREQ(tampon, "xyz");
}

TEST(IdentifiantIUnknown, ParCoreFoundationEtParOctetsDeMeme) {
    REFIID inconnu;
    std::memcpy(&inconnu, octetsIUnknown, sizeof inconnu);
    const CFUUIDBytes parCoreFoundation = CFUUIDGetUUIDBytes(IUnknownUUID);
    EXPECT_EQ(std::memcmp(&parCoreFoundation, octetsIUnknown, 16), 0) << "00000000-0000-0000-C000-000000000046";
    EXPECT_TRUE(estIUnknown(inconnu));
    EXPECT_TRUE(estIUnknownParOctets(inconnu));
    // Un seul octet de différence, à chaque place : ce n'est plus IUnknown.
    for (size_t i = 0; i < 16; ++i) {
        REFIID voisin = inconnu;
        reinterpret_cast<unsigned char*>(&voisin)[i] ^= 0x01;
        EXPECT_FALSE(estIUnknown(voisin)) << "octet " << i;
        EXPECT_FALSE(estIUnknownParOctets(voisin)) << "octet " << i;
    }
    for (const REFIID& autre : {IID_IDeckLinkVideoFrame_v14_2_1, IID_IDeckLinkVideoFrameMetadataExtensions}) {
        EXPECT_FALSE(estIUnknown(autre));
        EXPECT_FALSE(estIUnknownParOctets(autre));
    }
}

// Le programme trouve la carte à côté de son vrai fichier, pas à côté du nom par lequel on
// l'a lancé : par un lien posé ailleurs (argv[0] y mènerait à un dossier sans carte).
TEST(DossierExecutable, LaCarteSeTrouveParUnLien) {
    soutien::Dossier dossier;
    const auto lien = dossier.chemin("vormel-sdi");
    std::filesystem::create_symlink(VORMEL_BINAIRE, lien);
    const auto environnement = dossier.installation({{"cartes", {{{"nom", "Par le lien"}}}}});
    const auto r = soutien::executer({"liste"}, environnement, {}, std::chrono::seconds(30), lien.string());
    ASSERT_EQ(r.statut, 0) << r.erreurs;
    const auto document = nlohmann::json::parse(r.sortie);
    EXPECT_TRUE(document.value("pilote", false)) << r.sortie;
    ASSERT_EQ(document["cartes"].size(), 1u) << r.sortie;
    EXPECT_EQ(document["cartes"][0].value("nom", ""), "Par le lien");
}

}  // namespace
