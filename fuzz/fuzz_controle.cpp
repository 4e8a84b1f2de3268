// Cible libFuzzer de la boucle de commande : la vraie lecture de `joue` (joueDepuis), dans le
// processus, sur la carte virtuelle, nourrie d'un flux d'octets arbitraire ou d'un scénario
// de parent.
//
// Entrée : un octet de réglage, puis le reste.
//   bits 0-1 de l'octet de réglage : format de pixel (v210, 2vuy, R12L, v210 avec l'entrée par
//   mémoire partagée : CASE, les cases restant à zéro puisqu'aucun parent n'y écrit)
//   bits 2-3 : voies (0, 2, 8, 16) ; bit 4 : entrée TCP ; bits 5-6 : avance (2 à 5)
//   bit 7 : 0, le reste est le flux de commande tel que le parent l'écrirait ; il passe par un
//   tuyau qu'un fil écrit par morceaux de tailles variées, pour que les lectures du programme
//   soient courtes comme sur un vrai tuyau, puis ferme.
//   1, le reste est un scénario (voir Scenario) : un fil joue le parent, message par message,
//   images sur la porte TCP mêlées à PART, SAUT, REPT, VIDE, pauses, sortie standard qui n'est
//   plus lue un moment, rafales d'erreurs, et peut-être une fin demandée par un vrai signal
//   (SIGTERM, SIGINT ou SIGHUP), reçu par le chemin de signaux du programme (preparerVeille ;
//   libFuzzer doit alors être lancé avec -handle_term=0 -handle_int=0, sans quoi la cible
//   n'envoie pas de signal). Le scénario finit par FIN ou par l'entrée fermée (parité de la
//   longueur de l'entrée), sauf après un signal.
//
// Après chaque lecture, la cible vérifie ce que le parent et la carte ont vu :
//   - statut 0 ; chaque ligne de sortie est un objet JSON avec "ev" ; la première est `pret`,
//     la dernière `fin`, et `fin` n'apparaît qu'une fois ;
//   - conservation, d'après le journal de la carte : chaque image acceptée par la carte est
//     revenue exactement une fois (autant de lignes `image` que d'envoyees de plus), les
//     compteurs de E montent comme les résultats du journal (chaque retour est donc passé par
//     le rappel, qui rend l'image à la file des images libres), la sortie de la carte rendue
//     (`finSortie`, rien après) ;
//   - E laissé vide par le démontage pour la lecture suivante : file des images libres et table
//     des enveloppes vides, et aucune image en vol (un rappel arrivé après le démontage ferait
//     descendre ce compte sous zéro) ni remise notée ;
//   - pour un scénario : aucune ligne qui ne se jette pas n'est perdue (autant de `vide`, `fixe`
//     et `couleur` que de VIDE, FIXE et COUL envoyés, au plus autant après un signal qui coupe
//     la séance), pas plus de `lecture` que de PART ni de `saut` et `repetition` que de SAUT et
//     REPT ; le flux de commande est toujours lu (aucun message n'attend 30 s d'être pris, même
//     quand la carte refuse de partir) ; et une fin demandée par signal est honorée en moins
//     de 10 s.
// Une violation arrête la recherche (abort) avec la raison sur la sortie d'erreur.
//
// La même cible est construite contre la révision 1 (fuzz-controle-r1) : COUL y est un message
// inconnu, les images partent nues, et l'arrêt laisse à la carte les images remises sans
// départ ; seul le compte des images vidées s'en trouve relâché (voir verifierConservation),
// comme pour une carte qui refuse le dernier départ d'une lecture (VORMEL_FUZZ_PANNES
// {"depart":[…]}) : refusé à l'arrêt, il laisse aussi ses images à la carte jusqu'à la sortie
// coupée.
//
// La carte virtuelle lit son installation une fois par processus : LLVMFuzzerInitialize
// l'écrit (un mode minuscule et rapide, un journal dans un dossier temporaire) avant le
// premier appel. La sortie standard du programme va dans un tuyau (de 4 Kio, pour qu'une
// sortie qui n'est plus lue se remplisse vite) qu'un fil de la cible lit : elle ne pollue pas
// celle de libFuzzer. Une marque écrite par la cible après chaque lecture y sépare les lectures.
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "revision.hpp"
#include "veille.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

