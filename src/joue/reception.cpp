// Le récepteur d'images TCP : une connexion à la fois sur la prise d'écoute, armée par PART,
// des images sans en-tête de `octetsEntree` octets chacune, dont chacune peut être sautée ou
// répétée (consignes) puis copiée ou empaquetée dans des images libres et planifiée sur la
// ligne de temps de la séance.
//
// Deux fils pour une connexion, pour que la réception n'attende pas l'empaquetage :
//   - le fil de boucleTcp (le « récepteur ») écoute, accepte, attend PART et reçoit les octets ;
//   - un fil « traitant », créé une fois avec le récepteur, prend les images reçues dans leur
//     ordre et fait pour chacune tout le reste : la consigne (et `lu`), les événements saut et
//     repetition, le numéro de chaque copie ; chaque copie prend ensuite la route commune vers
//     la carte (Placement::placerTcp, placement.cpp : image libre, copie, planification,
//     lancerLecture), celle d'IMG et de CASE, avec ce qui diffère pour TCP dit là-bas.
// Entre les deux, une file d'au plus deux images : pendant que le traitant s'occupe de
// l'image i (consigne, planification, copies répétées), le récepteur reçoit l'image i + 1.
//
// Ce que voit le parent ne change pas avec ce découpage, parce que tout ce qui décide de
// quelque chose se fait dans le traitant, dans l'ordre des images et au même moment relatif
// que si un seul fil faisait tout : la consigne d'une image est lue (et `lu` augmenté) quand
// l'image est entière et que la précédente est finie, ni avant ni après ; les numéros d'image
// sont pris dans l'ordre des copies ; les contrôles de génération sont faits aux mêmes points.
// Recevoir d'avance ne fait que vider la prise plus tôt ; si la connexion finit (pair fermé,
// nouvelleSeance, arrêt), les images déjà entières sont traitées ou abandonnées exactement
// comme elles l'auraient été, et la prise n'est fermée qu'après.
//
// v210 et 2vuy : l'image d'entrée a déjà la disposition de la carte. Quand ses premiers octets
// sont arrivés et qu'une image libre est là tout de suite, le récepteur reçoit directement
// dedans : une consigne 0 la planifie sans aucune copie. Sautée, elle retourne en tête des
// images libres comme si elle n'avait jamais été prise ; répétée, elle est d'abord recopiée
// dans un tampon d'image, source des copies suivantes (la première est planifiée aussitôt et
// peut revenir de la carte, puis être reprise par un autre, avant que les copies suivantes
// soient faites). Sans image libre, le récepteur reçoit dans un tampon comme pour R12L : il
// n'attend jamais une image libre avant d'avoir reçu une image, ce qui retarderait `lu` et
// les sauts. Une connexion armée qui n'envoie rien ne tient donc aucune image de la carte.
//
// R12L : l'image est toujours reçue dans une image de la carte, prise (en l'attendant s'il le
// faut) quand ses premiers octets sont là, par tranches de rangées qui tiennent dans le cache,
// chacune empaquetée dès qu'elle est complète (Tranches, copie.hpp) : le RVB 16 bits ne passe
// jamais par la mémoire. Sautée, l'image retourne en tête des images libres ; répétée, sa forme
// empaquetée est recopiée dans un tampon, source des copies suivantes, comme en v210.
//
// Verrous : verrouTcp et E.verrou jamais ensemble ; le verrou de la file est une feuille (rien
// d'autre n'est pris sous lui, sauf `dire` jamais). Aucun verrou pendant une réception, une
// copie ou un appel à la carte.
#include "joue/circulation.hpp"
#include "joue/copie.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "joue/limite.hpp"
#include "joue/pair.hpp"
#include "joue/placement.hpp"
#include "sortie.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Les consignes (SAUT, REPT) gardées à la fois au plus, jusqu'à la fin de la séance (celles des
// ordinaux déjà reçus comprises) : quelques mégaoctets, bien au-delà de ce qu'un parent prévoit.
constexpr size_t consignesMax = 65536;

using Image = IDeckLinkMutableVideoFrame_v14_2_1;

