// La commande `joue` : mise en place, phase de marche, démontage.
//
// La mise en place (fil principal seul) ouvre la carte, vérifie le mode et le format de pixel,
// active la sortie vidéo et le son, pose le rappel, crée toutes les images de la carte et leurs
// enveloppes de couleur, ouvre la prise TCP s'il le faut, puis écrit `pret`. Chaque échec écrit
// son `erreur`, rend ce qui a été pris et finit avec son statut (3 à 10). Après `pret`, `joue`
// finit toujours par `fin` et le statut 0.
//
// Le démontage arrête le travail avant les fils : lecture arrêtée et images attendues (au plus
// 2 s), puis `arret`, réveil et jonction des fils, puis seulement le rappel retiré, la sortie
// coupée, les images et les interfaces rendues, les enveloppes détruites. E est alors vide de
// toute image : un autre appel de joueDepuis dans le même processus repart d'un état propre
// (seuls les compteurs s'accumulent, et couleurCourante demeure).
#include "joue/joue.hpp"

#include "joue/circulation.hpp"
#include "joue/copie.hpp"
#include "joue/couleur.hpp"
#include "joue/diffusion.hpp"
#include "joue/etat.hpp"
#include "joue/format.hpp"
#include "joue/memoire.hpp"
#include "joue/pair.hpp"
#include "revision.hpp"
#include "sortie.hpp"
#include "inscription.hpp"
#include "tenue.hpp"
#include "veille.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

Contexte::Contexte() = default;
Contexte::~Contexte() {
    for (int fd : fin.reveilFin)
        if (fd != -1) ::close(fd);
    if (tcp.ecoute != -1) ::close(tcp.ecoute);  // une mise en place qui a échoué après l'avoir ouverte
}

namespace {

// Le tuyau de réveil de la lecture de l'entrée. Faute de descripteurs, il manque : la lecture
// voit alors la demande au plus tard à la fin de sa tranche d'attente.
void ouvrirReveil(Contexte& c) {
    int t[2];
    if (::pipe(t) != 0) return;
    for (int fd : t) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    c.fin.reveilFin[0] = t[0];
    c.fin.reveilFin[1] = t[1];
}

// Quand le pilote ne se charge pas, ce qui manque peut-être pour le charger (il faut un
// descripteur pour ouvrir la bibliothèque, et de l'espace d'adressage pour la projeter), ou
// nul : le pilote est alors vraiment absent. Regardé seulement après l'échec, quelle que soit
// la source de répartition.
const char* ressourceEpuisee() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return "trop de descripteurs ouverts";
    if (fd >= 0) ::close(fd);
    constexpr size_t essai = size_t(16) << 20;  // une bibliothèque et ses données tiennent en deçà
    void* zone = ::mmap(nullptr, essai, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zone == MAP_FAILED) return "mémoire insuffisante (limite de l'espace d'adressage)";
    ::munmap(zone, essai);
    return nullptr;
}

// Le texte d'une activation de sortie que la carte refuse faute de ressources (E_OUTOFMEMORY) :
// celle qui manque au processus, vue comme pour le pilote, ou ce que la carte a pu manquer.
std::string sortieSansRessources() {
    const char* cause = ressourceEpuisee();
    if (!cause) {
        try {
            std::thread([] {}).join();
        } catch (const std::exception&) {
            cause = "le système refuse de lancer un fil";
        }
    }
    return std::string("sortie impossible à activer : ") +
           (cause ? cause : "ressources du système épuisées (fils, mémoire ou descripteurs)");
}

// Ce que la mise en place a pris et que le démontage (ou un échec) doit rendre.

// Les images de la réserve, une référence chacune, rendues dans leur ordre de création.
class Images {
public:
    Images() = default;
    ~Images() {
        for (auto& image : tenues_) image.rendre();
    }
    Images(const Images&) = delete;
    Images& operator=(const Images&) = delete;
    void preparer(size_t n) { tenues_.reserve(n); }  // avant les créations : rien n'alloue ensuite
    Tenue<ImageCarte>& nouvelle() { return tenues_.emplace_back(); }

private:
    std::vector<Tenue<ImageCarte>> tenues_;
};

