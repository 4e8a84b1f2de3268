// L'horloge d'une sortie virtuelle : le temps du flux, les créneaux et les deux fils.
//
// StartScheduledPlayback(S, échelle) à l'instant t0 fait valoir au flux S + (t − t0) ×
// échelle / 1 s ; le créneau k commence à t0 + k × durée d'image du mode, calculé sans
// dérive. Le fil d'horloge, à chaque créneau, achève l'image qui était à l'antenne, y met
// la suivante (à l'heure, en retard, ou rien) et perd celles qui sont passées ; il lit
// l'image hors verrou. Le fil de livraison rend les achèvements, un à la fois et dans
// l'ordre de l'antenne, au rappel du programme, puis relâche les images : lui seul
// appelle le rappel. Les deux fils naissent à la première EnableVideoOutput et finissent
// avec l'objet de sortie ; le noyau vit tant que l'un d'eux en garde une copie.
#include "noyau.hpp"

#include <algorithm>
#include <chrono>

namespace virtuelle {

namespace {

const char* texteResultat(BMDOutputFrameCompletionResult r) {
    switch (r) {
    case bmdOutputFrameCompleted: return "completee";
    case bmdOutputFrameDisplayedLate: return "retard";
    case bmdOutputFrameDropped: return "perdue";
    default: return "videe";
    }
}

}  // namespace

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

Noyau::~Noyau() {
    if (rappel) rappel->Release();
    for (auto* r : rappelsARendre) r->Release();
    for (auto& e : file) e->image->Release();
    if (surAntenne) surAntenne->image->Release();
    for (auto& e : aLivrer)
        if (e->image) e->image->Release();
}

int64_t Noyau::instantCreneau(int64_t k) const {
    return t0 + (int64_t) ((i128) k * mode->duree * nsParSeconde / mode->echelle);
}
int64_t Noyau::creneauA(int64_t t) const {
    return (int64_t) ((i128) (t - t0) * mode->echelle / ((i128) mode->duree * nsParSeconde));
}
Temps Noyau::tempsCreneau(int64_t k) const {
    return {(i128) depart * mode->echelle + (i128) k * mode->duree * echelleDepart,
            (i128) echelleDepart * mode->echelle};
}
Temps Noyau::tempsCourant(int64_t t) const {
    if (!enMarche) return tempsArret;
    return {(i128) depart * nsParSeconde + (i128) (t - t0) * echelleDepart, (i128) echelleDepart * nsParSeconde};
}

void Noyau::aLivrerEnOrdre(std::vector<std::unique_ptr<Entree>>& entrees, BMDOutputFrameCompletionResult resultat,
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
void Noyau::traiterCreneau(std::unique_lock<std::mutex>& l, int64_t k) {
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
    lireAntenne(choisie->image, choisie->rangee, choisie->hauteur, choisie->ordre, meta, crc);
    l.lock();
    choisie->meta = std::move(meta);
    choisie->crc = crc;
    choisie->lectureEnCours = false;
    changement.notify_all();
}

// Arrêt immédiat, verrou tenu : tout ce qui n'est pas achevé l'est comme vidé (sauf
// carte gelée, à moins que la sortie ne s'éteigne), puis vient la marque de l'arrêt.
void Noyau::arreter(int64_t t, bool extinction) {
    mettreAJourSon(t);
    tempsArret = tempsCourant(t);
    inst->noter("arret", carte.index, {{"temps", dansEchelle(tempsArret, mode->echelle)}});
    solderSon(t);  // le son s'arrête avec l'image : ce qui n'a pas joué ne jouera pas
    enMarche = false;
    ++generation;
    const int64_t livrable = t + retardLivraison();
    if (!carte.pannes.gelee || extinction) vider(livrable);
    auto marque = std::make_unique<Entree>();
    marque->livrable = livrable;
    aLivrer.push_back(std::move(marque));
    changement.notify_all();
    reveilHorloge.notify_all();
}

void Noyau::vider(int64_t livrable) {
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
void Noyau::livrerPremier(std::unique_lock<std::mutex>& l) {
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
bool Noyau::pret(int64_t t, int64_t& attendreJusqua) const {
    const Entree& e = *aLivrer.front();
    if (e.lectureEnCours) {
        attendreJusqua = -1;
        return false;
    }
    attendreJusqua = e.livrable;
    return t >= e.livrable;
}

void Noyau::attendre(std::unique_lock<std::mutex>& l, std::condition_variable& cv, int64_t jusqua) {
    if (jusqua < 0) cv.wait(l);
    else cv.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(jusqua)));
}

// Vide la file des achèvements depuis le fil de livraison lui-même (appel venu du rappel).
void Noyau::livrerTout(std::unique_lock<std::mutex>& l) {
    while (!aLivrer.empty()) {
        int64_t jusqua = 0;
        if (pret(maintenant(), jusqua)) livrerPremier(l);
        else attendre(l, changement, jusqua);
    }
}

void Noyau::attendreLivraisons(std::unique_lock<std::mutex>& l) {
    if (std::this_thread::get_id() == idLivraison) livrerTout(l);
    else changement.wait(l, [&] { return aLivrer.empty() && livraisonEnCours == 0; });
}

void Noyau::boucleHorloge(std::shared_ptr<Noyau> n) {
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
        if (n->generation == generation) {
            ++n->creneau;
            n->mettreAJourSon(maintenant());  // après l'image : le créneau d'abord
        }
    }
}

void Noyau::boucleLivraison(std::shared_ptr<Noyau> n) {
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

std::string Noyau::lancerFils(const std::shared_ptr<Noyau>& soi) {
    // Sous une limite de mémoire ou de fils, std::thread lève une exception : elle ne doit
    // jamais sortir du pilote (elle finirait le programme).
    try {
        if (!filHorloge.joinable()) {
            filHorloge = std::thread(boucleHorloge, soi);
            idHorloge = filHorloge.get_id();
        }
        if (!filLivraison.joinable()) {
            filLivraison = std::thread(boucleLivraison, soi);
            idLivraison = filLivraison.get_id();
        }
    } catch (const std::exception& e) {
        return std::string("fil de la carte impossible à lancer : ") + e.what();
    }
    return {};
}

void Noyau::finirFils() {
    {
        std::lock_guard<std::mutex> garde(verrou);
        fin = true;
        reveilHorloge.notify_all();
        changement.notify_all();
    }
    // La dernière référence peut être rendue depuis le rappel, sur le fil de livraison :
    // celui-ci ne peut s'attendre lui-même ; il finit seul, le noyau vivant par sa copie.
    for (std::thread* f : {&filHorloge, &filLivraison}) {
        if (!f->joinable()) continue;
        if (f->get_id() == std::this_thread::get_id()) f->detach();
        else f->join();
    }
}

}  // namespace virtuelle
