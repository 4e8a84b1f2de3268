#include "sortie.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace virtuelle {

namespace {

using ojson = nlohmann::ordered_json;
using i128 = __int128;

constexpr int64_t nsParSeconde = 1000000000;
constexpr int64_t frequenceSon = 48000;
constexpr int64_t capaciteSon = 2 * frequenceSon;  // deux secondes d'échantillons
constexpr size_t seuilProjection = 1 << 20;         // octets d'image à partir desquels mmap

// Un instant du flux, en fraction exacte de secondes : les temps des images (dans leur
// échelle), ceux des créneaux (échelle du mode) et le départ (échelle du départ) se
// comparent sans arrondi.
struct Temps {
    i128 num = 0;
    i128 den = 1;
};
int comparer(const Temps& a, const Temps& b) {
    const i128 g = a.num * b.den, d = b.num * a.den;
    return g < d ? -1 : (g > d ? 1 : 0);
}
int64_t dansEchelle(const Temps& t, int64_t echelle) {  // arrondi vers le bas
    i128 v = t.num * echelle;
    i128 q = v / t.den;
    if ((v % t.den != 0) && ((v < 0) != (t.den < 0))) --q;
    return (int64_t) q;
}

std::string hex8(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

uint32_t empreinte(const void* octets, size_t taille) {
    return (uint32_t) crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(octets), taille);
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

const char* texteResultat(BMDOutputFrameCompletionResult r) {
    switch (r) {
    case bmdOutputFrameCompleted: return "completee";
    case bmdOutputFrameDisplayedLate: return "retard";
    case bmdOutputFrameDropped: return "perdue";
    default: return "videe";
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

// Une image confiée par ScheduleVideoFrame, de sa mise en file à son achèvement ; ou, sans
// image, la marque de l'arrêt (ScheduledPlaybackHasStopped à son tour).
struct Entree {
    IDeckLinkVideoFrame_v14_2_1* image = nullptr;  // référence tenue par le pilote
    int64_t temps = 0, duree = 0, echelle = 1;
    long rangee = 0, hauteur = 0;
    uint64_t rang = 0;
    uint64_t ordre = 0;  // rang parmi les images acceptées depuis l'activation (journal)
    std::optional<int64_t> antenne;
    BMDOutputFrameCompletionResult resultat = bmdOutputFrameFlushed;
    ojson meta;
    std::optional<uint32_t> crc;
    bool lectureEnCours = false;  // le fil d'horloge lit l'image hors verrou
    int64_t livrable = 0;         // instant à partir duquel l'achèvement est rendu
    Temps debut() const { return {temps, echelle}; }
    Temps fin() const { return {(i128) temps + duree, echelle}; }
    bool avant(const Entree& autre) const {  // ordre d'affichage
        const int c = comparer(debut(), autre.debut());
        return c != 0 ? c < 0 : rang < autre.rang;
    }
};

struct Noyau {
    Noyau(std::shared_ptr<Installation> i, const Carte& c) : inst(std::move(i)), carte(c) {}
    ~Noyau() {
        if (rappel) rappel->Release();
        for (auto* r : rappelsARendre) r->Release();
        for (auto& e : file) e->image->Release();
        if (surAntenne) surAntenne->image->Release();
        for (auto& e : aLivrer)
            if (e->image) e->image->Release();
    }

    std::shared_ptr<Installation> inst;
    const Carte& carte;

    std::mutex verrou;
    std::condition_variable reveilHorloge;  // fil d'horloge
    std::condition_variable changement;     // fil de livraison et ceux qui l'attendent
    std::thread filHorloge, filLivraison;
    std::thread::id idHorloge, idLivraison;
    bool fin = false;

    // Sortie vidéo.
    bool activee = false;
    uint64_t activation = 0;  // compte des EnableVideoOutput réussies
    const Mode* mode = nullptr;
    uint64_t appels = 0;  // ScheduleVideoFrame depuis l'activation
    uint64_t acceptees = 0;  // ScheduleVideoFrame acceptés depuis l'activation
    // Images confiées dont la carte tient encore la référence : rendue seulement après la
    // livraison de l'achèvement. Au journal à la fin de la sortie, où il doit valoir 0.
    int64_t tenues = 0;
    int64_t creations = 0;
    std::map<uint32_t, uint32_t> pixelConfirme;  // mode -> dernier format dit accepté

    // Lecture programmée.
    bool enMarche = false;
    uint64_t generation = 0;  // change à chaque départ et arrêt
    int64_t t0 = 0, depart = 0, echelleDepart = 1, creneau = 0;
    Temps tempsArret;
    std::vector<std::unique_ptr<Entree>> file;  // pas encore à l'antenne
    std::unique_ptr<Entree> surAntenne;
    std::deque<std::unique_ptr<Entree>> aLivrer;
    uint32_t tampon = 0;
    uint64_t rangs = 0;

    // Rappel du programme.
    IDeckLinkVideoOutputCallback_v14_2_1* rappel = nullptr;
    int livraisonEnCours = 0;
    uint64_t livraisonsCommencees = 0, livraisonsFinies = 0;
    std::vector<IDeckLinkVideoOutputCallback_v14_2_1*> rappelsARendre;

    // Son.
    bool sonActif = false;
    uint32_t voies = 0;
    std::vector<uint8_t> son;
    int64_t sonDebut = 0, sonNiveau = 0, sonRef = 0, sonApplique = 0;

    int64_t retardLivraison() const { return carte.pannes.lent * 1000000; }

    int64_t instantCreneau(int64_t k) const {
        return t0 + (int64_t) ((i128) k * mode->duree * nsParSeconde / mode->echelle);
    }
    int64_t creneauA(int64_t t) const {
        return (int64_t) ((i128) (t - t0) * mode->echelle / ((i128) mode->duree * nsParSeconde));
    }
    Temps tempsCreneau(int64_t k) const {
        return {(i128) depart * mode->echelle + (i128) k * mode->duree * echelleDepart,
                (i128) echelleDepart * mode->echelle};
    }
    Temps tempsCourant(int64_t t) const {
        if (!enMarche) return tempsArret;
        return {(i128) depart * nsParSeconde + (i128) (t - t0) * echelleDepart, (i128) echelleDepart * nsParSeconde};
    }

    void refus(const char* appel, const std::string& raison) const {
        inst->noter("refus", carte.index, {{"appel", appel}, {"raison", raison}});
    }

    // Le son s'écoule à 48 000 trames par seconde pendant la lecture ; compté sans dérive
    // depuis le dernier départ (ou le dernier changement de niveau).
    void mettreAJourSon(int64_t t) {
        if (!enMarche || !sonActif) return;
        const int64_t total = (int64_t) ((i128) (t - sonRef) * frequenceSon / nsParSeconde);
        int64_t delta = std::min(total - sonApplique, sonNiveau);
        sonApplique = total;
        if (delta <= 0) return;
        sonNiveau -= delta;
        sonDebut = (sonDebut + delta) % capaciteSon;
    }
    void rebaserSon(int64_t t) {
        sonRef = t;
        sonApplique = 0;
    }

    // Lit ce qu'une image montre à l'antenne : métadonnées, empreinte, enregistrement. Sans
    // empreintes ni enregistrement, les octets ne sont pas touchés.
    void lireAntenne(IDeckLinkVideoFrame_v14_2_1* image, long rangee, long hauteur, ojson& meta,
                     std::optional<uint32_t>& crc) const {
        meta = lireMeta(image);
        if (!inst->empreintes && !inst->enregistrement) return;
        void* octets = nullptr;
        if (image->GetBytes(&octets) != S_OK || !octets) return;
        const size_t taille = (size_t) rangee * (size_t) hauteur;
        if (inst->empreintes) crc = empreinte(octets, taille);
        if (inst->enregistrement) inst->enregistrement->ecrire(octets, taille);
    }

    void aLivrerEnOrdre(std::vector<std::unique_ptr<Entree>>& entrees, BMDOutputFrameCompletionResult resultat,
                        int64_t livrable) {
        std::sort(entrees.begin(), entrees.end(), [](const auto& a, const auto& b) { return a->avant(*b); });
        for (auto& e : entrees) {
            e->resultat = resultat;
            e->livrable = livrable;
            aLivrer.push_back(std::move(e));
        }
        entrees.clear();
    }

    // Un créneau : l'image précédente s'achève, la suivante passe à l'antenne.
    void traiterCreneau(std::unique_lock<std::mutex>& l, int64_t k) {
        const int64_t instant = instantCreneau(k);
        const int64_t livrable = instant + retardLivraison();
        const Temps s = tempsCreneau(k);
        if (surAntenne) {
            surAntenne->livrable = livrable;
            aLivrer.push_back(std::move(surAntenne));
        }
        auto contient = [&](const Entree& e) { return comparer(e.debut(), s) <= 0 && comparer(s, e.fin()) < 0; };
        auto passee = [&](const Entree& e) { return comparer(e.fin(), s) <= 0; };
        Entree* choisie = nullptr;
        bool due = false;
        for (auto& e : file)
            if (contient(*e) && (!choisie || choisie->avant(*e))) choisie = e.get();
        due = choisie != nullptr;
        if (!due)
            for (auto& e : file)
                if (passee(*e) && (!choisie || choisie->avant(*e))) choisie = e.get();
        std::vector<std::unique_ptr<Entree>> perdues, restent;
        for (auto& e : file) {
            if (e.get() == choisie) surAntenne = std::move(e);
            else if (passee(*e) || contient(*e)) perdues.push_back(std::move(e));
            else restent.push_back(std::move(e));
        }
        file = std::move(restent);
        aLivrerEnOrdre(perdues, bmdOutputFrameDropped, livrable);
        if (choisie) {
            choisie->resultat = due ? bmdOutputFrameCompleted : bmdOutputFrameDisplayedLate;
            choisie->antenne = instant;
            choisie->lectureEnCours = true;
        }
        changement.notify_all();
        if (!choisie) return;
        l.unlock();
        ojson meta;
        std::optional<uint32_t> crc;
        lireAntenne(choisie->image, choisie->rangee, choisie->hauteur, meta, crc);
        l.lock();
        choisie->meta = std::move(meta);
        choisie->crc = crc;
        choisie->lectureEnCours = false;
        changement.notify_all();
    }

    // Arrêt immédiat, verrou tenu : tout ce qui n'est pas achevé l'est comme vidé (sauf
    // carte gelée, à moins que la sortie ne s'éteigne), puis vient la marque de l'arrêt.
    void arreter(int64_t t, bool extinction) {
        mettreAJourSon(t);
        tempsArret = tempsCourant(t);
        enMarche = false;
        ++generation;
        inst->noter("arret", carte.index, {{"temps", dansEchelle(tempsArret, mode->echelle)}});
        const int64_t livrable = t + retardLivraison();
        if (!carte.pannes.gelee || extinction) vider(livrable);
        auto marque = std::make_unique<Entree>();
        marque->livrable = livrable;
        aLivrer.push_back(std::move(marque));
        changement.notify_all();
        reveilHorloge.notify_all();
    }

    void vider(int64_t livrable) {
        if (surAntenne) {
            surAntenne->resultat = bmdOutputFrameFlushed;
            surAntenne->livrable = livrable;
            aLivrer.push_back(std::move(surAntenne));
        }
        aLivrerEnOrdre(file, bmdOutputFrameFlushed, livrable);
        changement.notify_all();
    }

    // Rend le premier achèvement de la file, verrou tenu à l'entrée et à la sortie mais
    // relâché pendant l'appel au programme.
    void livrerPremier(std::unique_lock<std::mutex>& l) {
        std::unique_ptr<Entree> e = std::move(aLivrer.front());
        aLivrer.pop_front();
        IDeckLinkVideoOutputCallback_v14_2_1* r = rappel;
        ++livraisonEnCours;
        ++livraisonsCommencees;
        const bool porteImage = e->image != nullptr;
        if (porteImage) --tampon;
        l.unlock();
        if (e->image && inst->journal) {
            ojson j;
            j["temps"] = e->temps;
            j["duree"] = e->duree;
            j["echelle"] = e->echelle;
            j["resultat"] = texteResultat(e->resultat);
            j["antenne"] = e->antenne ? ojson(*e->antenne) : ojson();
            j["meta"] = e->meta;
            if (inst->empreintes) j["crc"] = e->crc ? ojson(hex8(*e->crc)) : ojson();
            j["ordre"] = e->ordre;
            inst->noter("image", carte.index, j);
        }
        if (e->image) {
            if (r) r->ScheduledFrameCompleted(e->image, e->resultat);
            e->image->Release();
        } else if (r) {
            r->ScheduledPlaybackHasStopped();
        }
        l.lock();
        if (porteImage) --tenues;
        --livraisonEnCours;
        ++livraisonsFinies;
        if (livraisonEnCours == 0 && !rappelsARendre.empty()) {
            auto rendre = std::move(rappelsARendre);
            rappelsARendre.clear();
            l.unlock();
            for (auto* x : rendre) x->Release();
            l.lock();
        }
        changement.notify_all();
    }

    // Le prochain achèvement est-il rendable maintenant ? Sinon, l'instant où le revoir.
    bool pret(int64_t t, int64_t& attendreJusqua) const {
        const Entree& e = *aLivrer.front();
        if (e.lectureEnCours) {
            attendreJusqua = -1;
            return false;
        }
        attendreJusqua = e.livrable;
        return t >= e.livrable;
    }

    void attendre(std::unique_lock<std::mutex>& l, std::condition_variable& cv, int64_t jusqua) {
        if (jusqua < 0) cv.wait(l);
        else cv.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(jusqua)));
    }

    // Vide la file des achèvements depuis le fil de livraison lui-même (appel venu du rappel).
    void livrerTout(std::unique_lock<std::mutex>& l) {
        while (!aLivrer.empty()) {
            int64_t jusqua = 0;
            if (pret(maintenant(), jusqua)) livrerPremier(l);
            else attendre(l, changement, jusqua);
        }
    }

    void attendreLivraisons(std::unique_lock<std::mutex>& l) {
        if (std::this_thread::get_id() == idLivraison) livrerTout(l);
        else changement.wait(l, [&] { return aLivrer.empty() && livraisonEnCours == 0; });
    }
};

namespace {

void boucleHorloge(std::shared_ptr<Noyau> n) {
    std::unique_lock<std::mutex> l(n->verrou);
    while (!n->fin) {
        if (!n->enMarche || n->carte.pannes.gelee) {
            n->reveilHorloge.wait(l);
            continue;
        }
        const int64_t echeance = n->instantCreneau(n->creneau);
        const int64_t t = maintenant();
        if (t < echeance) {
            n->attendre(l, n->reveilHorloge, echeance);
            continue;
        }
        // En retard de plusieurs créneaux (machine chargée) : les créneaux manqués ne
        // montrent rien de plus, l'image à l'antenne y est restée.
        n->creneau = std::max(n->creneau, n->creneauA(t));
        const uint64_t generation = n->generation;
        n->traiterCreneau(l, n->creneau);
        if (n->generation == generation) ++n->creneau;
    }
}

void boucleLivraison(std::shared_ptr<Noyau> n) {
    std::unique_lock<std::mutex> l(n->verrou);
    for (;;) {
        if (n->aLivrer.empty()) {
            if (n->fin) break;
            n->changement.wait(l);
            continue;
        }
        int64_t jusqua = 0;
        if (n->pret(maintenant(), jusqua)) n->livrerPremier(l);
        else n->attendre(l, n->changement, jusqua);
    }
}

}  // namespace

Sortie::Sortie(std::shared_ptr<Installation> installation, const Carte& carte)
    : n_(std::make_shared<Noyau>(std::move(installation), carte)) {}

Sortie::~Sortie() {
    if (n_->sonActif) DisableAudioOutput();
    if (n_->activee) DisableVideoOutput();
    SetScheduledFrameCompletionCallback(nullptr);
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        n_->fin = true;
        n_->reveilHorloge.notify_all();
        n_->changement.notify_all();
    }
    // La dernière référence peut être rendue depuis le rappel, sur le fil de livraison :
    // celui-ci ne peut s'attendre lui-même ; il finit seul, le noyau vivant par sa copie.
    for (std::thread* f : {&n_->filHorloge, &n_->filLivraison}) {
        if (!f->joinable()) continue;
        if (f->get_id() == std::this_thread::get_id()) f->detach();
        else f->join();
    }
}

HRESULT Sortie::QueryInterface(REFIID iid, LPVOID* sortie) {
    return repondre(iid, sortie, {&IID_IDeckLinkOutput_v14_2_1});
}

HRESULT Sortie::DoesSupportVideoMode(BMDVideoConnection connection, BMDDisplayMode requestedMode,
                                     BMDPixelFormat requestedPixelFormat, BMDVideoOutputConversionMode conversionMode,
                                     BMDSupportedVideoModeFlags flags, BMDDisplayMode* actualMode, bool* supported) {
    if (!supported) return E_POINTER;
    const Mode* m = n_->carte.trouverMode(requestedMode);
    *supported = connection == bmdVideoConnectionUnspecified && conversionMode == bmdNoVideoOutputConversion &&
                 flags == bmdSupportedVideoModeDefault && m && m->accepte(requestedPixelFormat);
    if (actualMode) *actualMode = *supported ? requestedMode : 0;
    if (*supported) {
        std::lock_guard<std::mutex> garde(n_->verrou);
        n_->pixelConfirme[requestedMode] = requestedPixelFormat;
    }
    return S_OK;
}

HRESULT Sortie::GetDisplayMode(BMDDisplayMode displayMode, IDeckLinkDisplayMode** resultDisplayMode) {
    if (!resultDisplayMode) return E_POINTER;
    const Mode* m = n_->carte.trouverMode(displayMode);
    *resultDisplayMode = m ? creerModeAffichage(n_->inst, *m) : nullptr;
    return m ? S_OK : E_INVALIDARG;
}

HRESULT Sortie::GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) {
    if (!iterator) return E_POINTER;
    *iterator = creerIterateurModes(n_->inst, n_->carte);
    return S_OK;
}

