// Une image de carte factice pour les essais unitaires : une géométrie fixe, un tampon à elle,
// et le compte des appels qu'on lui transmet (pour vérifier ce qu'une enveloppe fait suivre).
#ifndef VORMEL_SOUTIEN_FAUSSE_IMAGE_HPP
#define VORMEL_SOUTIEN_FAUSSE_IMAGE_HPP

#include "DeckLinkAPI.h"

#include <vector>

namespace soutien {

class FausseImage : public IDeckLinkMutableVideoFrame_v14_2_1 {
public:
    FausseImage(long largeur = 64, long hauteur = 4, long rangee = 256, BMDPixelFormat pixel = bmdFormat10BitYUV,
                BMDFrameFlags drapeaux = bmdFrameFlagFlipVertical)
        : largeur_(largeur), hauteur_(hauteur), rangee_(rangee), pixel_(pixel), drapeaux_(drapeaux),
          octets_(static_cast<size_t>(rangee * hauteur)) {}
    virtual ~FausseImage() {}

    HRESULT QueryInterface(REFIID, LPVOID* sortie) override {
        if (sortie) *sortie = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    long GetWidth() override { return largeur_; }
    long GetHeight() override { return hauteur_; }
    long GetRowBytes() override { return rangee_; }
    BMDPixelFormat GetPixelFormat() override { return pixel_; }
    BMDFrameFlags GetFlags() override { return drapeaux_; }
    HRESULT GetBytes(void** tampon) override {
        *tampon = octets_.data();
        return S_OK;
    }
    HRESULT GetTimecode(BMDTimecodeFormat, IDeckLinkTimecode** code) override {
        ++appelsCode;
        if (code) *code = nullptr;
        return E_FAIL;  // une réponse reconnaissable, que l'enveloppe doit rendre telle quelle
    }
    HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary** annexe) override {
        ++appelsAnnexe;
        if (annexe) *annexe = nullptr;
        return E_ACCESSDENIED;
    }
    HRESULT SetFlags(BMDFrameFlags drapeaux) override {
        drapeaux_ = drapeaux;
        return S_OK;
    }

    int appelsCode = 0, appelsAnnexe = 0;

private:
    long largeur_, hauteur_, rangee_;
    BMDPixelFormat pixel_;
    BMDFrameFlags drapeaux_;
    std::vector<unsigned char> octets_;
};

}  // namespace soutien

#endif