std::filesystem::path dossier;
std::filesystem::path journal;
// Le bilan de la recherche, écrit à la sortie : lectures vérifiées, images comptées ; pour les
// scénarios, leur nombre, les fins par signal, les sorties suspendues et les lignes omises dites.
int64_t lecturesVerifiees = 0, imagesComptees = 0;
int64_t scenarios = 0, signauxEnvoyes = 0, signauxImpossibles = 0, suspensions = 0, omisesDites = 0;

[[noreturn]] void echec(const std::string& quoi) {
    std::fprintf(stderr, "invariant rompu : %s\n", quoi.c_str());
    std::fflush(stderr);
    std::abort();
}

void effacerDossier() {
    std::error_code ignore;
    std::filesystem::remove_all(dossier, ignore);
    std::fprintf(stderr, "bilan fuzz-controle : %lld lectures vérifiées, %lld images acceptées toutes revenues\n",
                 static_cast<long long>(lecturesVerifiees), static_cast<long long>(imagesComptees));
    std::fprintf(stderr,
                 "bilan scénarios : %lld scénarios, %lld fins par signal (%lld impossibles : signaux pris par libFuzzer), "
                 "%lld sorties suspendues, %lld lignes omises dites\n",
                 static_cast<long long>(scenarios), static_cast<long long>(signauxEnvoyes),
                 static_cast<long long>(signauxImpossibles), static_cast<long long>(suspensions),
                 static_cast<long long>(omisesDites));
}

// Le mode minuscule : 48 × 2 à 500 images par seconde (durée 2 : n × durée peut déborder,
// ce que la recherche doit pouvoir essayer).
void ecrireInstallation() {
    char modele[] = "/tmp/vormel-fuzz-XXXXXX";
    if (!mkdtemp(modele)) echec("mkdtemp");
    dossier = modele;
    journal = dossier / "journal.jsonl";
    nlohmann::json mode = {{"id", "mini"},  {"nom", "mini"},    {"largeur", 48},   {"hauteur", 2},
                           {"duree", 2},    {"echelle", 1000},  {"champs", "prog"}, {"pixels", {"v210", "2vuy", "R12L"}}};
    nlohmann::json carte = {{"modes", {mode}}};
    // VORMEL_FUZZ_PANNES : les pannes de la carte pour toute la recherche, en JSON (par exemple
    // {"refuse":[1,4,7],"lent":3}). Une carte gelée n'a pas de sens ici : chaque entrée
    // attendrait alors ses bornes de plusieurs secondes.
    if (const char* pannes = std::getenv("VORMEL_FUZZ_PANNES")) {
        auto p = nlohmann::json::parse(pannes, nullptr, false);
        if (p.is_discarded() || !p.is_object() || p.contains("gelee")) echec("VORMEL_FUZZ_PANNES illisible ou gelée");
        carte["pannes"] = p;
    }
    nlohmann::json installation = {
        {"journal", journal.string()}, {"verrous", (dossier / "verrous").string()}, {"cartes", {carte}}};
    std::ofstream(dossier / "cartes.json") << installation.dump();
    setenv("VORMEL_CARTES", (dossier / "cartes.json").c_str(), 1);
    std::atexit(effacerDossier);
}

// La sortie standard du programme : un tuyau sur le descripteur 1, lu par un fil de la cible
// qui peut cesser de lire un moment, comme un parent occupé ailleurs.
class Capture {
public:
    void demarrer() {
        int t[2];
        if (pipe2(t, O_CLOEXEC) != 0) echec("tuyau de la sortie");
#ifdef F_SETPIPE_SZ
        (void) fcntl(t[1], F_SETPIPE_SZ, 4096);
#endif
        std::fflush(stdout);
        if (dup2(t[1], STDOUT_FILENO) < 0) echec("dup2");
        close(t[1]);
        lecture_ = t[0];
        std::thread([this] { lire(); }).detach();
    }

    // Le fil cesse de lire jusqu'à maintenant + d (une suspension en cours peut s'en trouver
    // prolongée, jamais raccourcie).
    void suspendre(milliseconds d) {
        const int64_t jusqua = duration_cast<nanoseconds>((steady_clock::now() + d).time_since_epoch()).count();
        for (int64_t vu = reprise_.load(); vu < jusqua && !reprise_.compare_exchange_weak(vu, jusqua);) {
        }
    }