// Une image entière, reçue dans un tampon ou directement dans une image de la carte.
struct Recue {
    int tampon = -1;           // index du tampon d'image, ou -1
    Image* cadre = nullptr;    // image de la carte reçue directement, ou nul
    uint64_t generation = 0;   // celle de la connexion qui l'a reçue
};

void rendre(Image* image, bool enTete) { rendreLibre(image, enTete); }

unsigned char* octetsDe(Image* image) {
    void* octets = nullptr;
    if (image->GetBytes(&octets) != S_OK) return nullptr;
    return static_cast<unsigned char*>(octets);
}

// Reçoit exactement n octets ; false si le pair ferme ou si recv échoue (image perdue).
bool recevoir(int prise, unsigned char* ou, size_t n) {
    while (n > 0) {
        const size_t demande = n < 0x40000000 ? n : 0x40000000;
        const ssize_t recus = ::recv(prise, ou, demande, 0);
        if (recus <= 0) {
            if (recus < 0 && errno == EINTR) continue;
            return false;
        }
        ou += recus;
        n -= static_cast<size_t>(recus);
    }
    return true;
}

// Attend que le premier octet de l'image suivante soit arrivé, sans le consommer ; false si le
// pair ferme, si recv échoue, ou si nouvelleSeance coupe la connexion (shutdown).
bool premiersOctets(int prise) {
    for (;;) {
        unsigned char octet;
        const ssize_t vus = ::recv(prise, &octet, 1, MSG_PEEK);
        if (vus > 0) return true;
        if (vus < 0 && errno == EINTR) continue;
        return false;
    }
}

// La consigne de l'image reçue suivante (0 sans consigne), et son ordinal `cle` ; false quand
// la connexion qui l'a reçue n'est plus de la séance (`generation` changée). Lu sous
// verrouTcp, comme PART l'écrit : un PART qui réarme la séance ne peut pas passer entre la
// lecture de `lu` et la consigne prise. Seule celle de cette image quitte la table : celles
// des ordinaux déjà passés y restent, car un PART qui réarme la séance recompte les images
// depuis 0, et elles serviront alors.
bool prendreConsigne(Contexte& c, uint64_t generation, int64_t* cle, int* consigne) {
    std::lock_guard<std::mutex> garde(c.tcp.verrouTcp);
    if (c.tcp.generationTcp != generation) return false;
    *cle = c.lu.load();
    auto trouvee = c.tcp.consignes.find(*cle);
    if (trouvee != c.tcp.consignes.end()) {
        *consigne = trouvee->second;
        c.tcp.consignes.erase(trouvee);
    }
    return true;
}

// Le numéro d'image de la copie suivante ; false quand la séance a changé. Au bout des
// entiers, le numéro reste le dernier : planifier le refuse.
bool numeroTcp(Contexte& c, uint64_t generation, int64_t* n) {
    std::lock_guard<std::mutex> garde(c.tcp.verrouTcp);
    if (c.tcp.generationTcp != generation) return false;
    *n = c.tcp.prochaineImage;
    if (c.tcp.prochaineImage < INT64_MAX) ++c.tcp.prochaineImage;
    return true;
}

class Recepteur {
public:
    explicit Recepteur(Contexte& c) : c_(c), placement_(c) {
        direct_ = !c_.reglages.format.empaquete;
        preparer();
    }

    ~Recepteur() {
        if (avecTraitant_) {
            {
                std::lock_guard<std::mutex> garde(verrou_);
                fin_ = true;
            }
            change_.notify_all();
            traitant_.join();
        }
        for (auto* t : tampons_) std::free(t);
        // Plus aucun fil ne refuse rien : ce qui a été tu se dit maintenant, avant `fin`.
        refusPairs_.solder();
        placement_.solderTcp();
    }

    Recepteur(const Recepteur&) = delete;
    Recepteur& operator=(const Recepteur&) = delete;

    void ecouter();

private:
    bool admettre(int prise);
    bool preparer();
    void servir(int prise, uint64_t generation);
    bool recevoirUne(int prise, uint64_t generation);
    void traiter();
    bool traiterUne(const Recue& r);
    void abandonner(const Recue& r);