HRESULT Sortie::EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags) {
    const Mode* m = n_->carte.trouverMode(displayMode);
    if (!m) return E_INVALIDARG;
    if (n_->carte.pannes.sortiePrise) {
        n_->refus("EnableVideoOutput", "panne sortiePrise : la sortie est tenue ailleurs");
        return E_ACCESSDENIED;
    }
    {
        std::lock_guard<std::mutex> garde(n_->inst->verrouPrises);
        if (!n_->inst->prises.insert(n_->carte.index).second) return E_ACCESSDENIED;
    }
    std::lock_guard<std::mutex> garde(n_->verrou);
    if (!n_->filHorloge.joinable()) {
        n_->filHorloge = std::thread(boucleHorloge, n_);
        n_->filLivraison = std::thread(boucleLivraison, n_);
        n_->idHorloge = n_->filHorloge.get_id();
        n_->idLivraison = n_->filLivraison.get_id();
    }
    n_->activee = true;
    ++n_->activation;
    n_->mode = m;
    n_->appels = 0;
    n_->acceptees = 0;
    n_->tempsArret = Temps{};
    auto pixel = n_->pixelConfirme.find(displayMode);
    n_->inst->noter("sortie", n_->carte.index,
                    {{"mode", texteCode(displayMode)},
                     {"pixel", pixel != n_->pixelConfirme.end() ? ojson(texteCode(pixel->second)) : ojson()}});
    return S_OK;
}

