// Un écrivain : une file bornée et un fil à lui qui écrit les éléments déposés, dans l'ordre,
// vers une destination lente ou bloquée (un tuyau que le parent ne lit plus, un disque chargé).
// Ceux qui déposent n'attendent jamais la destination.
//
// Contrat :
//   - `deposer` ne bloque que le temps de ranger l'élément (le verrou de la file, une feuille :
//     rien n'est écrit ni appelé sous lui), sauf pour une `attendue`, qui attend une place (au
//     plus `patience` sans que la destination avance). Sûr depuis tout fil ; sous un verrou
//     que d'autres attendent, ne déposer que des sortes qui n'attendent pas.
//   - Les éléments acceptés sont passés à `ecrire` dans l'ordre de leurs dépôts, un appel
//     chacun, toujours sur le fil de l'écrivain, jamais sous le verrou de la file.
//   - Quatre sortes d'éléments. `jetable` : accepté tant que la file a de la place hors de la
//     réserve, jeté sinon. `limitee` : de même, puis accepté dans la réserve au plus
//     `parSeconde` fois par seconde (rafale de `parSeconde`), jeté au-delà. `gardee` : accepté
//     toujours, au-delà de la capacité s'il le faut, jusqu'au `plafond` (qu'un usage légitime
//     n'atteint pas ; au-delà il est jeté et compté à part plutôt que de prendre toute la mémoire).
//     `attendue` : gardée, mais celui qui dépose attend d'abord qu'il y ait de la place hors de
//     la réserve, tant que la destination avance (la contre-pression d'une écriture bloquante) ;
//     une destination qui n'a plus rien pris depuis `patience` n'est plus attendue, et
//     l'élément est alors accepté comme une gardée. La réserve reste ainsi aux gardées et aux
//     limitées de ceux qui ne doivent pas attendre (un dépôt fait sous un verrou).
//   - L'avance de la destination : chaque élément écrit en est une, et `ecrire` peut en dire
//     d'autres (`avancer`) pendant un long élément. Une file vide n'attend personne.
//   - Ce qui a été jeté est compté par sorte. Dès que la file se vide (juste avant d'écrire le
//     dernier élément en file), `signaler` reçoit les comptes depuis la fois précédente, sur le
//     fil de l'écrivain : le bilan précède donc toujours le dernier élément déposé.
//   - La file tient `capacite` places faites d'avance : un T sans allocation à lui (un
//     enregistrement de taille fixe) ne coûte aucune allocation par dépôt tant que la file ne
//     déborde pas au-delà de sa capacité.
//   - `attendreVide` attend que tout ce qui a été accepté soit écrit, jusqu'à une limite ;
//     `attendreAvance` de même, tant que la destination avance : elle renonce après `patience`
//     sans avance.
//     `finir` attend de même, puis déclare l'abandon (`abandonne()` vrai) si la limite passe :
//     le reste de la file est jeté sans être écrit, et `ecrire` doit alors revenir vite (ses
//     attentes de la destination doivent regarder `abandonne()`). Le destructeur fait `finir`
//     avec 5 secondes.
//   - Si le fil ne peut être lancé, `deposer` écrit lui-même, aussitôt (l'ancien comportement,
//     bloquant, plutôt que rien).
#ifndef VORMEL_ECRIVAIN_HPP
#define VORMEL_ECRIVAIN_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

struct Reglages {
    size_t capacite = 1024;   // places faites d'avance
    size_t reserve = 256;     // places que jetable n'a jamais (et limitee seulement au débit dit)
    size_t plafond = 65536;   // éléments en file au plus, débordement compris
    double parSeconde = 20;   // débit des `limitee` dans la réserve
    // Combien de temps sans avance de la destination avant de ne plus l'attendre.
    std::chrono::steady_clock::duration patience = std::chrono::seconds(5);
};

struct Pertes {
    uint64_t jetables = 0, limitees = 0, gardees = 0;
    bool aucune() const { return jetables == 0 && limitees == 0 && gardees == 0; }
};

enum class Sorte { gardee, jetable, limitee, attendue };

