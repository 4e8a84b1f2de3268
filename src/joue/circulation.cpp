// Les règles de la réserve d'images (circulation.hpp) : le seul code qui fait entrer une image
// dans E.libres ou en sortir, et qui tient enVol, remises, propres et anciennes.
#include "joue/circulation.hpp"

#include "joue/diffusion.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "plateforme.hpp"
#include "revision.hpp"

#include <algorithm>

using namespace std::chrono;

void viderCirculation() {
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        E.libres.clear();
        E.origines.clear();
        E.remises.clear();
        E.enVol = 0;
    }
    E.propres.store(0);
    E.anciennes.store(0);
    E.lectureLancee.store(false);
}

void mettreEnCirculation(ImageCarte* image) {
    std::lock_guard<std::mutex> garde(E.verrou);
    E.remises[image] = Etat::Remise{};
    E.libres.push_back(image);
}

void connaitreEnveloppe(IDeckLinkVideoFrame_v14_2_1* enveloppe, ImageCarte* image) {
    std::lock_guard<std::mutex> garde(E.verrou);
    E.origines[enveloppe] = image;
}

bool uneImageLibre() {
    std::lock_guard<std::mutex> garde(E.verrou);
    return !E.libres.empty();
}

namespace {
ImageCarte* prendreTete() {
    ImageCarte* image = E.libres.front();
    E.libres.pop_front();
    return image;
}
}  // namespace

ImageCarte* prendreSiLibre() {
    std::lock_guard<std::mutex> garde(E.verrou);
    return E.libres.empty() ? nullptr : prendreTete();
}

Prise attendreLibre(AttenteLibre& a, bool attendre, steady_clock::time_point limite, steady_clock::duration tranche) {
    std::unique_lock<std::mutex> garde(E.verrou);
    while (E.libres.empty() && attendre && !a.finie() && a.peutRevenir()) {
        const auto maintenant = steady_clock::now();
        if (maintenant >= limite) break;
        const auto reveil = limite - maintenant > tranche ? maintenant + tranche : limite;
        E.reveil.wait_until(garde, reveil, [&] { return !E.libres.empty() || !a.peutRevenir() || a.finie(); });
        if (!E.libres.empty() || a.finie()) break;
        garde.unlock();
        const bool cesser = a.cesser();
        garde.lock();
        if (cesser) break;
    }
    if (a.finie()) return Prise{nullptr, true};
    if (E.libres.empty()) return Prise{};
    return Prise{prendreTete(), false};
}

void rendreLibre(ImageCarte* image, bool enTete) {
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        if (enTete)
            E.libres.push_front(image);
        else
            E.libres.push_back(image);
    }
    E.reveil.notify_all();
}

void avantRemise(ImageCarte* image, int64_t fin) {
    std::lock_guard<std::mutex> garde(E.verrou);
    E.enVol += 1;
    auto& r = E.remises[image];
    r = Etat::Remise{};
    r.aLaCarte = true;
    r.fin = fin;
}

void remiseAcceptee(ImageCarte* image) {
    std::lock_guard<std::mutex> garde(E.verrou);
    // Déjà revenue (ou reprise, ou laissée par un arrêt venu entre-temps) : rien à compter.
    auto& r = E.remises[image];
    if (r.aLaCarte && !r.acceptee && !r.ancienne) {
        r.acceptee = true;
        E.propres.fetch_add(1);
    }
}

void remiseRefusee(ImageCarte* image) {
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        E.enVol -= 1;
        E.remises[image] = Etat::Remise{};
        E.libres.push_back(image);  // l'image de la carte, jamais son enveloppe
    }
    E.reveil.notify_all();
}