HRESULT Sortie::DisableVideoOutput(void) {
    std::unique_lock<std::mutex> l(n_->verrou);
    if (!n_->activee) return E_ACCESSDENIED;
    const int64_t t = maintenant();
    // Même gelée, la carte rend tout ce qu'elle tient quand on éteint sa sortie.
    if (n_->enMarche) n_->arreter(t, true);
    else n_->vider(t + n_->retardLivraison());
    n_->activee = false;
    n_->attendreLivraisons(l);
    n_->mode = nullptr;
    const int64_t tenues = n_->tenues;
    l.unlock();
    {
        std::lock_guard<std::mutex> garde(n_->inst->verrouPrises);
        n_->inst->prises.erase(n_->carte.index);
    }
    n_->inst->noter("finSortie", n_->carte.index, {{"tenues", tenues}});
    return S_OK;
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
    // Les grandes images sont des pages anonymes neuves : nulles sans être écrites, elles
    // ne coûtent de la mémoire qu'une fois remplies (une réserve 8K de 3 Go se crée
    // aussitôt, quel que soit l'allocateur). Les petites viennent de calloc.
    const size_t taille = (size_t) rowBytes * (size_t) height;
    const bool projetee = taille >= seuilProjection;
    void* octets = nullptr;
    if (projetee) {
        octets = mmap(nullptr, taille, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (octets == MAP_FAILED) octets = nullptr;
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

namespace {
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
}  // namespace

HRESULT Sortie::DisplayVideoFrameSync(IDeckLinkVideoFrame_v14_2_1* theFrame) {
    if (!theFrame) return E_INVALIDARG;
    const Mode* mode = nullptr;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->activee) return E_ACCESSDENIED;
        mode = n_->mode;
    }
    if (n_->carte.pannes.fixe) {
        n_->refus("DisplayVideoFrameSync", "panne fixe");
        return E_FAIL;
    }
    if (std::string raison = ecart(theFrame, *mode); !raison.empty()) {
        n_->refus("DisplayVideoFrameSync", raison);
        return E_INVALIDARG;
    }
    ojson meta;
    std::optional<uint32_t> crc;
    n_->lireAntenne(theFrame, theFrame->GetRowBytes(), theFrame->GetHeight(), meta, crc);
    ojson j;
    j["meta"] = meta;
    if (n_->inst->empreintes) j["crc"] = crc ? ojson(hex8(*crc)) : ojson();
    n_->inst->noter("fixe", n_->carte.index, j);
    return S_OK;
}

HRESULT Sortie::ScheduleVideoFrame(IDeckLinkVideoFrame_v14_2_1* theFrame, BMDTimeValue displayTime,
                                   BMDTimeValue displayDuration, BMDTimeScale timeScale) {
    if (!theFrame) return E_INVALIDARG;
    const Mode* mode = nullptr;
    uint64_t rangAppel = 0, activation = 0;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->activee) return E_ACCESSDENIED;
        mode = n_->mode;
        rangAppel = n_->appels++;
        activation = n_->activation;
    }
    if (n_->carte.pannes.refuse.count((int64_t) rangAppel)) {
        n_->refus("ScheduleVideoFrame", "panne refuse : appel " + std::to_string(rangAppel));
        return E_FAIL;
    }
    if (std::string raison = ecart(theFrame, *mode); !raison.empty()) {
        n_->refus("ScheduleVideoFrame", raison);
        return E_INVALIDARG;
    }
    if (displayDuration <= 0 || timeScale <= 0) return E_INVALIDARG;
    auto e = std::make_unique<Entree>();
    e->image = theFrame;
    e->temps = displayTime;
    e->duree = displayDuration;
    e->echelle = timeScale;
    e->rangee = theFrame->GetRowBytes();
    e->hauteur = theFrame->GetHeight();
    theFrame->AddRef();
    std::unique_lock<std::mutex> l(n_->verrou);
    if (!n_->activee || n_->activation != activation) {
        l.unlock();
        theFrame->Release();
        return E_ACCESSDENIED;
    }
    e->rang = n_->rangs++;
    e->ordre = n_->acceptees++;
    ++n_->tenues;
    // Noté verrou tenu : la ligne précède toujours celle de son achèvement.
    if (n_->inst->journal)
        n_->inst->noter("planifiee", n_->carte.index,
                        {{"temps", e->temps}, {"duree", e->duree}, {"echelle", e->echelle}, {"ordre", e->ordre}});
    n_->file.push_back(std::move(e));
    ++n_->tampon;
    n_->reveilHorloge.notify_all();
    return S_OK;
}

