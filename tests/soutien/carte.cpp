/*
 * Gives the tests a driver loaded once per process, and the objects they hand to it or read back
 * from it. Installing a card description sets an environment variable, then makes the loaded
 * driver read it again, so cards are looked up after that step. A card is reached through a fresh
 * iterator, and its output through QueryInterface. The callback object records completions and
 * stops under one mutex, and tests wait on its condition variable.
 */
#include "soutien/carte.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace soutien::carte {

const Pilote& Pilote::le() {
    // The static runs this once, even with several threads calling. If it throws, the next call
    // tries again. The library is never closed, so the function pointers stay valid until the
    // process ends.
    static const Pilote p = [] {
        // Les verrous de sortie de la carte par défaut, propres à ce processus de test.
        setenv("XDG_RUNTIME_DIR", dossierExecution().c_str(), 1);
        Pilote r;
        void* bibliotheque = dlopen(VORMEL_PILOTE, RTLD_NOW | RTLD_LOCAL);
        if (!bibliotheque) throw std::runtime_error(std::string("dlopen : ") + dlerror());
        r.creerIterateur = reinterpret_cast<IDeckLinkIterator* (*)(void)>(dlsym(bibliotheque, "vormelCreerIterateur"));
        r.creerInformation =
            reinterpret_cast<IDeckLinkAPIInformation* (*)(void)>(dlsym(bibliotheque, "vormelCreerInformation"));
        r.relire = reinterpret_cast<void (*)(void)>(dlsym(bibliotheque, "vormelRelireInstallation"));
        if (!r.creerIterateur || !r.creerInformation || !r.relire) throw std::runtime_error("symboles du pilote absents");
        return r;
    }();
    return p;
}

// Adding before releasing keeps the object alive: with one reference held, the count goes 1, 2, 1
// and the result is 1.
ULONG compte(IUnknown* objet) {
    objet->AddRef();
    return objet->Release();
}

// Consumes the caller's reference, so the string must not be used afterwards. Null gives "(nul)",
// which a test can tell from an empty string.
std::string texte(CFStringRef chaine) {
    if (!chaine) return "(nul)";
    std::string s(chaine->octets, chaine->longueur);
    CFRelease(chaine);
    return s;
}

// Going through unsigned char stops a byte of 0x80 or more from spreading its sign over the higher
// bytes. "v210" gives 0x76323130.
uint32_t code(const char q[5]) {
    return (uint32_t) (unsigned char) q[0] << 24 | (uint32_t) (unsigned char) q[1] << 16 |
           (uint32_t) (unsigned char) q[2] << 8 | (uint32_t) (unsigned char) q[3];
}

std::string quatre(uint32_t c) {
    return {(char) (c >> 24), (char) (c >> 16), (char) (c >> 8), (char) c};
}