// Ce que la mise en place a activé sur la sortie : défait en sortant de portée, dans l'ordre
// du démontage (rappel retiré, son coupé, sortie vidéo coupée).
struct Activations {
    IDeckLinkOutput_v14_2_1* sortie = nullptr;
    bool video = false, son = false, rappel = false;
    Activations() = default;
    ~Activations() {
        if (rappel) sortie->SetScheduledFrameCompletionCallback(nullptr);
        if (son) sortie->DisableAudioOutput();
        if (video) sortie->DisableVideoOutput();
    }
    Activations(const Activations&) = delete;
    Activations& operator=(const Activations&) = delete;
};

// La circulation des images vidée (E) en sortant de portée : plus de rappel ni de fil, ses
// pointeurs ne désigneraient bientôt plus rien de vivant.
struct CirculationVidee {
    CirculationVidee() = default;
    ~CirculationVidee() { viderCirculation(); }
    CirculationVidee(const CirculationVidee&) = delete;
    CirculationVidee& operator=(const CirculationVidee&) = delete;
};

// Tout ce que la mise en place prend à la carte. Le Contexte n'en a que des vues. Les membres
// sont détruits dans l'ordre inverse de leur déclaration, qui est l'ordre du démontage : le
// rappel retiré, le son et la sortie coupés, la circulation vidée, les images de la réserve
// rendues dans l'ordre puis l'image fixe, les enveloppes détruites, la sortie puis la carte
// rendues. Le rappel lui-même vit jusqu'à ce qu'il soit retiré.
struct Prises {
    Tenue<IDeckLink> appareil;
    Tenue<IDeckLinkOutput_v14_2_1> sortie;
    std::vector<std::unique_ptr<ImageAnnoncee>> enveloppes;
    Tenue<ImageCarte> imageFixe;
    Images reserve;
    CirculationVidee circulation;
    Rappel rappel{0};
    Activations activations;
};

bool ouvrirEcoute(Contexte& c) {
    int& ecoute = c.tcp.ecoute;
    ecoute = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ecoute < 0) {
        ecoute = -1;
        return false;
    }
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = 0;
    socklen_t longueur = sizeof adresse;
    if (::bind(ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || ::listen(ecoute, SOMAXCONN) != 0 ||
        ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&adresse), &longueur) != 0) {
        ::close(ecoute);
        ecoute = -1;
        return false;
    }
    c.tcp.port = ntohs(adresse.sin_port);
    // La vérification du propriétaire de chaque connexion a ses descripteurs d'avance : à la
    // limite du processus, la connexion du parent est encore vérifiée, donc acceptée.
    if (!reserverVerification()) {
        ::close(c.tcp.ecoute);
        c.tcp.ecoute = -1;
        return false;
    }
    return true;
}

// Un fil ; faute de pouvoir le lancer, la lecture continue sans lui et le dit. Une exception
// (mémoire refusée en chemin) finit le fil, jamais le processus : elle est dite, et le
// démontage le joint comme les autres.
std::thread lancerFil(void (*corps)(Contexte&), Contexte& c, const char* nom) {
    try {
        return std::thread(
            [corps, nom](Contexte& contexte) {
                try {
                    corps(contexte);
                } catch (const std::exception&) {
                    erreur(std::string("fil arrêté faute de mémoire : ") + nom);
                }
            },
            std::ref(c));
    } catch (const std::exception&) {
        erreur(std::string("fil impossible à lancer : ") + nom);
        return std::thread();
    }
}

// Les tuyaux de 64 Kio par défaut bornent la lecture bien en dessous du débit d'une image UHD
// à 60 i/s ; un tuyau agrandi la suit. Un refus ne change rien d'autre.
void agrandirTuyau(int fd) {
#ifdef F_SETPIPE_SZ
    (void) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void) fd;
#endif
}

}  // namespace

