/*
 * Decodes a colour description from raw bytes, keeps the latest one, and attaches it to frames
 * sent to the card as HDR metadata. recevoirCouleur parses the bytes, stores the result in a
 * mutex-guarded global and emits a JSON line; annoncer later copies that global into the wrapper
 * registered for a frame and returns the wrapper instead of the bare frame. The wrapper forwards
 * the picture queries to the card's frame and answers the metadata queries from its own copy. A
 * description that arrives later therefore changes a wrapper only when annoncer is next called for
 * its frame.
 */
#include "joue/couleur.hpp"

#include "joue/joue.hpp"
#include "revision.hpp"
#include "sortie.hpp"

#include <bit>
#include <cmath>
#include <cstring>

// Guards couleurCourante, which recevoirCouleur writes and annoncer reads; both hold it just long
// enough to copy the whole structure, so neither sees a half-updated description.
std::mutex couleurVerrou;
Couleur couleurCourante;

namespace {
// Little-endian whatever the host. Widening before the shift matters: p[3] << 24 on a promoted int
// could reach the sign bit.
uint32_t lire32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

double lireReel(const unsigned char* p) {
    uint64_t v = 0;
    // Starts at the highest byte so that p[0] ends up lowest: 00 00 00 00 00 00 F0 3F gives
    // 0x3FF0000000000000, which is 1.0.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return std::bit_cast<double>(v);
}

bool memeIdentifiant(const REFIID& a, const REFIID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// Reads 112 bytes without a length check, so the caller must supply them all: three 32-bit words,
// four skipped bytes (12 to 15), then twelve doubles from offset 16.
Couleur lireCouleur(const unsigned char* octets) {
    Couleur c;
    c.espace = lire32(octets);
    c.eotf = lire32(octets + 4);
    c.drapeaux = lire32(octets + 8);
    c.reserve = 0;
    // This order is the byte layout: entry i is read at 16 + 8 * i, so maxi (i = 8) comes from
    // offset 80. Reordering the list changes the format.
    double* reels[] = {&c.rougeX, &c.rougeY, &c.vertX, &c.vertY, &c.bleuX, &c.bleuY,
                       &c.blancX, &c.blancY, &c.maxi,  &c.mini,  &c.maxCll, &c.maxFall};
    for (int i = 0; i < 12; ++i) *reels[i] = lireReel(octets + 16 + 8 * i);
    // Unknown values fall back instead of being rejected: a space of 710 becomes 709, and an eotf
    // of 8 becomes 0.
    if (c.espace != 601 && c.espace != 709 && c.espace != 2020) c.espace = 709;
    if (c.eotf >= 8) c.eotf = 0;
    return c;
}

// Looks at neither the flags nor the luminance values: 709 with eotf 0 goes out unannounced even
// when mastering data came with it.
bool couleurParDefaut(const Couleur& c) { return c.espace == 709 && c.eotf == 0; }

std::string ligneCouleur(const Couleur& c) {
    const double maxi = (c.drapeaux & 1) ? c.maxi : 0.0;
    const char* annonce = couleurParDefaut(c) ? "false" : "true";
    // Un infini ou un NaN n'a pas d'écriture en JSON : null. Un très grand nombre s'écrit en
    // entier (formater ne coupe jamais la ligne).
    if (!std::isfinite(maxi))
        return formater(200, "{\"ev\":\"couleur\",\"espace\":%u,\"eotf\":%u,\"maxi\":null,\"annonce\":%s}", c.espace,
                        c.eotf, annonce);
    return formater(200, "{\"ev\":\"couleur\",\"espace\":%u,\"eotf\":%u,\"maxi\":%.0f,\"annonce\":%s}", c.espace, c.eotf,
                    maxi, annonce);
}

void recevoirCouleur(const unsigned char* octets) {
    const Couleur nouvelle = lireCouleur(octets);
    {
        std::lock_guard<std::mutex> garde(couleurVerrou);
        couleurCourante = nouvelle;
    }
    // Emitted from the local copy once the lock is released, so output never holds up annoncer.
    dire(ligneCouleur(nouvelle));
}

// --- ImageAnnoncee ---

HRESULT ImageAnnoncee::QueryInterface(REFIID iid, LPVOID* sortie) {
    if (!sortie) return E_POINTER;
    if (memeIdentifiant(iid, IID_IDeckLinkVideoFrameMetadataExtensions)) {
        *sortie = static_cast<IDeckLinkVideoFrameMetadataExtensions*>(this);
    } else if (memeIdentifiant(iid, IID_IDeckLinkVideoFrame_v14_2_1) || estIUnknown(iid)) {
        *sortie = static_cast<IDeckLinkVideoFrame_v14_2_1*>(this);
    } else {
        *sortie = nullptr;
        // The output pointer is already null here, and no reference has been taken.
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG ImageAnnoncee::AddRef() { return compte.fetch_add(1) + 1; }
// Reaching zero destroys nothing here; the count is only reported, so the wrapper's lifetime is
// managed elsewhere.
ULONG ImageAnnoncee::Release() { return compte.fetch_sub(1) - 1; }

long ImageAnnoncee::GetWidth() { return imageCarte->GetWidth(); }
long ImageAnnoncee::GetHeight() { return imageCarte->GetHeight(); }
long ImageAnnoncee::GetRowBytes() { return imageCarte->GetRowBytes(); }
BMDPixelFormat ImageAnnoncee::GetPixelFormat() { return imageCarte->GetPixelFormat(); }
// Adds the metadata flag to the frame's own flags without altering the wrapped frame.
BMDFrameFlags ImageAnnoncee::GetFlags() { return imageCarte->GetFlags() | bmdFrameContainsHDRMetadata; }
HRESULT ImageAnnoncee::GetBytes(void** tampon) { return imageCarte->GetBytes(tampon); }
HRESULT ImageAnnoncee::GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode** code) {
    return imageCarte->GetTimecode(format, code);
}
HRESULT ImageAnnoncee::GetAncillaryData(IDeckLinkVideoFrameAncillary** annexe) {
    return imageCarte->GetAncillaryData(annexe);
}

HRESULT ImageAnnoncee::GetInt(BMDDeckLinkFrameMetadataID id, int64_t* valeur) {
    if (!valeur) return E_POINTER;
    switch (id) {
    case bmdDeckLinkFrameMetadataHDRElectroOpticalTransferFunc:
        *valeur = couleur.eotf;
        return S_OK;
    case bmdDeckLinkFrameMetadataColorspace:
        *valeur = couleur.espace == 601    ? bmdColorspaceRec601
                  : couleur.espace == 2020 ? bmdColorspaceRec2020
                                           : bmdColorspaceRec709;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

HRESULT ImageAnnoncee::GetFloat(BMDDeckLinkFrameMetadataID id, double* valeur) {
    if (!valeur) return E_POINTER;
    const double* champ = nullptr;
    uint32_t bit = 1;  // les dix valeurs de l'écran de matriçage
    switch (id) {
    case bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedX: champ = &couleur.rougeX; break;
    case bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedY: champ = &couleur.rougeY; break;
    case bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenX: champ = &couleur.vertX; break;
    case bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenY: champ = &couleur.vertY; break;
    case bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueX: champ = &couleur.bleuX; break;
    case bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueY: champ = &couleur.bleuY; break;
    case bmdDeckLinkFrameMetadataHDRWhitePointX: champ = &couleur.blancX; break;
    case bmdDeckLinkFrameMetadataHDRWhitePointY: champ = &couleur.blancY; break;
    case bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance: champ = &couleur.maxi; break;
    case bmdDeckLinkFrameMetadataHDRMinDisplayMasteringLuminance: champ = &couleur.mini; break;
    case bmdDeckLinkFrameMetadataHDRMaximumContentLightLevel: champ = &couleur.maxCll; bit = 2; break;
    case bmdDeckLinkFrameMetadataHDRMaximumFrameAverageLightLevel: champ = &couleur.maxFall; bit = 2; break;
    default: return E_INVALIDARG;
    }
    // With drapeaux equal to 1, the primaries are served but maxCll and maxFall are refused,
    // leaving *valeur untouched.
    if (!(couleur.drapeaux & bit)) return E_INVALIDARG;
    *valeur = *champ;
    return S_OK;
}

HRESULT ImageAnnoncee::GetFlag(BMDDeckLinkFrameMetadataID, BooleenPilote*) { return E_INVALIDARG; }
HRESULT ImageAnnoncee::GetString(BMDDeckLinkFrameMetadataID, ChainePilote*) { return E_INVALIDARG; }
HRESULT ImageAnnoncee::GetBytes(BMDDeckLinkFrameMetadataID, void*, uint32_t*) { return E_INVALIDARG; }

IDeckLinkVideoFrame_v14_2_1* annoncer(Contexte& c, IDeckLinkMutableVideoFrame_v14_2_1* image) {
    if (!avecCouleur()) return image;  // sans couleur, toute image part nue
    Couleur instantane;
    {
        std::lock_guard<std::mutex> garde(couleurVerrou);
        instantane = couleurCourante;
    }
    if (couleurParDefaut(instantane)) return image;
    auto trouve = c.vues.annonces.find(image);
    if (trouve == c.vues.annonces.end()) return image;  // jamais : toute image remise a son enveloppe
    trouve->second->couleur = instantane;
    return static_cast<IDeckLinkVideoFrame_v14_2_1*>(trouve->second);
}