std::string installer(Dossier& dossier, const nlohmann::json& description, const std::string& nom) {
    auto env = dossier.installation(description, nom);
    setenv("VORMEL_CARTES", env.at("VORMEL_CARTES").c_str(), 1);
    // La sortie d'erreur du processus est détournée pendant la relecture pour la rendre.
    const std::string capture = dossier.chemin(nom + ".stderr").string();
    // Descriptor 2 belongs to the whole process: whatever another thread writes there before it is
    // restored also lands in the captured text.
    std::fflush(stderr);
    const int garde = dup(2);
    const int fd = open(capture.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
    Pilote::le().relire();
    std::fflush(stderr);
    dup2(garde, 2);
    close(garde);
    return lireFichier(capture);
}

// Index 0 takes one Next, index 2 takes three. An index past the last card gives an empty
// reference.
Ref<IDeckLink> carte(int index) {
    Ref<IDeckLinkIterator> it(Pilote::le().creerIterateur());
    if (!it) return {};
    Ref<IDeckLink> c;
    for (int i = 0; i <= index; ++i)
        if (it->Next(c.adresse()) != S_OK) return {};
    return c;
}

Ref<IDeckLinkOutput_v14_2_1> sortie(IDeckLink* appareil) {
    Ref<IDeckLinkOutput_v14_2_1> s;
    if (!appareil || appareil->QueryInterface(IID_IDeckLinkOutput_v14_2_1, s.vide()) != S_OK) return {};
    return s;
}

nlohmann::json modeEssai(const std::string& id, int64_t duree, int64_t echelle) {
    return {{"id", id},       {"nom", "essai " + id}, {"largeur", largeurEssai}, {"hauteur", hauteurEssai},
            {"duree", duree}, {"echelle", echelle},   {"champs", "prog"},        {"pixels", {"v210", "2vuy"}}};
}

HRESULT RappelCompteur::ScheduledFrameCompleted(IDeckLinkVideoFrame_v14_2_1* image, BMDOutputFrameCompletionResult r) {
    {
        std::lock_guard<std::mutex> garde(verrou_);
        achevements_.push_back({image, r, std::this_thread::get_id()});
    }
    nouveau_.notify_all();
    // Called with the mutex released, so the hook may call achevements() without deadlock and
    // finds this completion already recorded.
    if (pendant) pendant(image, r);
    return S_OK;
}

HRESULT RappelCompteur::ScheduledPlaybackHasStopped(void) {
    {
        std::lock_guard<std::mutex> garde(verrou_);
        // Only the first stop fixes this figure: with 3 completions before it and 2 after, it
        // stays 3.
        if (arrets_++ == 0) avantArret_ = achevements_.size();
    }
    nouveau_.notify_all();
    return S_OK;
}

// Compares n with the whole record, so completions that came before the call count too. False
// means the delay ran out.
bool RappelCompteur::attendre(size_t n, std::chrono::milliseconds delai) {
    std::unique_lock<std::mutex> l(verrou_);
    return nouveau_.wait_for(l, delai, [&] { return achevements_.size() >= n; });
}

bool RappelCompteur::attendreArret(int n, std::chrono::milliseconds delai) {
    std::unique_lock<std::mutex> l(verrou_);
    return nouveau_.wait_for(l, delai, [&] { return arrets_ >= n; });
}

std::vector<Achevement> RappelCompteur::achevements() {
    std::lock_guard<std::mutex> garde(verrou_);
    return achevements_;
}

int RappelCompteur::arrets() {
    std::lock_guard<std::mutex> garde(verrou_);
    return arrets_;
}

size_t RappelCompteur::avantArret() {
    std::lock_guard<std::mutex> garde(verrou_);
    return avantArret_;
}

// Each interface has its own base subobject, hence the casts: the bare address of this could
// expose the wrong method table. The reference is added only on success.
HRESULT ImageEnveloppe::QueryInterface(REFIID iid, LPVOID* sortie) {
    if (!sortie) return E_POINTER;
    static const CFUUIDBytes inconnu = CFUUIDGetUUIDBytes(IUnknownUUID);
    auto meme = [&](const CFUUIDBytes& a) { return std::memcmp(&iid, &a, sizeof a) == 0; };
    if (meme(inconnu) || meme(IID_IDeckLinkVideoFrame_v14_2_1)) {
        *sortie = static_cast<IDeckLinkVideoFrame_v14_2_1*>(this);
    } else if (meme(IID_IDeckLinkVideoFrameMetadataExtensions)) {
        ++demandesMeta;
        *sortie = static_cast<IDeckLinkVideoFrameMetadataExtensions*>(this);
    } else {
        *sortie = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT ImageEnveloppe::GetInt(BMDDeckLinkFrameMetadataID id, int64_t* valeur) {
    if (!valeur) return E_POINTER;
    if (id == bmdDeckLinkFrameMetadataColorspace) *valeur = espace;
    else if (id == bmdDeckLinkFrameMetadataHDRElectroOpticalTransferFunc) *valeur = eotf;
    else return E_INVALIDARG;
    return S_OK;
}

HRESULT ImageEnveloppe::GetFloat(BMDDeckLinkFrameMetadataID id, double* valeur) {
    if (!valeur) return E_POINTER;
    auto it = valeurs.find(id);
    if (it == valeurs.end()) return E_INVALIDARG;
    *valeur = it->second;
    return S_OK;
}

}  // namespace soutien::carte