namespace {
// Réveille chaque attente de la lecture après qu'un drapeau (arret, finDemandee) a été posé.
// Chaque verrou est pris puis rendu avant son réveil : une attente qui a vu le drapeau faux
// sous son verrou est alors déjà endormie, et le réveil ne peut lui échapper.
void reveillerTout(Contexte& c) {
    reveillerPreneursSousVerrou();
    reveillerRecepteur(c);
    {
        std::lock_guard<std::mutex> garde(c.fils.verrouEtat);
        c.fils.reveilEtat.notify_all();
    }
}
}  // namespace

void demanderFin(Contexte& c) {
    if (c.fin.finDemandee.exchange(true)) return;
    if (c.fin.reveilFin[1] != -1) {
        const char octet = 1;
        (void) !::write(c.fin.reveilFin[1], &octet, 1);
    }
    reveillerTout(c);
}

int normaliserVoies(int voies) { return (voies == 0 || voies == 2 || voies == 8 || voies == 16) ? voies : 2; }
int normaliserAvance(int avance) { return avance < 3 ? 2 : avance > 16 ? 16 : avance; }


namespace {

// La prise d'écoute fermée, après le récepteur qui l'attend.
void fermerEcoute(Contexte& c) {
    if (c.tcp.ecoute != -1) ::close(c.tcp.ecoute);
    c.tcp.ecoute = -1;
}

// Les étapes de la mise en place. Chacune rend 0 ou le statut de son échec, qu'elle a dit par
// son `erreur` ; ce qu'elle a pris reste dans les prises, rendues en sortant de `jouer`.

// 1. Les arguments, et le journal de diffusion s'il est demandé, avant la carte : un chemin
// impossible (vide, lien, tube, disque qui ne répond pas…) se dit tout de suite, sans rien
// prendre.
int lireDemande(Contexte& c, const DemandeJoue& d) {
    c.reglages.carte = d.carte;
    c.reglages.mode = d.mode;
    c.reglages.format.pixel = d.pixel;
    c.reglages.voies = normaliserVoies(d.voies);
    c.reglages.avance = normaliserAvance(d.avance);
    if (d.journal) {
        std::string raison;
        c.journal = JournalDiffusion::ouvrir(*d.journal, raison);
        if (!c.journal) {
            erreur("journal de diffusion impossible à ouvrir : " + raison);
            return 10;
        }
    }
    c.reglages.entreeMemoire = d.entree == DemandeJoue::Entree::memoire && avecMemoire();
    return 0;
}

// 2, 3. La carte.
int trouverCarte(Contexte& c, Prises& p) {
    Tenue<IDeckLinkIterator> iterateur;
    *iterateur.sortie() = CreateDeckLinkIteratorInstance();
    if (!iterateur) {
        if (const char* cause = ressourceEpuisee())
            dire("{\"ev\":\"note\",\"quoi\":" + json(std::string("pilote introuvable ou impossible à charger : ") + cause) + "}");
        erreur("pilote Desktop Video absent");
        return 3;
    }
    bool trouvee = iterateur->Next(p.appareil.sortie()) == S_OK && p.appareil;
    for (int i = 0; trouvee && (c.reglages.carte < 0 || i < c.reglages.carte); ++i)
        trouvee = iterateur->Next(p.appareil.sortie()) == S_OK && p.appareil;
    if (!trouvee) {
        p.appareil.rendre();
        iterateur.rendre();
        erreur("carte introuvable");
        return 4;
    }
    c.vues.appareil = p.appareil.get();
    return 0;
}

// 4. La sortie.
int ouvrirSortie(Contexte& c, Prises& p) {
    if (c.vues.appareil->QueryInterface(IID_IDeckLinkOutput_v14_2_1, p.sortie.sortieVide()) != S_OK || !p.sortie) {
        p.sortie.lacher();  // une interface refusée n'est pas tenue
        erreur("cette carte ne sait pas sortir d'image, ou le pilote est trop ancien");
        return 5;
    }
    c.vues.sortie = p.sortie.get();
    p.activations.sortie = c.vues.sortie;
    return 0;
}

// 5 à 8. Le mode, le format de pixel, la géométrie ; puis le choix des entrées, que le format
// peut imposer.
int lireMode(Contexte& c, const DemandeJoue& d) {
    const uint32_t mode = c.reglages.mode, pixel = c.reglages.format.pixel;
    Tenue<IDeckLinkDisplayMode> modeAffichage;
    if (c.vues.sortie->GetDisplayMode(mode, modeAffichage.sortie()) != S_OK || !modeAffichage) {
        erreur("format inconnu de la carte : " + quatre(mode));
        return 6;
    }
    BooleenPilote accepte = false;
    c.vues.sortie->DoesSupportVideoMode(bmdVideoConnectionUnspecified, mode, pixel, bmdNoVideoOutputConversion,
                                   bmdSupportedVideoModeDefault, nullptr, &accepte);
    const std::string pasCeMode = "la carte ne sort pas " + quatre(mode) + " en " + quatre(pixel);
    if (!accepte) {
        erreur(pasCeMode);
        return 7;
    }
    const int64_t largeur = modeAffichage->GetWidth(), hauteur = modeAffichage->GetHeight();
    modeAffichage->GetFrameRate(&c.reglages.duree, &c.reglages.echelle);
    modeAffichage.rendre();
    // Un mode sans surface ou sans cadence ne se joue pas : toute la ligne de temps en dépend.
    if (largeur <= 0 || hauteur <= 0 || largeur > 65536 || hauteur > 65536 || c.reglages.duree <= 0 || c.reglages.echelle <= 0) {
        erreur(pasCeMode);
        return 7;
    }
    c.reglages.format = decrireFormat(pixel, largeur, hauteur);
    c.reglages.entreeTcp = d.entree == DemandeJoue::Entree::tcp || c.reglages.format.tcpRequis;
    return 0;
}

// 9. La prise TCP, avant la sortie : une prise impossible se dit même si la sortie est prise.
// Les cases, avec la porte : seul un parent qui les demande peut voir cet échec.
int ouvrirEntrees(Contexte& c) {
    if (c.reglages.entreeTcp && !ouvrirEcoute(c)) {
        erreur("porte locale impossible à ouvrir");
        return 10;
    }
    if (c.reglages.entreeMemoire && !(c.memoire = EntreeMemoire::creer(c.reglages.format.octetsEntree))) {
        erreur("mémoire partagée impossible à créer");
        return 10;
    }
    return 0;
}

// 10, 11. La sortie vidéo, le son.
int activerSortie(Contexte& c, Prises& p) {
    if (const HRESULT r = c.vues.sortie->EnableVideoOutput(c.reglages.mode, bmdVideoOutputFlagDefault); r != S_OK) {
        if (r == E_OUTOFMEMORY) {
            erreur(sortieSansRessources());
            return 9;
        }
        erreur("la sortie est déjà prise (un autre logiciel ?)");
        return 8;
    }
    p.activations.video = true;
    if (c.reglages.voies > 0) {
        if (c.vues.sortie->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType32bitInteger,
                                        static_cast<uint32_t>(c.reglages.voies), bmdAudioOutputStreamTimestamped) == S_OK) {
            p.activations.son = true;
        } else {
            c.reglages.voies = 0;
            dire("{\"ev\":\"note\",\"quoi\":\"son embarqué refusé par la carte\"}");
        }
    }
    return 0;
}