    // Une suspension en cours finit au plus tard à maintenant + d.
    void reprendreAuPlusTard(milliseconds d) {
        const int64_t jusqua = duration_cast<nanoseconds>((steady_clock::now() + d).time_since_epoch()).count();
        for (int64_t vu = reprise_.load(); vu > jusqua && !reprise_.compare_exchange_weak(vu, jusqua);) {
        }
    }

    // Attend une ligne de la lecture en cours qui contient `motif` ; rien passé le délai, ou
    // quand `abandon` devient vrai.
    std::optional<std::string> attendreLigne(const std::string& motif, milliseconds delai, const std::atomic<bool>& abandon) {
        std::unique_lock<std::mutex> garde(verrou_);
        const auto limite = steady_clock::now() + delai;
        for (;;) {
            const size_t ou = texte_.find(motif);
            const size_t fin = ou == std::string::npos ? ou : texte_.find('\n', ou);
            if (fin != std::string::npos) {
                const size_t avant = texte_.rfind('\n', ou);
                const size_t debut = avant == std::string::npos ? 0 : avant + 1;
                return texte_.substr(debut, fin - debut);
            }
            if (abandon.load() || steady_clock::now() >= limite) return std::nullopt;
            nouveau_.wait_for(garde, milliseconds(20));
        }
    }

    // Tout ce que la lecture a écrit : une marque écrite après elle (le programme n'écrit plus
    // rien, joueDepuis ayant attendu que ses lignes soient écrites) sépare de la suivante.
    std::string recolter() {
        reprise_.store(0);
        const std::string marque = "\x01fin de lecture\n";
        for (size_t fait = 0; fait < marque.size();) {
            const ssize_t n = write(STDOUT_FILENO, marque.data() + fait, marque.size() - fait);
            if (n > 0) fait += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN) echec("marque de la sortie");
        }
        std::unique_lock<std::mutex> garde(verrou_);
        if (!nouveau_.wait_for(garde, seconds(30), [&] { return texte_.find(marque) != std::string::npos; }))
            echec("la sortie ne s'écoule plus");
        const size_t ou = texte_.find(marque);
        std::string r = texte_.substr(0, ou);
        texte_.erase(0, ou + marque.size());
        if (!texte_.empty()) echec("lignes écrites après la fin de joueDepuis : " + texte_);
        return r;
    }

private:
    void lire() {
        char tampon[4096];
        for (;;) {
            const int64_t maintenant = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
            if (maintenant < reprise_.load()) {
                std::this_thread::sleep_for(milliseconds(2));
                continue;
            }
            const ssize_t n = read(lecture_, tampon, sizeof tampon);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::lock_guard<std::mutex> garde(verrou_);
            texte_.append(tampon, static_cast<size_t>(n));
            nouveau_.notify_all();
        }
    }

    int lecture_ = -1;
    std::atomic<int64_t> reprise_{0};  // instant (ns de l'horloge monotone) où la lecture reprend
    std::mutex verrou_;
    std::condition_variable nouveau_;
    std::string texte_;
};

Capture capture;

std::string lireDepuis(int fd, off_t debut) {
    std::string r;
    char tampon[65536];
    for (off_t pos = debut;;) {
        ssize_t n = pread(fd, tampon, sizeof tampon, pos);
        if (n <= 0) break;
        r.append(tampon, static_cast<size_t>(n));
        pos += n;
    }
    return r;
}

std::vector<std::string> decouper(const std::string& texte) {
    std::vector<std::string> lignes;
    std::istringstream flux(texte);
    for (std::string l; std::getline(flux, l);) lignes.push_back(l);
    return lignes;
}

// Écrit le flux dans le tuyau par morceaux de tailles variées, puis le ferme.
void ecrireFlux(int fd, const uint8_t* donnees, size_t taille) {
    static const size_t morceaux[] = {1, 16, 3, 4096, 15, 200, 17, 65536};
    size_t i = 0;
    while (taille > 0) {
        size_t n = std::min(taille, morceaux[i++ % std::size(morceaux)]);
        ssize_t ecrit = write(fd, donnees, n);
        if (ecrit < 0 && errno == EINTR) continue;
        if (ecrit <= 0) break;  // le programme a cessé de lire (FIN) : le reste n'est jamais lu
        donnees += ecrit;
        taille -= static_cast<size_t>(ecrit);
    }
    close(fd);
}

