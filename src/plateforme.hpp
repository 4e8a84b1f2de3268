// Ce qui diffère d'un système à l'autre dans l'interface du pilote, et rien d'autre : le
// type des chaînes que le pilote donne et la façon de les rendre, l'identifiant IUnknown,
// le type booléen des méthodes du pilote.
//
// Tout se lit dans l'en-tête contre lequel le programme est compilé (celui du constructeur,
// ou les déclarations du projet pour la carte virtuelle) : le reste du programme écrit
// `ChainePilote` et `BooleenPilote` là où l'en-tête a ses propres types, et se compile sans
// changement contre un en-tête qui épelle les chaînes en CFStringRef (macOS, carte
// virtuelle) comme en const char* (Linux).
//
// Propriété : une chaîne obtenue du pilote appartient à l'appelant. Une CFStringRef se rend
// par CFRelease ; une const char* du pilote Linux a été allouée par malloc et se rend par
// free. `prendreChaine` fait l'un ou l'autre selon le type ; rien d'autre ne rend de chaîne.
// Sans état, sûr sur tout fil.
#ifndef VORMEL_PLATEFORME_HPP
#define VORMEL_PLATEFORME_HPP

#include "DeckLinkAPI.h"

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>

// CoreFoundation est là sur macOS, et ailleurs quand l'en-tête a pris la doublure du projet.
#if defined(__APPLE__) || defined(VORMEL_DOUBLURE_COREFOUNDATION_H)
#define VORMEL_AVEC_COREFOUNDATION 1
#else
#define VORMEL_AVEC_COREFOUNDATION 0
#endif

namespace plateforme {
// Le type pointé par le dernier paramètre d'une méthode (un paramètre de sortie).
template <class Methode>
struct SortieDe;
template <class Classe, class Resultat, class... Parametres>
struct SortieDe<Resultat (Classe::*)(Parametres...)> {
    using type = std::remove_pointer_t<std::tuple_element_t<sizeof...(Parametres) - 1, std::tuple<Parametres...>>>;
};
}  // namespace plateforme

// La chaîne du pilote, telle que l'en-tête la donne par IDeckLink::GetModelName.
using ChainePilote = plateforme::SortieDe<decltype(&IDeckLink::GetModelName)>::type;
// Le booléen des méthodes du pilote, tel que l'en-tête le donne par GetFlag.
using BooleenPilote = plateforme::SortieDe<decltype(&IDeckLinkProfileAttributes::GetFlag)>::type;

// Copie la chaîne en UTF-8 dans `tampon` (`taille` octets, zéro final compris), puis la rend,
// toujours. Vrai si elle y tient entière ; sinon le tampon garde ses `taille` - 1 premiers
// octets, coupés sans égard aux caractères. Nulle : rien n'est copié, faux.
inline bool prendreChaine(const char* chaine, char* tampon, size_t taille) {
    if (!chaine) return false;
    if (taille == 0) {
        std::free(const_cast<char*>(chaine));
        return false;
    }
    const size_t longueur = std::strlen(chaine);
    const bool entiere = longueur < taille;
    const size_t copies = entiere ? longueur : taille - 1;
    std::memcpy(tampon, chaine, copies);
    tampon[copies] = 0;
    std::free(const_cast<char*>(chaine));
    return entiere;
}

#if VORMEL_AVEC_COREFOUNDATION
inline bool prendreChaine(CFStringRef chaine, char* tampon, size_t taille) {
    if (!chaine) return false;
    const bool entiere =
        taille > 0 && CFStringGetCString(chaine, tampon, static_cast<CFIndex>(taille), kCFStringEncodingUTF8);
    CFRelease(chaine);
    return entiere;
}
#endif

namespace plateforme {
template <class Chaine>
concept ChaineConnue = requires(Chaine chaine, char* tampon) {
    { prendreChaine(chaine, tampon, size_t{}) } -> std::same_as<bool>;
};
}  // namespace plateforme
static_assert(plateforme::ChaineConnue<ChainePilote>,
              "les chaînes de cet en-tête ne sont ni des CFStringRef (avec CoreFoundation) ni des const char*");

// Les 16 octets de l'identifiant standard d'IUnknown, 00000000-0000-0000-C000-000000000046.
inline constexpr unsigned char octetsIUnknown[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

static_assert(sizeof(REFIID) == 16, "un identifiant d'interface fait 16 octets");

// L'identifiant demandé est-il celui d'IUnknown ? Par ses octets, partout.
inline bool estIUnknownParOctets(const REFIID& iid) { return std::memcmp(&iid, octetsIUnknown, 16) == 0; }

// Par les fonctions d'UUID de CoreFoundation là où elles existent, par les octets ailleurs.
inline bool estIUnknown(const REFIID& iid) {
#if VORMEL_AVEC_COREFOUNDATION
    const CFUUIDBytes inconnu = CFUUIDGetUUIDBytes(IUnknownUUID);
    return std::memcmp(&iid, &inconnu, sizeof inconnu) == 0;
#else
    return estIUnknownParOctets(iid);
#endif
}

#endif