void retourDeLaCarte(IDeckLinkVideoFrame_v14_2_1* image, JournalDiffusion* journal, BMDOutputFrameCompletionResult resultat,
                     steady_clock::time_point arrivee, system_clock::time_point heure) {
    {
        std::lock_guard<std::mutex> garde(E.verrou);
        // Une enveloppe revient : c'est l'image qu'elle enveloppe qui redevient libre. Une image
        // inconnue de origines est une image de la carte remise telle quelle : le pilote rend
        // ses propres pointeurs, une recherche par retour suffit.
        // (La conversion vers l'image de la carte ne se fait qu'après la recherche : une
        // enveloppe n'en est pas une.)
        auto trouve = E.origines.find(image);
        auto* cadre = trouve != E.origines.end() ? trouve->second : static_cast<ImageCarte*>(image);
        if (journal) journal->rendue(cadre, resultat, arrivee, heure);
        E.libres.push_back(cadre);
        E.enVol -= 1;
        auto remise = E.remises.find(cadre);
        if (remise != E.remises.end() && remise->second.aLaCarte) {
            if (remise->second.ancienne) E.anciennes.fetch_sub(1);
            else if (remise->second.acceptee) E.propres.fetch_sub(1);
            remise->second = Etat::Remise{};
        }
    }
    E.reveil.notify_all();
}

void reveillerPreneurs() { E.reveil.notify_all(); }

void reveillerPreneursSousVerrou() {
    { std::lock_guard<std::mutex> garde(E.verrou); }
    E.reveil.notify_all();
}

int32_t imagesEnVol() {
    std::lock_guard<std::mutex> garde(E.verrou);
    return E.enVol;
}

int64_t renduesParLaCarte() { return E.affichees.load() + E.perdues.load() + E.videes.load(); }

bool avanceAtteinte(Contexte& c) {
    uint32_t tampon = 0;
    c.vues.sortie->GetBufferedVideoFrameCount(&tampon);
    if (static_cast<int32_t>(tampon) < c.reglages.avance) return false;
    // Quand l'arrêt rend les images remises avant tout départ, l'avance se compte en images de
    // la séance : celles qu'un arrêt a laissées à la carte (et que la carte compte peut-être
    // encore) reviendront d'elles-mêmes, vidées, et n'y entrent pas. Sinon l'arrêt laisse à la
    // carte les images remises sans départ, et seul un départ les rend : les exclure, quand
    // elles tiennent la réserve, empêcherait la séance suivante de jamais partir. La carte les
    // compte donc, et les perd au départ, leur heure passée.
    return !avanceDeSeance() || E.propres.load() >= c.reglages.avance;
}

void noterDepart(bool refuse) {
    // Le refus d'abord : qui voit la séance lancée voit aussi s'il a été refusé.
    E.departRefuse.store(refuse);
    E.lectureLancee.store(true);
}

bool seanceSansRetour(Contexte& c) {
    if (!E.lectureLancee.load()) return false;
    if (E.departRefuse.load()) return true;
    // Une carte qui ne dit pas si elle tourne est crue en marche : on l'attend, bornée par
    // son horloge.
    BooleenPilote enMarche = false;
    return c.vues.sortie->IsScheduledPlaybackRunning(&enMarche) == S_OK && !enMarche;
}

bool imagesPeuventRevenir(bool sansRetour) { return (E.lectureLancee.load() && !sansRetour) || E.anciennes.load() > 0; }

int64_t prochaineFinALaCarte(bool* ancienne) {
    int64_t prochaine = INT64_MAX;
    *ancienne = false;
    std::lock_guard<std::mutex> garde(E.verrou);
    for (const auto& [image, r] : E.remises) {
        if (!r.aLaCarte) continue;
        if (r.ancienne) *ancienne = true;
        else prochaine = std::min(prochaine, r.fin);
    }
    return prochaine;
}

void terminerArret(Contexte& c) {
    std::unique_lock<std::mutex> garde(E.verrou);
    // Une seule échéance pour toute l'attente : une carte qui ne rend plus rien ne retient pas
    // plus de 2 secondes.
    const auto limite = steady_clock::now() + seconds(2);
    while (E.enVol != 0) {
        if (E.reveil.wait_until(garde, limite) == std::cv_status::timeout && E.enVol != 0) break;
    }
    E.lectureLancee.store(false);
    E.departRefuse.store(false);
    {
        std::lock_guard<std::mutex> garde2(c.depart.verrouLecture);
        c.depart.departDemande = false;
    }
    // Ce que la carte n'a pas rendu à temps reviendra plus tard, mais n'est plus de la séance.
    int32_t restees = 0;
    for (auto& [image, r] : E.remises) {
        if (!r.aLaCarte) continue;
        r.ancienne = true;
        ++restees;
    }
    E.anciennes.store(restees);
    E.propres.store(0);
}