    Contexte& c_;
    Placement placement_;     // la route vers la carte, partagée avec IMG et CASE
    bool direct_ = false;     // entrée à la disposition de la carte : réception directe possible
    unsigned char* tampons_[2] = {nullptr, nullptr};
    std::unique_ptr<Tranches> tranches_;  // R12L : réception par tranches, empaquetées au fil de l'eau
    int profondeur_ = 0;      // images reçues d'avance au plus (tampons obtenus)

    std::mutex verrou_;       // garde tout ce qui suit
    std::condition_variable change_;
    std::deque<Recue> file_;  // reçues, la première en cours de traitement
    bool pris_[2] = {false, false};
    bool stop_ = false;       // le traitant a arrêté la connexion (arret, ou génération changée)
    bool fin_ = false;
    std::thread traitant_;
    bool avecTraitant_ = false;

    ErreurLimitee refusPairs_;   // connexions d'un autre utilisateur
    bool sansVerificationDit_ = false;
};

// Les tampons d'image, les tranches (R12L) et le fil traitant, ce qui en manque encore : faits
// au lancement et retentés à chaque connexion (sous une limite de mémoire, ils peuvent manquer
// un temps). Les tampons tiennent des images à la disposition de la carte : reçues faute
// d'image libre (v210, 2vuy), ou source des répétitions d'une image reçue dans la carte.
// false s'il n'y a pas même un tampon, ou pas de tranches en R12L : la connexion ne peut rien
// recevoir.
bool Recepteur::preparer() {
    if (!direct_ && !tranches_) {
        auto tranches = std::make_unique<Tranches>(*c_.copieur);
        if (tranches->pret()) tranches_ = std::move(tranches);
    }
    if (!direct_ && !tranches_) return false;
    if (profondeur_ < 2) {
        std::lock_guard<std::mutex> garde(verrou_);
        for (auto& t : tampons_)
            if (!t) t = static_cast<unsigned char*>(std::calloc(c_.reglages.format.octets ? c_.reglages.format.octets : 1, 1));
        if (!tampons_[0]) std::swap(tampons_[0], tampons_[1]);
        profondeur_ = tampons_[1] ? 2 : tampons_[0] ? 1 : 0;
    }
    if (profondeur_ > 0 && !avecTraitant_) {
        try {
            traitant_ = std::thread([this] { traiter(); });
            avecTraitant_ = true;
        } catch (const std::exception&) {
            // Sans second fil, le récepteur traite chaque image lui-même aussitôt reçue.
        }
    }
    return profondeur_ > 0;
}

// Boucle d'écoute : une connexion à la fois, `arret` regardé au moins toutes les 200 ms.
// Un accept qui échoue faute de ressources (descripteurs, mémoire) est retenté après une
// pause de 200 ms, jamais aussitôt (la connexion en attente le referait échouer en boucle),
// et dit par une seule ligne `erreur` par épisode.
void Recepteur::ecouter() {
    bool enEchec = false;
    while (!c_.fin.arret.load()) {
        pollfd attente{c_.tcp.ecoute, POLLIN, 0};
        if (::poll(&attente, 1, 200) <= 0) continue;
        if (c_.fin.arret.load()) break;  // réveillée par le démontage : pas de connexion à prendre
        const int prise = ::accept(c_.tcp.ecoute, nullptr, nullptr);
        if (prise == -1) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
            if (!enEchec)
                erreur(std::string("connexion TCP impossible à accepter : ") +
                       (e == EMFILE || e == ENFILE ? "trop de descripteurs ouverts"
                        : e == ENOMEM || e == ENOBUFS ? "mémoire insuffisante"
                                                      : std::strerror(e)));
            enEchec = true;
            std::unique_lock<std::mutex> garde(c_.tcp.verrouTcp);
            c_.tcp.reveilTcp.wait_for(garde, std::chrono::milliseconds(200), [&] { return c_.fin.arret.load(); });
            continue;
        }
        enEchec = false;
        if (!admettre(prise)) continue;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> garde(c_.tcp.verrouTcp);
            c_.tcp.connexion = prise;
            generation = c_.tcp.generationTcp;
        }
        if (preparer()) servir(prise, generation);
        else erreur("connexion TCP refusée : mémoire insuffisante pour ses images");
        {
            std::lock_guard<std::mutex> garde(c_.tcp.verrouTcp);
            if (c_.tcp.connexion == prise) c_.tcp.connexion = -1;
        }
        // Fermée seulement après que `connexion` ne la désigne plus : nouvelleSeance ne peut
        // pas couper une prise fermée, ou déjà réutilisée pour autre chose.
        ::close(prise);
    }
}

