// Les images d'une carte virtuelle, leur contrôle, et ce que la carte en lit à l'antenne.
//
// CreateVideoFrame donne `rangee` × `hauteur` octets nuls ; les grandes images sont des
// pages anonymes, en grandes pages là où le système en donne, toutes présentes dès la
// création comme la mémoire d'une vraie carte : la première écriture d'une image ne paie pas
// ses fautes de page pendant la lecture (une image 8K neuve en coûtait plus d'une période à
// la première image qui la remplissait). Toute image confiée, de
// la carte ou non, n'est lue que par ses interfaces (IDeckLinkVideoFrame_v14_2_1 et, si
// elle l'offre, IDeckLinkVideoFrameMetadataExtensions), hors du verrou du noyau. Sans
// empreintes ni enregistrement (ou, avec `enregistrees`, hors des rangs choisis), ses octets
// ne sont jamais touchés : le coût d'une image à
// l'antenne ne dépend pas de sa taille.
#include "noyau.hpp"
#include "sortie.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>

namespace virtuelle {

namespace {

constexpr size_t seuilProjection = 1 << 20;  // octets d'image à partir desquels mmap

// Des pages anonymes rendues présentes ; nul si la mémoire manque.
void* pagesPresentes(size_t taille) {
    void* octets = mmap(nullptr, taille, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (octets == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(octets, taille, MADV_HUGEPAGE);  // un conseil : sans grandes pages, des petites
#endif
#ifdef __linux__
    constexpr int peuplerEnEcriture = 23;  // MADV_POPULATE_WRITE, Linux 5.14 et après
    if (madvise(octets, taille, peuplerEnEcriture) == 0) return octets;
    if (errno == ENOMEM || errno == EFAULT) {  // la mémoire manque : la carte refuse l'image
        munmap(octets, taille);
        return nullptr;
    }
#endif
    // Noyau plus ancien ou autre système : une écriture par page.
    auto* p = static_cast<volatile unsigned char*>(octets);
    for (size_t i = 0; i < taille; i += 4096) p[i] = 0;
    return octets;
}

// Octets d'une rangée pour les formats connus ; 0 : format sans règle (tout est admis).
int64_t rangeeAttendue(uint32_t pixel, int64_t largeur) {
    switch (pixel) {
    case bmdFormat10BitYUV: return ((largeur + 47) / 48) * 128;
    case bmdFormat8BitYUV: return largeur * 2;
    // 36 octets pour 8 pixels ; une largeur qui n'est pas multiple de 8 garde la partie entière
    // (le programme la calcule ainsi, et la dernière composante d'une largeur impaire tient
    // dans le dernier octet de la rangée).
    case bmdFormat12BitRGBLE: return (largeur * 36) / 8;
    default: return 0;
    }
}

// Ce que le pilote lit des métadonnées d'une image qui passe à l'antenne.
ojson lireMeta(IDeckLinkVideoFrame_v14_2_1* image) {
    IDeckLinkVideoFrameMetadataExtensions* m = nullptr;
    if (image->QueryInterface(IID_IDeckLinkVideoFrameMetadataExtensions, reinterpret_cast<void**>(&m)) != S_OK || !m)
        return nullptr;
    ojson r;
    int64_t v = 0;
    r["espace"] = m->GetInt(bmdDeckLinkFrameMetadataColorspace, &v) == S_OK ? ojson(texteCode((uint32_t) v)) : ojson();
    v = 0;
    r["eotf"] = m->GetInt(bmdDeckLinkFrameMetadataHDRElectroOpticalTransferFunc, &v) == S_OK ? ojson(v) : ojson();
    r["drapeaux"] = image->GetFlags();
    static const std::pair<const char*, BMDDeckLinkFrameMetadataID> valeurs[] = {
        {"rougeX", bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedX},
        {"rougeY", bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedY},
        {"vertX", bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenX},
        {"vertY", bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenY},
        {"bleuX", bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueX},
        {"bleuY", bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueY},
        {"blancX", bmdDeckLinkFrameMetadataHDRWhitePointX},
        {"blancY", bmdDeckLinkFrameMetadataHDRWhitePointY},
        {"maxi", bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance},
        {"mini", bmdDeckLinkFrameMetadataHDRMinDisplayMasteringLuminance},
        {"maxCll", bmdDeckLinkFrameMetadataHDRMaximumContentLightLevel},
        {"maxFall", bmdDeckLinkFrameMetadataHDRMaximumFrameAverageLightLevel},
    };
    for (const auto& [cle, id] : valeurs) {
        double d = 0;
        if (m->GetFloat(id, &d) == S_OK) r[cle] = d;
    }
    m->Release();
    return r;
}

class ImageCarte final : public ObjetCom<IDeckLinkMutableVideoFrame_v14_2_1> {
public:
    ImageCarte(long largeur, long hauteur, long rangee, BMDPixelFormat pixel, BMDFrameFlags drapeaux, void* octets,
               size_t taille, bool projetee)
        : largeur_(largeur), hauteur_(hauteur), rangee_(rangee), pixel_(pixel), drapeaux_(drapeaux), octets_(octets),
          taille_(taille), projetee_(projetee) {}
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override {
        return repondre(iid, sortie, {&IID_IDeckLinkVideoFrame_v14_2_1, &IID_IDeckLinkMutableVideoFrame_v14_2_1});
    }
    long GetWidth(void) override { return largeur_; }
    long GetHeight(void) override { return hauteur_; }
    long GetRowBytes(void) override { return rangee_; }
    BMDPixelFormat GetPixelFormat(void) override { return pixel_; }
    BMDFrameFlags GetFlags(void) override { return drapeaux_.load(); }
    HRESULT GetBytes(void** buffer) override {
        if (!buffer) return E_POINTER;
        *buffer = octets_;
        return S_OK;
    }
    HRESULT GetTimecode(BMDTimecodeFormat, IDeckLinkTimecode** timecode) override {
        if (!timecode) return E_POINTER;
        *timecode = nullptr;
        return S_FALSE;  // l'image ne porte pas de code temporel
    }
    HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary** ancillary) override {
        if (!ancillary) return E_POINTER;
        *ancillary = nullptr;
        return S_FALSE;
    }
    HRESULT SetFlags(BMDFrameFlags drapeaux) override {
        drapeaux_.store(drapeaux);
        return S_OK;
    }

private:
    ~ImageCarte() override {
        if (projetee_) munmap(octets_, taille_);
        else std::free(octets_);
    }
    const long largeur_, hauteur_, rangee_;
    const BMDPixelFormat pixel_;
    std::atomic<BMDFrameFlags> drapeaux_;
    void* const octets_;
    const size_t taille_;
    const bool projetee_;
};

}  // namespace

std::string hex8(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

uint32_t empreinte(const void* octets, size_t taille) {
    return (uint32_t) crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(octets), taille);
}

// Lit ce qu'une image montre à l'antenne : métadonnées, empreinte, enregistrement. Sans
// empreintes ni enregistrement (ou pas pour cette image), les octets ne sont pas touchés.
void Noyau::lireAntenne(IDeckLinkVideoFrame_v14_2_1* image, long rangee, long hauteur, std::optional<uint64_t> ordre,
                        ojson& meta, std::optional<uint32_t>& crc) const {
    meta = lireMeta(image);
    const bool enregistrer =
        inst->enregistrement && (!inst->enregistrees || (ordre && inst->enregistrees->count(static_cast<int64_t>(*ordre))));
    if (!inst->empreintes && !enregistrer) return;
    void* octets = nullptr;
    if (image->GetBytes(&octets) != S_OK || !octets) return;
    const size_t taille = (size_t) rangee * (size_t) hauteur;
    if (inst->empreintes) crc = empreinte(octets, taille);
    if (enregistrer) inst->enregistrement->ecrire(octets, taille);
}

// La raison pour laquelle une image ne va pas au mode, ou rien.
std::string ecart(IDeckLinkVideoFrame_v14_2_1* image, const Mode& mode) {
    const long largeur = image->GetWidth(), hauteur = image->GetHeight(), rangee = image->GetRowBytes();
    const uint32_t pixel = image->GetPixelFormat();
    if (largeur != mode.largeur)
        return "largeur " + std::to_string(largeur) + " au lieu de " + std::to_string(mode.largeur);
    if (hauteur != mode.hauteur)
        return "hauteur " + std::to_string(hauteur) + " au lieu de " + std::to_string(mode.hauteur);
    if (!mode.accepte(pixel)) return "format " + texteCode(pixel) + " refusé en " + texteCode(mode.id);
    const int64_t attendue = rangeeAttendue(pixel, largeur);
    if ((attendue && rangee != attendue) || rangee <= 0)
        return "rangée de " + std::to_string(rangee) + " octets au lieu de " + std::to_string(attendue);
    return {};
}

HRESULT Sortie::CreateVideoFrame(int32_t width, int32_t height, int32_t rowBytes, BMDPixelFormat pixelFormat,
                                 BMDFrameFlags flags, IDeckLinkMutableVideoFrame_v14_2_1** outFrame) {
    if (!outFrame) return E_POINTER;
    *outFrame = nullptr;
    if (width <= 0 || height <= 0 || rowBytes <= 0) return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (n_->carte.pannes.memoire && n_->creations >= *n_->carte.pannes.memoire) {
            n_->refus("CreateVideoFrame", "panne memoire : " + std::to_string(n_->creations) + " images déjà créées");
            return E_OUTOFMEMORY;
        }
        ++n_->creations;
    }
    // Les grandes images sont des pages anonymes, présentes dès ici (voir en tête). Les
    // petites viennent de calloc.
    const size_t taille = (size_t) rowBytes * (size_t) height;
    const bool projetee = taille >= seuilProjection;
    void* octets = nullptr;
    if (projetee) {
        octets = pagesPresentes(taille);
    } else {
        octets = std::calloc(taille, 1);
    }
    if (!octets) {
        std::lock_guard<std::mutex> garde(n_->verrou);
        --n_->creations;
        return E_OUTOFMEMORY;
    }
    *outFrame = new ImageCarte(width, height, rowBytes, pixelFormat, flags, octets, taille, projetee);
    return S_OK;
}

}  // namespace virtuelle