HRESULT Sortie::SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback_v14_2_1* theCallback) {
    if (theCallback) theCallback->AddRef();
    std::unique_lock<std::mutex> l(n_->verrou);
    IDeckLinkVideoOutputCallback_v14_2_1* ancien = n_->rappel;
    n_->rappel = theCallback;
    if (std::this_thread::get_id() == n_->idLivraison) {
        // Depuis le rappel lui-même : l'ancien est peut-être encore en cours ; il sera
        // rendu à la fin de la livraison. Attendre ici serait s'attendre soi-même.
        if (ancien) n_->rappelsARendre.push_back(ancien);
        return S_OK;
    }
    // Aucun rappel après le retour : attendre la fin de la livraison en cours.
    if (n_->livraisonEnCours > 0) {
        const uint64_t cible = n_->livraisonsCommencees;
        n_->changement.wait(l, [&] { return n_->livraisonsFinies >= cible; });
    }
    l.unlock();
    if (ancien) ancien->Release();
    return S_OK;
}

HRESULT Sortie::GetBufferedVideoFrameCount(uint32_t* bufferedFrameCount) {
    if (!bufferedFrameCount) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    *bufferedFrameCount = n_->tampon;
    return S_OK;
}

HRESULT Sortie::EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, uint32_t channelCount,
                                  BMDAudioOutputStreamType streamType) {
    if (n_->carte.pannes.son) {
        n_->refus("EnableAudioOutput", "panne son");
        return E_FAIL;
    }
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType32bitInteger ||
        (channelCount != 2 && channelCount != 8 && channelCount != 16) || streamType != bmdAudioOutputStreamTimestamped)
        return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (n_->sonActif) return E_ACCESSDENIED;
        n_->sonActif = true;
        n_->voies = channelCount;
        n_->son.assign((size_t) capaciteSon * channelCount * 4, 0);
        n_->sonDebut = n_->sonNiveau = 0;
        n_->rebaserSon(maintenant());
    }
    n_->inst->noter("son", n_->carte.index, {{"voies", channelCount}});
    return S_OK;
}