// Seul l'utilisateur effectif du programme, celui du parent, peut mettre des images à
// l'antenne : la connexion d'un autre est fermée aussitôt, sans qu'un octet en soit lu, et la
// porte est de nouveau libre pour le parent. Une ligne par refus, limitée (un flot de
// connexions ne noie pas la sortie). Là où le noyau ne dit pas le propriétaire, la connexion
// est acceptée comme toute autre, et cela est dit une fois ; là où il ne le dit pas pour
// l'instant (descripteurs, mémoire), elle est refusée.
bool Recepteur::admettre(int prise) {
    const Proprietaire p = proprietairePair(prise);
    if (p.issue == Proprietaire::trouve && p.uid == ::geteuid()) return true;
    if (p.issue == Proprietaire::impossible) {
        if (!sansVerificationDit_)
            dire("{\"ev\":\"note\",\"quoi\":\"propriétaire des connexions TCP invérifiable ici : toute connexion locale est acceptée\"}");
        sansVerificationDit_ = true;
        return true;
    }
    // Fermée par une remise à zéro : pas de reste de connexion de notre côté, même sous un flot.
    const linger aussitot{1, 0};
    (void) ::setsockopt(prise, SOL_SOCKET, SO_LINGER, &aussitot, sizeof aussitot);
    ::close(prise);
    if (p.issue == Proprietaire::trouve)
        refusPairs_.dire("connexion TCP refusée : elle est à l'utilisateur " + std::to_string(p.uid) +
                         ", pas à celui du programme");
    else if (p.issue == Proprietaire::passager)
        refusPairs_.dire(std::string("connexion TCP refusée : propriétaire invérifiable pour l'instant (") + p.raison + ")");
    else
        refusPairs_.dire("connexion TCP refusée : son propriétaire est introuvable (déjà fermée ?)");
    return false;
}

// Une connexion : reçoit image après image jusqu'à sa fin, puis attend que le traitant ait
// fini les images déjà reçues avant de rendre la main (qui ferme la prise).
void Recepteur::servir(int prise, uint64_t generation) {
    {
        std::lock_guard<std::mutex> garde(verrou_);
        stop_ = false;
    }
    while (recevoirUne(prise, generation)) {
    }
    std::unique_lock<std::mutex> garde(verrou_);
    change_.wait(garde, [&] { return file_.empty(); });
}

