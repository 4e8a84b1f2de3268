#include "joue/copie.hpp"

#include "joue/joue.hpp"

#include <algorithm>
#ifdef __linux__
#include <sched.h>
#endif
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Au-delà de cette taille de sortie par image, l'image ne reste pas dans le cache de toute
// façon : les écritures non temporelles évitent de lire chaque ligne de cache avant de
// l'écrire et de chasser ce que les autres fils y tiennent.
constexpr size_t seuilNonTemporel = size_t(4) << 20;

// Les cœurs sur lesquels ce processus peut tourner : ceux de son masque d'affinité (un
// programme lancé sous taskset sur 2 cœurs d'une machine de 16 n'en a que 2), sinon tous.
int coeursUtilisables() {
#ifdef __linux__
    cpu_set_t masque;
    CPU_ZERO(&masque);
    if (sched_getaffinity(0, sizeof masque, &masque) == 0 && CPU_COUNT(&masque) > 0) return CPU_COUNT(&masque);
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

int partsParDefaut(int64_t hauteur) {
    if (hauteur <= 1200) return 1;
    int voulu = hauteur > 3000 ? 4 : 2;
    const int coeurs = coeursUtilisables();
    if (coeurs > 0) voulu = std::min(voulu, coeurs);
    return std::max(voulu, 1);
}

}  // namespace

// Les ouvriers d'un Copieur : parts - 1 fils créés avec lui, qui attendent chacun sa part du
// travail suivant. Une tâche à la fois (`occupe`) ; `tour` compte les tâches publiées. Une
// tâche : une image, partagée en parts par rangées ; l'appelant prend la part 0, l'ouvrier i
// la part i.
struct Copieur::Equipe {
    std::mutex verrou;
    std::condition_variable travail;  // une tâche est publiée, ou la fin
    std::condition_variable fini;     // le dernier ouvrier a fini sa part
    uint64_t tour = 0;
    int restants = 0;
    bool fin = false;
    unsigned char* destination = nullptr;
    const unsigned char* source = nullptr;
    std::mutex occupe;  // tenu par la copie qui utilise les ouvriers
    std::vector<std::thread> fils;
};

Copieur::Copieur(uint32_t pixel, int64_t largeur, int64_t hauteur, int32_t rangee, size_t octets, int parts,
                 empaquetage::Noyau noyau)
    : empaquete_(formatEmpaquete(pixel)), largeur_(largeur), hauteur_(hauteur), rangee_(rangee), octets_(octets) {
    noyau_ = (noyau == empaquetage::Noyau::automatique || !empaquetage::disponible(noyau)) ? empaquetage::meilleur()
                                                                                          : noyau;
    nonTemporel_ = empaquete_ && octets_ >= seuilNonTemporel;
    int voulu = parts > 0 ? parts : partsParDefaut(hauteur_);
    voulu = static_cast<int>(std::min<int64_t>(voulu, std::max<int64_t>(hauteur_, 1)));
    if (voulu <= 1) return;
    equipe_ = std::make_unique<Equipe>();
    for (int i = 1; i < voulu; ++i) {
        try {
            equipe_->fils.emplace_back([this, i] {
                Equipe& e = *equipe_;
                uint64_t vu = 0;
                for (;;) {
                    unsigned char* d;
                    const unsigned char* s;
                    {
                        std::unique_lock<std::mutex> l(e.verrou);
                        e.travail.wait(l, [&] { return e.fin || e.tour != vu; });
                        if (e.fin) return;
                        vu = e.tour;
                        d = e.destination;
                        s = e.source;
                    }
                    tranche(d, s, 0, hauteur_, i, parts_);
                    std::lock_guard<std::mutex> l(e.verrou);
                    if (--e.restants == 0) e.fini.notify_one();
                }
            });
        } catch (const std::system_error&) {
            // Un fil refusé par le système : l'image se partage entre ceux qui existent.
            break;
        }
    }
    parts_ = static_cast<int>(equipe_->fils.size()) + 1;
    if (parts_ == 1) equipe_.reset();
}

Copieur::~Copieur() {
    if (!equipe_) return;
    {
        std::lock_guard<std::mutex> l(equipe_->verrou);
        equipe_->fin = true;
    }
    equipe_->travail.notify_all();
    for (auto& f : equipe_->fils) f.join();
}

// La part `partie` sur `total` des rangées [debut, fin) : [debut + n × partie / total,
// debut + n × (partie+1) / total) avec n = fin - debut ; avec deux parts d'une image entière,
// la première prend hauteur / 2 rangées et la seconde le reste. `source` désigne la rangée
// `debut` de l'entrée.
void Copieur::tranche(unsigned char* destination, const unsigned char* source, int64_t debut, int64_t fin, int partie,
                      int total) const {
    const int64_t n = fin - debut;
    const int64_t a = debut + n * partie / total, b = debut + n * (partie + 1) / total;
    if (!empaquete_) {
        // Copie simple, partagée aussi par rangées quand il y a des ouvriers ; la part qui finit
        // l'image prend tout ce qui reste jusqu'à `octets`.
        const size_t r = static_cast<size_t>(rangee_);
        const size_t da = static_cast<size_t>(a) * r;
        const size_t db = b == hauteur_ ? octets_ : static_cast<size_t>(b) * r;
        if (db > da) std::memcpy(destination + da, source + (da - static_cast<size_t>(debut) * r), db - da);
        return;
    }
    if (b <= a) return;
    empaquetage::rangees(noyau_, destination + a * rangee_, source + (a - debut) * 6 * largeur_, largeur_, rangee_, 0,
                         b - a, nonTemporel_);
}

void Copieur::copier(void* destination, const unsigned char* source) const {
    auto* d = static_cast<unsigned char*>(destination);
    if (!equipe_ || !equipe_->occupe.try_lock()) {
        // Seul, ou les ouvriers servent déjà une autre copie : tout sur ce fil.
        tranche(d, source, 0, hauteur_, 0, 1);
        return;
    }
    Equipe& e = *equipe_;
    {
        std::lock_guard<std::mutex> l(e.verrou);
        e.destination = d;
        e.source = source;
        e.restants = parts_ - 1;
        ++e.tour;
    }
    e.travail.notify_all();
    tranche(d, source, 0, hauteur_, 0, parts_);
    {
        std::unique_lock<std::mutex> l(e.verrou);
        e.fini.wait(l, [&] { return e.restants == 0; });
    }
    e.occupe.unlock();
}

// --- Tranches ---

Tranches::Tranches(const Copieur& copieur, size_t octetsVises) : copieur_(copieur) {
    const int64_t entree = 6 * std::max<int64_t>(copieur.largeur(), 1);
    rangees_ = std::max<int64_t>(1, static_cast<int64_t>(octetsVises) / entree);
    rangees_ = std::min<int64_t>(rangees_, std::max<int64_t>(copieur.hauteur(), 1));
    tampon_.reset(new (std::nothrow) unsigned char[static_cast<size_t>(rangees_ * entree)]);
}

Tranches::~Tranches() = default;

void Tranches::empaqueter(unsigned char* destination, const unsigned char* source, int64_t debut, int64_t fin) const {
    copieur_.tranche(destination, source, debut, fin, 0, 1);
}

void copierImage(Contexte& c, void* destination, const unsigned char* source) { c.copieur->copier(destination, source); }