struct Compteurs {
    int64_t envoyees, affichees, enRetard, perdues, videes;
};
Compteurs lireCompteurs() {
    return {E.envoyees.load(), E.affichees.load(), E.enRetard.load(), E.perdues.load(), E.videes.load()};
}

// Une ligne d'événement doit être du JSON, donc de l'UTF-8 valide. Avec VORMEL_FUZZ_UTF8_TOLERE,
// un octet non ASCII est pris pour « ? » avant la lecture : la recherche continue au-delà d'une
// faute d'encodage déjà connue, la structure de la ligne restant vérifiée.
bool utf8Tolere() {
    static const bool tolere = std::getenv("VORMEL_FUZZ_UTF8_TOLERE") != nullptr;
    return tolere;
}

nlohmann::json lireLigne(std::string ligne) {
    if (utf8Tolere())
        for (char& o : ligne)
            if (static_cast<unsigned char>(o) >= 0x80) o = '?';
    return nlohmann::json::parse(ligne, nullptr, false);
}

void verifierSortie(const std::string& texte) {
    const auto lignes = decouper(texte);
    if (lignes.empty()) echec("aucune ligne de sortie");
    int fins = 0;
    size_t premiere = 0;
    for (size_t i = 0; i < lignes.size(); ++i) {
        auto j = lireLigne(lignes[i]);
        if (j.is_discarded() || !j.is_object() || !j.contains("ev") || !j["ev"].is_string())
            echec("ligne de sortie qui n'est pas un événement JSON : " + lignes[i]);
        // Avant pret, seule la note du son refusé peut venir.
        if (i == premiere && j["ev"] == "note") ++premiere;
        else if (i == premiere && j["ev"] != "pret") echec("pret n'ouvre pas la sortie : " + lignes[i]);
        if (j["ev"] == "fin") ++fins;
    }
    if (lignes.back() != "{\"ev\":\"fin\"}") echec("dernière ligne autre que fin : " + lignes.back());
    if (fins != 1) echec("fin écrit " + std::to_string(fins) + " fois");
}

void verifierConservation(const std::string& texteJournal, const Compteurs& avant, const Compteurs& apres) {
    int64_t images = 0, completees = 0, retards = 0, perdues = 0, videes = 0;
    int sorties = 0, finsSortie = 0;
    bool apresFin = false, dernierDepartRefuse = false;
    for (const auto& l : decouper(texteJournal)) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded()) echec("ligne de journal illisible : " + l);
        const std::string ev = j.value("ev", "");
        if (ev == "sortie") ++sorties;
        if (ev == "depart") dernierDepartRefuse = j.value("resultat", 0LL) != 0;
        if (ev == "finSortie") {
            ++finsSortie;
            apresFin = true;
        }
        if (ev != "image") continue;
        if (apresFin) echec("image revenue après la fin de la sortie : " + l);
        ++images;
        const std::string r = j.value("resultat", "");
        if (r == "completee") ++completees;
        else if (r == "retard") ++retards;
        else if (r == "perdue") ++perdues;
        else if (r == "videe") ++videes;
        else echec("résultat inconnu dans le journal : " + l);
    }
    auto egal = [](const char* quoi, int64_t attendu, int64_t vu) {
        if (attendu != vu)
            echec(std::string(quoi) + " : journal " + std::to_string(attendu) + ", programme " + std::to_string(vu));
    };
    egal("sorties ouvertes (hors panne sortiePrise)", 1, sorties);
    egal("sorties rendues", 1, finsSortie);
    egal("images acceptées revenues", images, apres.envoyees - avant.envoyees);
    egal("affichees", completees + retards, apres.affichees - avant.affichees);
    egal("enRetard", retards, apres.enRetard - avant.enRetard);
    egal("perdues", perdues, apres.perdues - avant.perdues);
    if (rendAvantDepart() && !dernierDepartRefuse) {
        egal("videes", videes, apres.videes - avant.videes);
    } else if (apres.videes - avant.videes > videes) {
        // Avant la révision 3, l'arrêt laisse à la carte les images remises sans départ ; depuis,
        // il les lui fait rendre par un départ suivi d'un arrêt, que la carte peut refuser. Quand
        // aucun départ n'a suivi ce refus, elles sont restées à la carte, et la sortie coupée au
        // démontage, rappel déjà retiré, les rend vidées sans que le programme les compte. Il ne
        // peut en compter plus que le journal.
        egal("videes (au plus)", videes, apres.videes - avant.videes);
    }
    std::lock_guard<std::mutex> garde(E.verrou);
    egal("images encore en vol", 0, E.enVol);
    egal("images libres laissées dans la file", 0, static_cast<int64_t>(E.libres.size()));
    egal("enveloppes laissées dans origines", 0, static_cast<int64_t>(E.origines.size()));
    egal("remises laissées", 0, static_cast<int64_t>(E.remises.size()));
    egal("images propres comptées", 0, E.propres.load());
    egal("images anciennes comptées", 0, E.anciennes.load());
    ++lecturesVerifiees;
    imagesComptees += images;
}