// Une image de la connexion : false quand la connexion s'arrête.
bool Recepteur::recevoirUne(int prise, uint64_t generation) {
    if (c_.fin.arret.load()) return false;
    {
        std::unique_lock<std::mutex> garde(c_.tcp.verrouTcp);
        c_.tcp.reveilTcp.wait(garde, [&] {
            return c_.fin.arret.load() || c_.tcp.generationTcp != generation || c_.tcp.departTcp;
        });
        if (c_.fin.arret.load() || c_.tcp.generationTcp != generation) return false;
    }

    // Une place dans la file, et de quoi recevoir.
    Recue r;
    r.generation = generation;
    {
        std::unique_lock<std::mutex> garde(verrou_);
        change_.wait(garde, [&] { return stop_ || static_cast<int>(file_.size()) < profondeur_; });
        if (stop_) return false;
    }
    // Une image de la carte n'est prise que pour des octets déjà là : une connexion armée qui
    // n'envoie rien n'en retient aucune (IMG sur l'entrée standard garde toute la réserve).
    if (!premiersOctets(prise)) return false;
    // R12L est toujours reçu dans une image de la carte, tranche par tranche : on attend donc
    // une image libre (en lançant la lecture s'il le faut) ; v210 et 2vuy se reçoivent dans un
    // tampon quand aucune n'est libre tout de suite.
    r.cadre = direct_ ? prendreSiLibre() : placement_.prendreTcp();
    if (!direct_ && !r.cadre) return false;  // arret
    unsigned char* ou = nullptr;
    if (r.cadre) {
        ou = octetsDe(r.cadre);
        if (!ou) {
            rendre(r.cadre, true);
            r.cadre = nullptr;
            if (!direct_) return false;  // nulle part où empaqueter
        }
    }
    if (!ou) {
        std::unique_lock<std::mutex> garde(verrou_);
        // Un tampon libre existe : au plus profondeur - 1 images sont dans la file, et le
        // traitant n'en réserve un que pour une image reçue directement (qui n'en tient pas).
        change_.wait(garde, [&] { return stop_ || !pris_[0] || (profondeur_ > 1 && !pris_[1]); });
        if (stop_) return false;
        r.tampon = !pris_[0] ? 0 : 1;
        pris_[r.tampon] = true;
        ou = tampons_[r.tampon];
    }

    const bool entiere = direct_ ? recevoir(prise, ou, c_.reglages.format.octetsEntree)
                                 : tranches_->remplir(ou, [prise](unsigned char* t, size_t n) { return recevoir(prise, t, n); });
    if (!entiere) {
        abandonner(r);  // image partielle : perdue, `lu` n'en sait rien
        return false;
    }

    if (!avecTraitant_) {
        const bool suite = traiterUne(r);
        r.cadre = nullptr;  // planifiée ou rendue par traiterUne
        abandonner(r);
        return suite;
    }
    bool arretee;
    {
        std::lock_guard<std::mutex> garde(verrou_);
        arretee = stop_;
        if (!arretee) file_.push_back(r);
    }
    if (arretee) {
        // Le traitant a arrêté la connexion pendant la réception : cette image aurait été
        // abandonnée au contrôle de génération qui suit la réception.
        abandonner(r);
        return false;
    }
    change_.notify_all();
    return true;
}

// Libère ce que tient une image reçue (son tampon ; son image de la carte si elle n'a pas été
// planifiée, ce que traiterUne signale en remettant `cadre` à nul dans sa copie).
void Recepteur::abandonner(const Recue& r) {
    if (r.cadre) rendre(r.cadre, true);
    if (r.tampon >= 0) {
        std::lock_guard<std::mutex> garde(verrou_);
        pris_[r.tampon] = false;
    }
    change_.notify_all();
}

// Le fil traitant : les images de la file dans l'ordre, jusqu'à la fin du récepteur.
void Recepteur::traiter() {
    for (;;) {
        Recue r;
        bool arretee;
        {
            std::unique_lock<std::mutex> garde(verrou_);
            change_.wait(garde, [&] { return fin_ || !file_.empty(); });
            if (file_.empty()) return;
            r = file_.front();
            arretee = stop_;
        }
        bool suite = false;
        if (!arretee) {
            suite = traiterUne(r);
            r.cadre = nullptr;  // traiterUne a planifié ou rendu l'image reçue directement
        }
        abandonner(r);
        {
            std::lock_guard<std::mutex> garde(verrou_);
            file_.pop_front();
            if (!suite) stop_ = true;
        }
        change_.notify_all();
    }
}