// 12. Le rappel : rien n'est encore planifié, il ne sera pas appelé avant la boucle. Refusé,
// aucune image remise ne reviendrait : la lecture vit quand même (ses attentes sont bornées),
// mais le parent doit le savoir. Une note et non une erreur : avant `pret`, une erreur voudrait
// dire que la mise en place a échoué.
void poserRappel(Contexte& c, Prises& p) {
    p.rappel.duree = c.reglages.duree;
    p.rappel.journal = c.journal.get();
    if (c.vues.sortie->SetScheduledFrameCompletionCallback(&p.rappel) == S_OK)
        p.activations.rappel = true;
    else
        dire("{\"ev\":\"note\",\"quoi\":\"rappel de fin d'image refusé par la carte : les images remises ne reviendront pas\"}");
}

// 13 à 15. Les images, toutes faites une fois pour toutes, leurs enveloppes et le copieur.
// Aucun autre fil de la lecture ne tourne encore ; la réserve prend quand même E.verrou, ce
// qui ne coûte rien et garde E cohérent pour un analyseur de concurrence quand joueDepuis est
// appelé plusieurs fois dans un processus.
int creerImages(Contexte& c, Prises& p) {
    viderCirculation();
    const FormatImage& f = c.reglages.format;
    const auto creer = [&](Tenue<ImageCarte>& image) {
        return c.vues.sortie->CreateVideoFrame(static_cast<int32_t>(f.largeur), static_cast<int32_t>(f.hauteur), f.rangee,
                                               f.pixel, bmdFrameFlagDefault, image.sortie()) == S_OK &&
               image;
    };
    try {
        const size_t n = static_cast<size_t>(c.reglages.avance) + 4;
        p.reserve.preparer(n);
        c.vues.reserve.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            Tenue<ImageCarte>& image = p.reserve.nouvelle();
            if (!creer(image)) {
                image.lacher();  // une image refusée n'est pas tenue
                erreur("mémoire de la carte insuffisante");
                return 9;
            }
            c.vues.reserve.push_back(image.get());
        }
        if (!creer(p.imageFixe)) p.imageFixe.lacher();
        c.vues.imageFixe = p.imageFixe.get();
        c.copieur = std::make_unique<Copieur>(f.pixel, f.largeur, f.hauteur, f.rangee, f.octets);
        auto envelopper = [&](ImageCarte* image) {
            auto& enveloppe = p.enveloppes.emplace_back(std::make_unique<ImageAnnoncee>(image));
            c.vues.annonces[image] = enveloppe.get();
            connaitreEnveloppe(static_cast<IDeckLinkVideoFrame_v14_2_1*>(enveloppe.get()), image);
        };
        p.enveloppes.reserve(n + 1);
        for (auto* image : c.vues.reserve) {
            envelopper(image);
            mettreEnCirculation(image);
        }
        if (c.vues.imageFixe) envelopper(c.vues.imageFixe);
    } catch (const std::bad_alloc&) {
        // Sous une limite de mémoire serrée : la lecture ne se fait pas, tout est rendu.
        erreur("mémoire insuffisante");
        return 9;
    }
    return 0;
}

