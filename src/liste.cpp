// Inventaire des cartes.
//
// Un seul document, écrit par un seul `dire` : le parent lit une ligne et la décode d'un
// coup. Rien ne l'arrête ni ne change le statut : chaque appel raté au pilote laisse sa
// valeur par défaut (texte vide, 0, false, liste vide) et l'inventaire continue.
//
// Propriété : chaque interface obtenue du pilote est tenue par un `Tenue`, qui la rend une
// fois en sortant de portée ; chaque chaîne du pilote passe tout de suite par `texte`, qui
// la rend.
#include "liste.hpp"

#include "DeckLinkAPI.h"
#include "revision.hpp"
#include "sortie.hpp"
#include "tenue.hpp"

#include <cstdint>
#include <string>

namespace {


const char* booleen(bool b) { return b ? "true" : "false"; }

// Un nom rendu par le pilote ; vide si l'appel échoue.
template <class Appel>
std::string nomDonne(Appel appel) {
    ChainePilote chaine = nullptr;
    if (appel(&chaine) != S_OK) return {};
    return texte(chaine);
}

std::string branchements(int64_t valeur) {
    static const struct {
        int64_t bit;
        const char* nom;
    } table[] = {
        {bmdVideoConnectionSDI, "SDI"},
        {bmdVideoConnectionHDMI, "HDMI"},
        {bmdVideoConnectionOpticalSDI, "SDI optique"},
        {bmdVideoConnectionComponent, "Composantes"},
        {bmdVideoConnectionComposite, "Composite"},
    };
    std::string r;
    for (const auto& b : table) {
        if (!(valeur & b.bit)) continue;
        if (!r.empty()) r += ',';
        r += json(b.nom);
    }
    return r;
}

bool supporte(IDeckLinkOutput_v14_2_1* sortie, BMDDisplayMode mode, BMDPixelFormat pixel) {
    BooleenPilote oui = false;
    // Seul le drapeau compte : le résultat de l'appel n'est pas examiné.
    sortie->DoesSupportVideoMode(bmdVideoConnectionUnspecified, mode, pixel, bmdNoVideoOutputConversion,
                                 bmdSupportedVideoModeDefault, nullptr, &oui);
    return oui;
}

// Les modes d'affichage que la sortie sait jouer en YUV 10 ou 8 bits, séparés par des
// virgules. Un mode que la sortie ne joue qu'en R12L n'est pas listé.
std::string modes(IDeckLinkOutput_v14_2_1* sortie) {
    std::string r;
    Tenue<IDeckLinkDisplayModeIterator> iterateur;
    if (sortie->GetDisplayModeIterator(iterateur.sortie()) != S_OK || !iterateur) return r;
    for (;;) {
        Tenue<IDeckLinkDisplayMode> mode;
        if (iterateur->Next(mode.sortie()) != S_OK || !mode) break;
        const BMDDisplayMode code = mode->GetDisplayMode();
        const bool v210 = supporte(sortie, code, bmdFormat10BitYUV);
        const bool r12l = supporte(sortie, code, bmdFormat12BitRGBLE);
        const bool yuv8 = supporte(sortie, code, bmdFormat8BitYUV);
        if (!v210 && !yuv8) continue;

        const std::string nom = nomDonne([&](ChainePilote* s) { return mode->GetName(s); });
        BMDTimeValue duree = 0;
        BMDTimeScale echelle = 0;
        if (mode->GetFrameRate(&duree, &echelle) != S_OK) duree = echelle = 0;
        const long largeur = mode->GetWidth();
        const long hauteur = mode->GetHeight();
        const BMDFieldDominance champs = mode->GetFieldDominance();
        const bool entrelace = champs != bmdProgressiveFrame && champs != bmdProgressiveSegmentedFrame;

        // Un nom long ou très échappé ne tient pas dans 512 octets : `formater` rend alors le
        // texte entier plutôt qu'un objet coupé qui ne serait plus du JSON.
        const std::string objet = formater(
            512,
            "{\"id\":%s,\"nom\":%s,\"largeur\":%ld,\"hauteur\":%ld,\"duree\":%lld,\"echelle\":%lld,"
            "\"entrelace\":%s,\"v210\":%s,\"2vuy\":%s,\"r12l\":%s}",
            json(quatre(code)).c_str(), json(nom).c_str(), largeur, hauteur, static_cast<long long>(duree),
            static_cast<long long>(echelle), booleen(entrelace), booleen(v210), booleen(yuv8), booleen(r12l));
        if (!r.empty()) r += ',';
        r += objet;
    }
    return r;
}

// L'objet d'une carte, d'index `index` dans l'ordre de l'itérateur.
std::string carte(IDeckLink* appareil, int index) {
    const std::string modele = nomDonne([&](ChainePilote* s) { return appareil->GetModelName(s); });
    const std::string nom = nomDonne([&](ChainePilote* s) { return appareil->GetDisplayName(s); });

    int64_t connexions = 0;
    int64_t persistant = 0;
    bool sortie = false, hdr = false, annonceEspace = false;
    {
        Tenue<IDeckLinkProfileAttributes> attributs;
        if (appareil->QueryInterface(IID_IDeckLinkProfileAttributes, attributs.sortieVide()) == S_OK && attributs) {
            int64_t video = 0;
            sortie = attributs->GetInt(BMDDeckLinkVideoIOSupport, &video) == S_OK && (video & bmdDeviceSupportsPlayback);
            // Une valeur qui ne se lit pas vaut 0, quoi que l'appel raté ait laissé.
            if (attributs->GetInt(BMDDeckLinkVideoOutputConnections, &connexions) != S_OK) connexions = 0;
            if (attributs->GetInt(BMDDeckLinkPersistentID, &persistant) != S_OK) persistant = 0;
            BooleenPilote drapeau = false;
            hdr = attributs->GetFlag(BMDDeckLinkSupportsHDRMetadata, &drapeau) == S_OK && drapeau;
            drapeau = false;
            annonceEspace = attributs->GetFlag(BMDDeckLinkSupportsColorspaceMetadata, &drapeau) == S_OK && drapeau;
        }
    }

    // Une carte qui ne sait pas sortir d'image n'est pas interrogée sur sa sortie.
    bool interface = false;
    std::string listeModes;
    if (sortie) {
        Tenue<IDeckLinkOutput_v14_2_1> sortieCarte;
        if (appareil->QueryInterface(IID_IDeckLinkOutput_v14_2_1, sortieCarte.sortieVide()) == S_OK && sortieCarte) {
            listeModes = modes(sortieCarte.get());
            interface = true;
        }
    }

    std::string r = formater(160, "{\"index\":%d,\"persistant\":%lld,", index, static_cast<long long>(persistant));
    r += "\"modele\":" + json(modele);
    r += ",\"nom\":" + json(nom);
    r += ",\"sortie\":";
    r += booleen(sortie);
    r += ",\"interface\":";
    r += booleen(interface);
    if (avecCouleur()) {  // la première révision ne dit rien de la couleur
        r += ",\"hdr\":";
        r += booleen(hdr);
        r += ",\"annonceEspace\":";
        r += booleen(annonceEspace);
    }
    r += ",\"branchements\":[" + branchements(connexions);
    r += "],\"modes\":[" + listeModes + "]}";
    return r;
}

}  // namespace

void liste() {
    Tenue<IDeckLinkIterator> iterateur(CreateDeckLinkIteratorInstance());
    if (!iterateur) {
        dire("{\"pilote\":false,\"cartes\":[]}");
        return;
    }

    std::string version;
    {
        Tenue<IDeckLinkAPIInformation> information(CreateDeckLinkAPIInformationInstance());
        ChainePilote chaine = nullptr;
        if (information && information->GetString(BMDDeckLinkAPIVersion, &chaine) == S_OK) version = texte(chaine);
    }

    std::string cartes;
    int index = 0;
    for (;;) {
        Tenue<IDeckLink> appareil;
        if (iterateur->Next(appareil.sortie()) != S_OK || !appareil) break;
        if (!cartes.empty()) cartes += ',';
        cartes += carte(appareil.get(), index);
        ++index;
    }
    iterateur.rendre();

    dire("{\"pilote\":true,\"version\":" + json(version) + ",\"cartes\":[" + cartes + "]}");
}