// Le sort d'une image entière : consigne, saut, ou ses copies planifiées. false quand la
// connexion doit s'arrêter (génération changée, ou arret). L'image de la carte d'une image
// reçue directement est toujours planifiée ou rendue ici.
bool Recepteur::traiterUne(const Recue& r) {
    Image* recue = r.cadre;
    auto rendreRecue = [&](bool enTete) {
        if (recue) rendre(recue, enTete);
        recue = nullptr;
    };

    int64_t cle = 0;
    int consigne = 0;
    const bool perimee = !prendreConsigne(c_, r.generation, &cle, &consigne);
    if (perimee) {
        rendreRecue(true);  // hors de verrouTcp : il ne se tient jamais avec E.verrou
        return false;
    }
    c_.lu.fetch_add(1);

    if (consigne < 0) {
        rendreRecue(true);
        dire(formater(100, "{\"ev\":\"saut\",\"n\":%lld}", static_cast<long long>(cle)));
        return true;
    }

    // La source des copies : le tampon reçu, ou, pour une image reçue directement et
    // répétée, un tampon réservé où elle est recopiée avant d'être planifiée.
    const unsigned char* source = r.tampon >= 0 ? tampons_[r.tampon] : nullptr;
    int reserve = -1;
    if (recue && consigne > 0) {
        std::unique_lock<std::mutex> garde(verrou_);
        change_.wait(garde, [&] { return !pris_[0] || (profondeur_ > 1 && !pris_[1]); });
        reserve = !pris_[0] ? 0 : 1;
        pris_[reserve] = true;
        garde.unlock();
        std::memcpy(tampons_[reserve], octetsDe(recue), c_.reglages.format.octets);
        source = tampons_[reserve];
    }

    // Chaque copie suit la route commune (Placement::placerTcp) : la première est l'image
    // reçue dans la carte s'il y en a une, les suivantes des images libres remplies depuis la
    // source ; le numéro est pris à la remise, dans l'ordre des copies.
    bool suite = true;
    for (int copie = 0; copie <= consigne && suite; ++copie) {
        Image* dejaRecue = copie == 0 ? recue : nullptr;
        if (copie == 0) recue = nullptr;  // placerTcp la planifie ou la rend
        const auto place = placement_.placerTcp(
            dejaRecue,
            [&](unsigned char* octets) {
                // Une copie réservée a déjà la disposition de la carte (en R12L : déjà empaquetée).
                if (reserve >= 0) std::memcpy(octets, source, c_.reglages.format.octets);
                else copierImage(c_, octets, source);
            },
            [&](int64_t* n) { return numeroTcp(c_, r.generation, n); });
        suite = place != Placement::Place::finEntree;
    }
    if (reserve >= 0) {
        {
            std::lock_guard<std::mutex> garde(verrou_);
            pris_[reserve] = false;
        }
        change_.notify_all();
    }
    if (consigne > 0) dire(formater(100, "{\"ev\":\"repetition\",\"n\":%lld}", static_cast<long long>(cle)));
    return suite;
}

}  // namespace

void armerTcp(Contexte& c, int64_t premiere) {
    std::lock_guard<std::mutex> garde(c.tcp.verrouTcp);
    c.tcp.prochaineImage = premiere;
    c.lu.store(0);
    c.tcp.departTcp = true;
    c.tcp.reveilTcp.notify_all();
}

// Une consigne se garde jusqu'à la fin de la séance (nouvelleSeance : VIDE, FIXE, FIN). Celle
// d'un ordinal déjà reçu est gardée aussi : un PART qui réarme la séance recompte les images
// depuis 0, et elle servira alors. Une consigne revenue à 0 ne change rien à son image et
// quitte la table. Pleine, la table refuse les ordinaux nouveaux (ceux qui y sont déjà peuvent
// encore changer).
bool consigneTcp(Contexte& c, int64_t ordinal, int sens) {
    std::lock_guard<std::mutex> garde(c.tcp.verrouTcp);
    auto& consignes = c.tcp.consignes;
    auto entree = consignes.find(ordinal);
    if (entree == consignes.end() && consignes.size() < consignesMax) entree = consignes.emplace(ordinal, 0).first;
    if (entree == consignes.end()) return false;
    entree->second = std::max(entree->second + sens, -1);
    if (entree->second == 0) consignes.erase(entree);
    return true;
}

void nouvelleSeance(Contexte& c) {
    std::lock_guard<std::mutex> garde(c.tcp.verrouTcp);
    c.tcp.generationTcp += 1;
    c.tcp.departTcp = false;
    c.tcp.consignes.clear();
    if (c.tcp.connexion != -1) shutdown(c.tcp.connexion, SHUT_RDWR);
    c.tcp.reveilTcp.notify_all();
}

void reveillerRecepteur(Contexte& c) {
    std::lock_guard<std::mutex> garde(c.tcp.verrouTcp);
    c.tcp.reveilTcp.notify_all();
}

void boucleTcp(Contexte& c) {
    Recepteur recepteur(c);
    recepteur.ecouter();
}