// Combien de VIDE et de FIXE le flux contient, lu message par message comme le programme le lit.
int arretsDuFlux(const uint8_t* flux, size_t taille) {
    int arrets = 0;
    for (size_t i = 0; i + 16 <= taille;) {
        const uint32_t charge = uint32_t(flux[i + 4]) | (uint32_t(flux[i + 5]) << 8) | (uint32_t(flux[i + 6]) << 16) |
                                (uint32_t(flux[i + 7]) << 24);
        if (std::memcmp(flux + i, "FIN ", 4) == 0) break;
        if (std::memcmp(flux + i, "VIDE", 4) == 0 || std::memcmp(flux + i, "FIXE", 4) == 0) ++arrets;
        i += 16 + static_cast<size_t>(charge);
    }
    return arrets;
}

std::string message(const char (&etiquette)[5], int64_t valeur, const std::string& charge = {}) {
    std::string m(etiquette, 4);
    const auto taille = static_cast<uint32_t>(charge.size());
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((taille >> (8 * i)) & 0xFF));
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((static_cast<uint64_t>(valeur) >> (8 * i)) & 0xFF));
    return m + charge;
}

std::string entier64(int64_t v) { return message("    ", v).substr(8); }

// Le gestionnaire de SIGTERM posé par preparerVeille : si libFuzzer l'a remplacé par le sien
// (lancé sans -handle_term=0 -handle_int=0), la cible n'envoie aucun signal.
void (*gestionnaireVeille)(int) = nullptr;
bool signauxAuProgramme() {
    struct sigaction a {};
    for (int numero : {SIGTERM, SIGINT})
        if (sigaction(numero, nullptr, &a) != 0 || a.sa_handler != gestionnaireVeille) return false;
    return gestionnaireVeille != nullptr;
}

// Un scénario : le parent joué par un fil de la cible, une opération après l'autre. Chaque
// opération est un octet (sa sorte : l'octet modulo 16) suivi d'au plus deux octets
// d'argument (0 au-delà de la fin de l'entrée) :
//   0 PART a b : numéro a % 8 × 10 ; délai (b & 0x7f) × 2 ms, ou aucun si b ≥ 0x80. Le premier
//     PART du scénario, quand a ≥ 0x80, place tout le scénario loin sur la ligne de temps : les
//     numéros de PART, IMG et SON qui le suivent ont un million de plus (2 000 s devant une
//     carte arrêtée, mais jamais loin de la séance en cours : aucune attente ne s'en allonge)
//   1 IMG a, 2 quatre IMG à partir de a : images sur l'entrée standard, de numéro a
//   3 a : 1 + a % 4 images sur la porte TCP (connexion ouverte au besoin)
//   4 : une demi-image sur la porte puis la connexion fermée ; 5 : la connexion fermée
//   6 SAUT a % 16, 7 REPT a % 16, 8 VIDE, 9 a : FIXE (taille de la carte, ou d'entrée si a impair)
//   10 COUL, 11 a : SON de 8 trames à l'image a
//   12 a : pause de a % 32 ms (1 s en tout au plus)
//   13 a : la sortie standard n'est plus lue pendant (a % 64) × 10 ms (1,5 s en tout au plus),
//     et plus que `finSuspension` une fois le scénario fini
//   14 a : (a % 64 + 1) × 16 messages inconnus d'affilée (autant de lignes `erreur`)
//   15 a : un signal de fin (SIGTERM, SIGINT, SIGHUP selon a % 3) ; le scénario s'arrête là
constexpr milliseconds finSuspension{20};

