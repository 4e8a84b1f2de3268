// Soutien des tests de la carte virtuelle, dans le processus du test : le pilote chargé
// par dlopen (VORMEL_PILOTE) et conduit seulement par les interfaces de la carte.
//
// - `installer` écrit une installation dans un dossier temporaire, la désigne par
//   VORMEL_CARTES et la fait relire au pilote (point d'entrée réservé aux tests) ;
// - `Ref` tient une référence COM et la rend à sa destruction ;
// - `RappelCompteur` note chaque achèvement, sur quel fil, dans quel ordre ;
// - `ImageEnveloppe` est une image du programme (comme son enveloppe de couleur) : elle
//   transmet les questions d'image à une image de la carte et répond aux métadonnées.
#ifndef VORMEL_SOUTIEN_CARTE_HPP
#define VORMEL_SOUTIEN_CARTE_HPP

#include "soutien/processus.hpp"

#include <DeckLinkAPI.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soutien::carte {

struct Pilote {
    IDeckLinkIterator* (*creerIterateur)(void) = nullptr;
    IDeckLinkAPIInformation* (*creerInformation)(void) = nullptr;
    void (*relire)(void) = nullptr;
    static const Pilote& le();  // charge la bibliothèque une fois
};

template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { reset(); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* lacher() {  // rend le pointeur et sa référence à l'appelant
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    T* operator->() const { return p_; }
    T** adresse() {
        reset();
        return &p_;
    }
    void** vide() { return reinterpret_cast<void**>(adresse()); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Compte de références d'un objet COM, lu par AddRef puis Release.
ULONG compte(IUnknown* objet);

// Le texte d'une chaîne donnée par le pilote, rendue ensuite.
std::string texte(CFStringRef chaine);
uint32_t code(const char quatre[5]);
std::string quatre(uint32_t code);

// Écrit l'installation, la désigne et la fait relire. Rend la sortie d'erreur écrite
// pendant la relecture.
std::string installer(Dossier& dossier, const nlohmann::json& description, const std::string& nom = "cartes.json");

// La carte d'index donné de l'installation courante, et sa sortie.
Ref<IDeckLink> carte(int index = 0);
Ref<IDeckLinkOutput_v14_2_1> sortie(IDeckLink* appareil);

// Un mode rapide et petit pour les essais de lecture : 64 × 2 pixels, `echelle` / `duree`
// images par seconde.
nlohmann::json modeEssai(const std::string& id = "essa", int64_t duree = 1, int64_t echelle = 20);
constexpr long largeurEssai = 64, hauteurEssai = 2;
constexpr long rangeeEssai = 256;  // v210 de 64 pixels

struct Achevement {
    IDeckLinkVideoFrame_v14_2_1* image;
    BMDOutputFrameCompletionResult resultat;
    std::thread::id fil;
};

class RappelCompteur : public IDeckLinkVideoOutputCallback_v14_2_1 {
public:
    HRESULT QueryInterface(REFIID, LPVOID* sortie) override {
        if (sortie) *sortie = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++compte_; }
    ULONG Release() override { return --compte_; }  // possédé par le test
    HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult r) override;
    HRESULT ScheduledPlaybackHasStopped(void) override;

    // Attend `n` achèvements au total (vrai s'ils sont venus avant le délai).
    bool attendre(size_t n, std::chrono::milliseconds delai = std::chrono::seconds(10));
    bool attendreArret(int n = 1, std::chrono::milliseconds delai = std::chrono::seconds(10));
    std::vector<Achevement> achevements();
    int arrets();
    // Achèvements reçus quand le premier arrêt a été signalé.
    size_t avantArret();
    std::atomic<ULONG> compte_{0};
    // Appelée dans le rappel, sur le fil du pilote, après avoir noté l'achèvement.
    std::function<void(IDeckLinkVideoFrame_v14_2_1*, BMDOutputFrameCompletionResult)> pendant;

private:
    std::mutex verrou_;
    std::condition_variable nouveau_;
    std::vector<Achevement> achevements_;
    int arrets_ = 0;
    size_t avantArret_ = 0;
};

// Une image du programme qui enveloppe une image de la carte (sans la posséder) et offre
// les métadonnées d'image. Jamais libérée par son compte : le test la possède.
class ImageEnveloppe : public IDeckLinkVideoFrame_v14_2_1, public IDeckLinkVideoFrameMetadataExtensions {
public:
    explicit ImageEnveloppe(IDeckLinkVideoFrame_v14_2_1* image) : image_(image) {}
    virtual ~ImageEnveloppe() = default;
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override;
    ULONG AddRef() override { return ++compte_; }
    ULONG Release() override { return --compte_; }
    long GetWidth() override { return image_->GetWidth(); }
    long GetHeight() override { return image_->GetHeight(); }
    long GetRowBytes() override { return image_->GetRowBytes(); }
    BMDPixelFormat GetPixelFormat() override { return image_->GetPixelFormat(); }
    BMDFrameFlags GetFlags() override { return image_->GetFlags() | bmdFrameContainsHDRMetadata; }
    HRESULT GetBytes(void** octets) override { return image_->GetBytes(octets); }
    HRESULT GetTimecode(BMDTimecodeFormat f, IDeckLinkTimecode** t) override { return image_->GetTimecode(f, t); }
    HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary** a) override { return image_->GetAncillaryData(a); }
    HRESULT GetInt(BMDDeckLinkFrameMetadataID id, int64_t* valeur) override;
    HRESULT GetFloat(BMDDeckLinkFrameMetadataID id, double* valeur) override;
    HRESULT GetFlag(BMDDeckLinkFrameMetadataID, bool*) override { return E_INVALIDARG; }
    HRESULT GetString(BMDDeckLinkFrameMetadataID, CFStringRef*) override { return E_INVALIDARG; }
    HRESULT GetBytes(BMDDeckLinkFrameMetadataID, void*, uint32_t*) override { return E_INVALIDARG; }

    int64_t espace = bmdColorspaceRec2020, eotf = 2;
    std::map<BMDDeckLinkFrameMetadataID, double> valeurs;  // celles qui répondent S_OK
    std::atomic<long> compte_{0};
    std::atomic<int> demandesMeta{0};  // QueryInterface des métadonnées reçues

private:
    IDeckLinkVideoFrame_v14_2_1* image_;
};

// Banc d'essai d'une sortie de carte : un dossier pour l'installation et le journal, un
// rappel qui survit à la sortie (déclaré avant elle), et au démontage le rappel retiré puis
// la sortie rendue.
class SortieEssai : public ::testing::Test {
public:
    void TearDown() override {
        if (s) {
            s->SetScheduledFrameCompletionCallback(nullptr);
            s->DisableVideoOutput();
        }
    }
    Dossier dossier;
    RappelCompteur rappel;
    Ref<IDeckLink> appareil;
    Ref<IDeckLinkOutput_v14_2_1> s;
};

}  // namespace soutien::carte

#endif