// 16. Prêt ; avec les cases, leur nom, leur nombre et leur taille à la fin. Avant, ce que le
// parent doit savoir de la veille, et le début du journal de diffusion.
void direPret(Contexte& c) {
    // Ce que la veille du processus ne regarde plus à tout instant, le parent doit le savoir.
    if (veilleReduite())
        dire("{\"ev\":\"note\",\"quoi\":\"veille réduite (fil impossible à lancer) : signaux et mort du parent vus "
             "seulement quand la boucle de commande attend l'entrée\"}");
    if (c.journal) {
        ChainePilote nom = nullptr;
        c.journal->commencer(c, c.vues.appareil->GetDisplayName(&nom) == S_OK ? texte(nom) : std::string());
    }
    const ReglagesLecture& r = c.reglages;
    const FormatImage& f = r.format;
    std::string pret = formater(500,
                  "{\"ev\":\"pret\",\"largeur\":%ld,\"hauteur\":%ld,\"rangee\":%d,\"octets\":%zu,\"octetsEntree\":%zu,"
                  "\"port\":%d,\"duree\":%lld,\"echelle\":%lld,\"voies\":%d,\"avance\":%d%s%s}",
                  static_cast<long>(f.largeur), static_cast<long>(f.hauteur), f.rangee, f.octets, f.octetsEntree, c.tcp.port,
                  static_cast<long long>(r.duree), static_cast<long long>(r.echelle), r.voies, r.avance,
                  avecCouleur() ? ",\"coul\":true" : "", avecEtiquettes() ? ",\"etiquette\":true" : "");
    if (c.memoire) {
        pret.pop_back();
        pret += formater(200, ",\"memoire\":%s,\"cases\":%d,\"octetsCase\":%zu}", json(c.memoire->nom()).c_str(),
                         c.memoire->cases(), c.memoire->octetsCase());
    }
    dire(pret);
}