class Scenario {
public:
    Scenario(const uint8_t* d, size_t n, bool parFin) : d_(d), n_(n), parFin_(parFin) {}

    // Joue le parent : attend `pret`, puis les opérations, puis FIN ou l'entrée fermée (sauf
    // après un signal), et enfin la fin de la lecture avant de tout fermer.
    void jouer(int entree, const std::atomic<bool>& fini) {
        entree_ = entree;
        // Sans blocage, et dans un tuyau de 4 Kio (une quinzaine d'images) : un flux que le
        // programme ne lit plus se voit vite (voir ecrire).
        (void) fcntl(entree_, F_SETFL, fcntl(entree_, F_GETFL) | O_NONBLOCK);
#ifdef F_SETPIPE_SZ
        (void) fcntl(entree_, F_SETPIPE_SZ, 4096);
#endif
        if (auto pret = capture.attendreLigne("\"ev\":\"pret\"", seconds(30), fini)) {
            auto j = nlohmann::json::parse(*pret, nullptr, false);
            if (!j.is_discarded()) {
                port_ = j.value("port", 0);
                octets_ = j.value("octets", size_t(0));
                octetsEntree_ = j.value("octetsEntree", size_t(0));
            }
            if (octets_ > 0) operations();
        }
        if (!signal && entree_ >= 0) {
            if (parFin_) ecrire(message("FIN ", 0));
            else fermerEntree();
        }
        // Le parent a tout dit : la sortie qu'il ne lit plus le reste encore un peu, le temps que
        // le démontage du programme la trouve pleine, et pas davantage. Au-delà, le reste d'une
        // suspension ne ferait qu'attendre (le programme attend que ses lignes passent).
        capture.reprendreAuPlusTard(finSuspension);
        while (!fini.load()) std::this_thread::sleep_for(milliseconds(2));
        fermerConnexion();
        fermerEntree();
    }

    // Ce que la sortie doit montrer des messages envoyés.
    void verifier(const std::string& texte, steady_clock::time_point finLecture) const {
        std::map<std::string, int> vus;
        for (const auto& l : decouper(texte)) {
            auto j = lireLigne(l);
            if (j.is_object() && j.contains("ev") && j["ev"].is_string()) ++vus[j["ev"].get<std::string>()];
        }
        auto compter = [&](const char* quoi, int vu, int envoyes) {
            if (signal ? vu > envoyes : vu != envoyes)
                echec(std::string(quoi) + " : " + std::to_string(vu) + " lignes pour " + std::to_string(envoyes) +
                      " messages" + (signal ? " (fin par signal)" : ""));
        };
        compter("vide", vus["vide"], vides_);
        if (avecCouleur()) compter("couleur", vus["couleur"], couleurs_);
        if (vus["fixe"] > fixes_) echec("plus de fixe que de FIXE");
        if (vus["lecture"] > parts_) echec("plus de lecture que de PART");
        if (vus["saut"] + vus["repetition"] > consignes_) echec("plus de saut et repetition que de SAUT et REPT");
        if (signal && finLecture - instantSignal > seconds(10)) echec("fin demandée par signal honorée en plus de 10 s");
        omisesDites += vus["omises"];
    }

    bool signal = false;
    steady_clock::time_point instantSignal{};

private:
    uint8_t octet() { return i_ < n_ ? d_[i_++] : 0; }