HRESULT Sortie::DisableAudioOutput(void) {
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->sonActif) return E_ACCESSDENIED;
        n_->sonActif = false;
        n_->voies = 0;
        n_->sonNiveau = n_->sonDebut = 0;
        std::vector<uint8_t>().swap(n_->son);
    }
    n_->inst->noter("finSon", n_->carte.index);
    return S_OK;
}

HRESULT Sortie::ScheduleAudioSamples(void* buffer, uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                     BMDTimeScale timeScale, uint32_t* sampleFramesWritten) {
    if (sampleFramesWritten) *sampleFramesWritten = 0;
    if (!buffer && sampleFrameCount) return E_POINTER;
    if (timeScale <= 0) return E_INVALIDARG;
    uint32_t pris = 0, voies = 0;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->sonActif) return E_ACCESSDENIED;
        Noyau& n = *n_;
        n.mettreAJourSon(maintenant());
        voies = n.voies;
        pris = (uint32_t) std::min<int64_t>(sampleFrameCount, capaciteSon - n.sonNiveau);
        const size_t trame = (size_t) voies * 4;
        const auto* source = static_cast<const uint8_t*>(buffer);
        for (uint32_t fait = 0; fait < pris;) {  // en deux morceaux au plus, autour du bout de l'anneau
            const int64_t ou = (n.sonDebut + n.sonNiveau) % capaciteSon;
            const int64_t morceau = std::min<int64_t>(pris - fait, capaciteSon - ou);
            std::memcpy(n.son.data() + ou * trame, source + fait * trame, (size_t) morceau * trame);
            n.sonNiveau += morceau;
            fait += (uint32_t) morceau;
        }
    }
    if (sampleFramesWritten) *sampleFramesWritten = pris;
    ojson j;
    j["temps"] = streamTime;
    j["echelle"] = timeScale;
    j["nombre"] = sampleFrameCount;
    j["pris"] = pris;
    if (n_->inst->empreintes) j["crc"] = hex8(empreinte(buffer, (size_t) sampleFrameCount * voies * 4));
    n_->inst->noter("echantillons", n_->carte.index, j);
    return S_OK;
}