int mettreEnPlace(Contexte& c, Prises& p, const DemandeJoue& d) {
    if (const int s = trouverCarte(c, p)) return s;
    if (const int s = ouvrirSortie(c, p)) return s;
    if (const int s = lireMode(c, d)) return s;
    if (const int s = ouvrirEntrees(c)) return s;
    if (const int s = activerSortie(c, p)) return s;
    poserRappel(c, p);
    if (const int s = creerImages(c, p)) return s;
    direPret(c);
    return 0;
}

// 17 à 19, puis le démontage jusqu'aux fils joints (ce que les prises tiennent est rendu
// ensuite, par elles). Le travail s'arrête avant les fils.
void marcher(Contexte& c) {
    c.fils.filEtat = lancerFil(boucleEtat, c, "état");
    if (c.reglages.entreeTcp) c.fils.filTcp = lancerFil(boucleTcp, c, "réception TCP");
    boucleControle(c);

    // Démontage : le travail d'abord…
    if (c.journal) c.journal->arret(c.seance.load(), Cause::fin, E.lectureLancee.load());
    if (c.reglages.entreeTcp) nouvelleSeance(c);
    arreterLecture(c);
    // …puis les fils.
    c.fin.arret.store(true);
    reveillerTout(c);
    // L'écoute attend une connexion par tranches de 200 ms : la fermer en lecture la réveille
    // tout de suite (là où le système ne le fait pas, la tranche finit d'elle-même). La prise
    // elle-même n'est fermée qu'après le fil qui la lit.
    if (c.tcp.ecoute != -1) ::shutdown(c.tcp.ecoute, SHUT_RDWR);
    if (c.fils.filTcp.joinable()) c.fils.filTcp.join();
    // Une image que le récepteur planifiait pendant l'arrêt (sa séance vérifiée juste avant)
    // est restée à la carte, sans départ : un second arrêt la fait rendre par le rappel, qui la
    // compte, avant qu'il ne soit retiré.
    if (c.reglages.entreeTcp) arreterLecture(c);
    fermerEcoute(c);
    if (c.fils.filEtat.joinable()) c.fils.filEtat.join();
    c.memoire.reset();  // son nom retiré s'il ne l'était pas encore
}

int jouer(int entree, const DemandeJoue& d) {
    Contexte c;
    ouvrirReveil(c);
    // Inscrite le temps de sa vie (après le Contexte : désinscrite avant qu'il ne soit détruit).
    LectureInscrite inscription([](void* lecture) { demanderFin(*static_cast<Contexte*>(lecture)); }, &c);
    c.reglages.entree = entree;
    agrandirTuyau(entree);
    if (const int s = lireDemande(c, d)) return s;
    {
        Prises prises;
        if (const int s = mettreEnPlace(c, prises, d)) return s;
        marcher(c);
    }  // rappel, son, sortie, images, enveloppes, interfaces : rendus dans cet ordre par les prises
    if (c.journal) {
        // Le disque a pu tout refuser, jusqu'au compte des pertes : le parent, lui, l'apprend.
        if (const uint64_t perdues = c.journal->fermer(); perdues > 0)
            dire(formater(120, "{\"ev\":\"note\",\"quoi\":\"journal de diffusion : %llu lignes perdues\"}",
                          static_cast<unsigned long long>(perdues)));
        c.journal.reset();
    }
    dire("{\"ev\":\"fin\"}");
    return 0;
}

}  // namespace

int joue(const DemandeJoue& d) { return jouer(0, d); }

int joueDepuis(int entree, const DemandeJoue& d) {
    const int statut = jouer(entree, d);
    attendreSortie(std::chrono::seconds(5));
    return statut;
}