    void operations() {
        milliseconds pauses{0}, suspendues{0};
        int arrets = 0;  // VIDE et FIXE : avant la révision 3, chacun peut attendre 2 s
        while (i_ < n_ && entree_ >= 0) {
            const uint8_t sorte = octet() % 16;
            switch (sorte) {
            case 0: {
                const uint8_t a = octet(), b = octet();
                if (parts_++ == 0 && (a & 0x80)) base_ = 1'000'000;
                ecrire(message("PART", base_ + a % 8 * 10, b & 0x80 ? std::string() : entier64((b & 0x7f) * 2000)));
                break;
            }
            case 1: ecrire(message("IMG ", base_ + octet(), std::string(octets_, '\x11'))); break;
            case 2: {
                const int64_t a = base_ + octet();
                for (int k = 0; k < 4; ++k) ecrire(message("IMG ", a + k, std::string(octets_, static_cast<char>(k))));
                break;
            }
            case 3: {
                const int k = 1 + octet() % 4;
                for (int m = 0; m < k; ++m) envoyerTcp(std::string(octetsEntree_, static_cast<char>(0x40 + m)));
                break;
            }
            case 4:
                envoyerTcp(std::string(octetsEntree_ / 2, '\x22'));
                fermerConnexion();
                break;
            case 5: fermerConnexion(); break;
            case 6:
            case 7:
                ++consignes_;
                ecrire(message(sorte == 6 ? "SAUT" : "REPT", octet() % 16));
                break;
            case 8:
            case 9: {
                const uint8_t a = sorte == 9 ? octet() : 0;
                if (!rendAvantDepart() && ++arrets > 8) break;
                if (sorte == 8) {
                    ++vides_;
                    ecrire(message("VIDE", 0));
                } else {
                    ++fixes_;
                    ecrire(message("FIXE", 0, std::string(a % 2 ? octetsEntree_ : octets_, '\x33')));
                }
                break;
            }
            case 10:
                ++couleurs_;
                ecrire(message("COUL", 0, std::string(112, '\0')));
                break;
            case 11: ecrire(message("SON ", base_ + octet(), std::string(8 * 16 * 4, '\x01'))); break;
            case 12: {
                const milliseconds d(std::min<int64_t>(octet() % 32, 1000 - pauses.count()));
                pauses += d;
                std::this_thread::sleep_for(d);
                break;
            }
            case 13: {
                const milliseconds d(std::min<int64_t>(octet() % 64 * 10, 1500 - suspendues.count()));
                suspendues += d;
                if (d.count() > 0) {
                    ++suspensions;
                    capture.suspendre(d);
                }
                break;
            }
            case 14: {
                std::string rafale;
                for (int k = (octet() % 64 + 1) * 16; k > 0; --k) rafale += message("ZZZZ", k);
                ecrire(rafale);
                break;
            }
            case 15: {
                const int numero = std::array<int, 3>{SIGTERM, SIGINT, SIGHUP}[octet() % 3];
                if (!signauxAuProgramme()) {
                    ++signauxImpossibles;
                    break;
                }
                signal = true;
                instantSignal = steady_clock::now();
                ++signauxEnvoyes;
                if (kill(getpid(), numero) != 0) echec("kill");
                return;
            }
            }
        }
    }

    // Écrit tout sur l'entrée du programme ; un tuyau fermé (le programme a fini) clôt le
    // scénario. Le programme lit toujours son flux : aucune attente du scénario ne dure plus de
    // quelques secondes (une image libre, un arrêt, une sortie qui n'est plus lue), si bien
    // qu'un message qui n'est pas pris en entier en 30 s rompt l'invariant.
    void ecrire(const std::string& octets) {
        const auto limite = steady_clock::now() + seconds(30);
        for (size_t fait = 0; entree_ >= 0 && fait < octets.size();) {
            const ssize_t n = write(entree_, octets.data() + fait, octets.size() - fait);
            if (n > 0) {
                fait += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto reste = duration_cast<milliseconds>(limite - steady_clock::now()).count();
                if (reste <= 0) echec("le flux de commande n'est plus lu : un message attend depuis 30 s");
                pollfd attente{entree_, POLLOUT, 0};
                (void) poll(&attente, 1, static_cast<int>(std::min<int64_t>(reste, 200)));
                continue;
            }
            fermerEntree();
        }
    }

    void fermerEntree() {
        if (entree_ >= 0) close(entree_);
        entree_ = -1;
    }

    // Envoie sur la porte sans jamais attendre plus de 200 ms de suite : un programme qui ne lit
    // pas (séance non armée, aucune image libre) fait fermer la connexion.
    void envoyerTcp(const std::string& octets) {
        if (port_ == 0 || octets.empty()) return;
        if (prise_ < 0) {
            prise_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in adresse{};
            adresse.sin_family = AF_INET;
            adresse.sin_port = htons(static_cast<uint16_t>(port_));
            adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (prise_ < 0 || connect(prise_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
                fermerConnexion();
                return;
            }
        }
        for (size_t fait = 0; fait < octets.size();) {
            const ssize_t n = send(prise_, octets.data() + fait, octets.size() - fait, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                fait += static_cast<size_t>(n);
                continue;
            }
            pollfd attente{prise_, POLLOUT, 0};
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && poll(&attente, 1, 200) > 0)
                continue;
            fermerConnexion();
            return;
        }
    }