HRESULT Sortie::GetBufferedAudioSampleFrameCount(uint32_t* bufferedSampleFrameCount) {
    if (!bufferedSampleFrameCount) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    n_->mettreAJourSon(maintenant());
    *bufferedSampleFrameCount = (uint32_t) n_->sonNiveau;
    return S_OK;
}

HRESULT Sortie::FlushBufferedAudioSamples(void) {
    std::lock_guard<std::mutex> garde(n_->verrou);
    if (!n_->sonActif) return E_ACCESSDENIED;
    n_->sonNiveau = n_->sonDebut = 0;
    return S_OK;
}

HRESULT Sortie::StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed) {
    std::lock_guard<std::mutex> garde(n_->verrou);
    HRESULT r = S_OK;
    if (!n_->activee) r = E_ACCESSDENIED;
    else if (n_->enMarche) r = E_UNEXPECTED;
    else if (timeScale <= 0 || playbackSpeed != 1.0) r = E_INVALIDARG;
    n_->inst->noter("depart", n_->carte.index,
                    {{"temps", playbackStartTime}, {"echelle", timeScale}, {"resultat", (uint32_t) r}});
    if (r != S_OK) return r;
    const int64_t t = maintenant();
    n_->enMarche = true;
    ++n_->generation;
    n_->t0 = t;
    n_->depart = playbackStartTime;
    n_->echelleDepart = timeScale;
    n_->creneau = 0;
    n_->rebaserSon(t);
    n_->reveilHorloge.notify_all();
    return S_OK;
}

HRESULT Sortie::StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                      BMDTimeScale timeScale) {
    // Seul l'arrêt immédiat existe ici (le programme n'en demande pas d'autre).
    if (stopPlaybackAtTime != 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> garde(n_->verrou);
    if (!n_->enMarche) return E_UNEXPECTED;
    n_->arreter(maintenant(), false);
    if (actualStopTime && timeScale > 0) *actualStopTime = dansEchelle(n_->tempsArret, timeScale);
    return S_OK;
}

HRESULT Sortie::IsScheduledPlaybackRunning(bool* active) {
    if (!active) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    *active = n_->enMarche;
    return S_OK;
}

HRESULT Sortie::GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime, double* playbackSpeed) {
    if (n_->carte.pannes.horloge) {
        n_->refus("GetScheduledStreamTime", "panne horloge");
        return E_FAIL;
    }
    if (!streamTime) return E_POINTER;
    if (desiredTimeScale <= 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> garde(n_->verrou);
    *streamTime = dansEchelle(n_->tempsCourant(maintenant()), desiredTimeScale);
    if (playbackSpeed) *playbackSpeed = n_->enMarche ? 1.0 : 0.0;
    return S_OK;
}

}  // namespace virtuelle