template <class T>
class Ecrivain {
public:
    Ecrivain(Reglages r, std::function<void(T&)> ecrire, std::function<void(const Pertes&)> signaler = {})
        : r_(r), ecrire_(std::move(ecrire)), signaler_(std::move(signaler)), anneau_(std::max<size_t>(r.capacite, 1)),
          jetons_(r.parSeconde), recharge_(std::chrono::steady_clock::now()) {
        r_.capacite = anneau_.size();
        r_.reserve = std::min(r_.reserve, r_.capacite);
        r_.plafond = std::max(r_.plafond, r_.capacite);
        try {
            fil_ = std::thread([this] { tourner(); });
        } catch (const std::exception&) {
            sansFil_ = true;  // chaque dépôt est alors écrit aussitôt par celui qui le fait
        }
    }

    ~Ecrivain() { finir(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

    Ecrivain(const Ecrivain&) = delete;
    Ecrivain& operator=(const Ecrivain&) = delete;

    // true si l'élément est accepté (il sera écrit, sauf abandon), false s'il est jeté.
    bool deposer(T&& e, Sorte s) {
        if (sansFil_) {
            std::lock_guard<std::mutex> garde(direct_);
            ecrire_(e);
            return true;
        }
        {
            std::unique_lock<std::mutex> garde(m_);
            if (s == Sorte::attendue) {
                attendrePlace(garde);
                s = Sorte::gardee;
            }
            if (fin_ || abandon_.load()) return false;
            if (!accepter(s)) return false;
            if (n_ == 0 && !enCours_) marquerAvance();  // la destination n'était pas en retard
            if (n_ < r_.capacite && debord_.empty()) {
                anneau_[(tete_ + n_) % r_.capacite] = std::move(e);
            } else {
                debord_.push_back(std::move(e));
            }
            ++n_;
        }
        change_.notify_one();
        return true;
    }

    // true si tout ce qui a été accepté est écrit avant la limite.
    bool attendreVide(std::chrono::steady_clock::time_point limite) {
        if (sansFil_) return true;
        std::unique_lock<std::mutex> garde(m_);
        return vide_.wait_until(garde, limite, [&] { return (n_ == 0 && !enCours_) || termine_; }) && n_ == 0;
    }

    // true si tout ce qui a été accepté est écrit avant que la destination ne reste `patience`
    // sans rien prendre.
    bool attendreAvance(std::chrono::steady_clock::duration patience) {
        if (sansFil_) return true;
        std::unique_lock<std::mutex> garde(m_);
        for (;;) {
            if ((n_ == 0 && !enCours_) || termine_) return n_ == 0;
            const auto echeance = derniereAvance() + patience;
            if (std::chrono::steady_clock::now() >= echeance) return false;
            vide_.wait_until(garde, echeance);
        }
    }

    // Dit que la destination vient de prendre quelque chose (depuis `ecrire`, au milieu d'un
    // long élément). Sans verrou.
    void avancer() { marquerAvance(); }

    // Attend l'écriture de tout jusqu'à la limite, abandonne le reste, et joint le fil. true si
    // rien n'a été abandonné. Après `finir`, tout dépôt est refusé.
    bool finir(std::chrono::steady_clock::time_point limite) {
        if (!fil_.joinable()) return true;
        bool complet = attendreVide(limite);
        {
            std::lock_guard<std::mutex> garde(m_);
            fin_ = true;
            if (!complet) abandon_.store(true);
        }
        change_.notify_all();
        place_.notify_all();
        fil_.join();
        return complet;
    }

    // Vrai quand la fin a été déclarée et sa limite passée : `ecrire` ne doit plus attendre.
    bool abandonne() const { return abandon_.load(); }

    Pertes pertes() const {
        std::lock_guard<std::mutex> garde(m_);
        return pertes_;
    }

private:
    void marquerAvance() { avance_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point derniereAvance() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(avance_.load()));
    }
    size_t horsReserve() const { return std::max<size_t>(r_.capacite - r_.reserve, 1); }

    // Sous m_ : attend une place hors de la réserve, tant que la destination avance.
    void attendrePlace(std::unique_lock<std::mutex>& garde) {
        while (n_ >= horsReserve() && !fin_ && !abandon_.load()) {
            const auto echeance = derniereAvance() + r_.patience;
            if (std::chrono::steady_clock::now() >= echeance) return;  // elle ne prend plus rien
            ++enAttente_;
            place_.wait_until(garde, echeance);
            --enAttente_;
        }
    }

    // Sous m_.
    bool accepter(Sorte s) {
        const size_t horsReserve = r_.capacite - r_.reserve;
        bool ok = false;
        switch (s) {
        case Sorte::jetable:
            ok = n_ < horsReserve;
            if (!ok) ++pertes_.jetables;
            break;
        case Sorte::limitee:
            ok = n_ < horsReserve || (n_ < r_.capacite && jeton());
            if (!ok) ++pertes_.limitees;
            break;
        case Sorte::gardee:
        case Sorte::attendue:
            ok = n_ < r_.plafond;
            if (!ok) ++pertes_.gardees;
            break;
        }
        return ok;
    }

    bool jeton() {
        const auto maintenant = std::chrono::steady_clock::now();
        const double ecoule = std::chrono::duration<double>(maintenant - recharge_).count();
        recharge_ = maintenant;
        jetons_ = std::min(r_.parSeconde, jetons_ + ecoule * r_.parSeconde);
        if (jetons_ < 1) return false;
        jetons_ -= 1;
        return true;
    }

    // Sous m_, n_ > 0.
    T prendre() {
        T e = std::move(anneau_[tete_]);
        tete_ = (tete_ + 1) % r_.capacite;
        --n_;
        // Le débordement rejoint l'anneau dans l'ordre, dès qu'une place se libère.
        if (!debord_.empty()) {
            anneau_[(tete_ + n_ - debord_.size()) % r_.capacite] = std::move(debord_.front());
            debord_.pop_front();
        }
        return e;
    }

    void tourner() {
        std::unique_lock<std::mutex> garde(m_);
        for (;;) {
            change_.wait(garde, [&] { return n_ > 0 || fin_; });
            if (abandon_.load()) {
                while (n_ > 0) prendre();
                debord_.clear();
            }
            if (n_ == 0) break;
            T e = prendre();
            if (enAttente_ > 0 && n_ < horsReserve()) place_.notify_all();
            Pertes dites;
            const bool bilan = n_ == 0 && !pertes_.aucune();
            if (bilan) {
                dites = pertes_;
                pertes_ = Pertes{};
            }
            enCours_ = true;
            garde.unlock();
            if (bilan && signaler_) signaler_(dites);
            ecrire_(e);
            garde.lock();
            marquerAvance();
            enCours_ = false;
            if (n_ == 0) vide_.notify_all();
        }
        termine_ = true;
        vide_.notify_all();
    }

    Reglages r_;
    std::function<void(T&)> ecrire_;
    std::function<void(const Pertes&)> signaler_;

    mutable std::mutex m_;  // garde tout ce qui suit
    std::condition_variable change_, vide_, place_;  // place_ : une place libérée hors de la réserve
    size_t enAttente_ = 0;  // dépôts `attendue` qui attendent une place
    std::vector<T> anneau_;
    std::deque<T> debord_;  // les gardées au-delà de la capacité, après celles de l'anneau
    size_t tete_ = 0, n_ = 0;  // n_ compte l'anneau et le débordement
    bool enCours_ = false, fin_ = false, termine_ = false;
    std::atomic<bool> abandon_{false};
    // La dernière avance de la destination (steady_clock, en tics) ; écrite aussi hors de m_.
    std::atomic<std::chrono::steady_clock::rep> avance_{std::chrono::steady_clock::now().time_since_epoch().count()};
    Pertes pertes_;
    double jetons_;
    std::chrono::steady_clock::time_point recharge_;

    bool sansFil_ = false;  // le fil n'a pas pu être lancé
    std::mutex direct_;     // sans fil : un écrivain à la fois
    std::thread fil_;    // dernier : lancé quand tout le reste est construit
};

#endif