    void fermerConnexion() {
        if (prise_ >= 0) close(prise_);
        prise_ = -1;
    }

    const uint8_t* d_;
    size_t n_, i_ = 0;
    bool parFin_;
    int entree_ = -1, prise_ = -1, port_ = 0;
    size_t octets_ = 0, octetsEntree_ = 0;
    int vides_ = 0, fixes_ = 0, couleurs_ = 0, parts_ = 0, consignes_ = 0;
    int64_t base_ = 0;  // ajouté aux numéros d'image : un million après un premier PART lointain
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);  // comme le fait main : un tuyau fermé fait échouer l'écriture
    // Comme main, avant tout autre fil : les signaux de fin vont au fil de veille du programme.
    preparerVeille();
    struct sigaction a {};
    if (sigaction(SIGTERM, nullptr, &a) == 0) gestionnaireVeille = a.sa_handler;
    ecrireInstallation();
    capture.demarrer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* donnees, size_t taille) {
    if (taille == 0) return 0;
    const uint8_t reglage = donnees[0];
    const bool scenario = (reglage & 0x80) != 0;
    // Avant la révision 3, chaque VIDE ou FIXE après des images remises sans départ attend ses
    // 2 s : au-delà de huit, une entrée approcherait la limite de temps de la recherche sans rien
    // essayer de plus. Elle est laissée de côté (un scénario, lui, n'envoie pas les suivants).
    if (!scenario && !rendAvantDepart() && arretsDuFlux(donnees + 1, taille - 1) > 8) return 0;
    static const uint32_t pixels[] = {0x76323130 /* v210 */, 0x32767579 /* 2vuy */, 0x5231324C /* R12L */,
                                      0x76323130};
    static const int voies[] = {0, 2, 8, 16};
    const uint32_t pixel = pixels[reglage & 3];
    const int nbVoies = voies[(reglage >> 2) & 3];
    const bool tcp = (reglage >> 4) & 1;
    const int avance = 2 + ((reglage >> 5) & 3);
    const bool memoire = (reglage & 3) == 3;  // le quatrième format : v210 par les cases

    std::error_code absent;  // avant la première lecture, la carte n'a pas encore créé son journal
    const auto tailleJournal = std::filesystem::file_size(journal, absent);
    const off_t debutJournal = absent ? 0 : static_cast<off_t>(tailleJournal);

    int tuyau[2];
    if (pipe2(tuyau, O_CLOEXEC) != 0) echec("pipe");
    std::atomic<bool> fini{false};
    Scenario parent(donnees + 1, taille - 1, taille % 2 == 0);
    std::thread ecrivain = scenario ? std::thread([&] { parent.jouer(tuyau[1], fini); })
                                    : std::thread(ecrireFlux, tuyau[1], donnees + 1, taille - 1);
    const Compteurs avant = lireCompteurs();
    DemandeJoue demande;
    demande.mode = 0x6D696E69;  // mini
    demande.pixel = pixel;
    demande.voies = nbVoies;
    demande.avance = avance;
    demande.entree = memoire ? DemandeJoue::Entree::memoire : tcp ? DemandeJoue::Entree::tcp : DemandeJoue::Entree::standard;
    const int statut = joueDepuis(tuyau[0], demande);
    const auto finLecture = steady_clock::now();
    fini.store(true);
    close(tuyau[0]);  // un écrivain encore bloqué reçoit EPIPE
    ecrivain.join();
    const Compteurs apres = lireCompteurs();
    std::fflush(stdout);
    const std::string sortie = capture.recolter();

    if (statut != 0) echec("statut " + std::to_string(statut) + " après pret");
    verifierSortie(sortie);
    if (scenario) {
        parent.verifier(sortie, finLecture);
        ++scenarios;
    }
    const int fdJournal = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdJournal < 0) echec("journal absent");
    const std::string texteJournal = lireDepuis(fdJournal, debutJournal);
    close(fdJournal);
    verifierConservation(texteJournal, avant, apres);
    return 0;
}
