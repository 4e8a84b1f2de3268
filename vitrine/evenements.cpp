/*
 * Reads JSON lines from a descriptor on its own thread, prints those meant for the terminal and
 * stores the valid objects for other threads to wait on. demarrer starts lire, which appends to
 * recus_ under verrou_ and wakes attendre; the end of the stream sets fermee_, which ends the
 * waits. Events are not removed once matched, so a wait also finds those that came before it.
 * joindre returns after the stream has ended, so the writing side has to be closed first.
 */
#include "evenements.hpp"

#include "enfant.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <unistd.h>

namespace vitrine {

namespace {
// Held for a whole line, and also guards progressionOuverte. lire prints before taking verrou_, so
// it does not hold both locks at once.
std::mutex affichageVerrou;
bool progressionOuverte = false;  // une ligne de progression attend son retour à la ligne
}  // namespace

void afficher(const std::string& ligne, bool erreur) {
    std::lock_guard<std::mutex> garde(affichageVerrou);
    if (progressionOuverte) {
        // The line break goes to stdout, where the progress line is, even if the message goes to
        // stderr; the flush makes it appear first.
        std::fputc('\n', stdout);
        std::fflush(stdout);
        progressionOuverte = false;
    }
    FILE* f = erreur ? stderr : stdout;
    std::fputs(ligne.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

void afficherProgression(const std::string& ligne) {
    static const bool terminal = isatty(1);
    std::lock_guard<std::mutex> garde(affichageVerrou);
    if (terminal) {
        // The carriage return goes back to the start of the line, and the escape sequence erases
        // what a longer previous text left on the right.
        std::fputs(("\r" + ligne + "\033[K").c_str(), stdout);
        progressionOuverte = true;
    } else {
        std::fputs((ligne + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
}

Evenements::~Evenements() { joindre(); }

void Evenements::demarrer(int fd) {
    // Le fil naît avec SIGINT et SIGTERM bloqués : ils vont au fil principal, dont ils
    // interrompent l'écriture ou l'attente en cours.
    sigset_t signaux, avant;
    sigemptyset(&signaux);
    sigaddset(&signaux, SIGINT);
    sigaddset(&signaux, SIGTERM);
    // A new thread inherits its creator's mask, so the mask is changed around the construction and
    // then restored. Blocking inside lire would leave a moment when the new thread could take the
    // signal.
    pthread_sigmask(SIG_BLOCK, &signaux, &avant);
    fil_ = std::thread([this, fd] { lire(fd); });
    pthread_sigmask(SIG_SETMASK, &avant, nullptr);
}

void Evenements::joindre() {
    // The test allows an explicit call followed by the destructor, and an object that was never
    // started.
    if (fil_.joinable()) fil_.join();
}

void Evenements::lire(int fd) {
    std::string reste;
    char tampon[8192];
    for (;;) {
        const ssize_t n = read(fd, tampon, sizeof tampon);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read can stop in the middle of a line; reste carries the unfinished part over to the
        // next read.
        reste.append(tampon, static_cast<size_t>(n));
        size_t debut = 0;
        for (size_t fin; (fin = reste.find('\n', debut)) != std::string::npos; debut = fin + 1) {
            // With false as last argument, bad input yields a discarded value instead of an
            // exception.
            auto j = nlohmann::json::parse(reste.substr(debut, fin - debut), nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
                afficher("vormel-sdi a écrit une ligne qui n'est pas du JSON : " + reste.substr(debut, fin - debut), true);
                continue;
            }
            const std::string ev = j.value("ev", "");
            if (ev == "etat") {
                char ligne[200];
                std::snprintf(ligne, sizeof ligne, "image %6lld · tampon %2lld · affichées %6lld · en retard %lld · perdues %lld",
                              j.value("image", -1LL), j.value("tampon", 0LL), j.value("affichees", 0LL), j.value("enRetard", 0LL),
                              j.value("perdues", 0LL));
                afficherProgression(ligne);
            } else if (ev == "erreur") {
                afficher("vormel-sdi : " + j.value("quoi", std::string("?")), true);
            } else if (ev == "note") {
                afficher("vormel-sdi : " + j.value("quoi", std::string("?")));
            } else if (ev == "lecture") {
                afficher("lecture lancée (séance " + std::to_string(j.value("seance", 0LL)) + ")");
            }
            std::lock_guard<std::mutex> garde(verrou_);
            // The move comes last because the printing above still reads j.
            recus_.push_back(std::move(j));
            nouveau_.notify_all();
        }
        // Erased once per read, after the loop, so that the offsets stay valid while lines are
        // being cut out.
        reste.erase(0, debut);
    }
    std::lock_guard<std::mutex> garde(verrou_);
    fermee_ = true;
    nouveau_.notify_all();
}

// vus makes each call test an event once, starting with the oldest. The result is a copy, since
// recus_ may reallocate after the lock is released.
std::optional<nlohmann::json> Evenements::attendre(const std::function<bool(const nlohmann::json&)>& condition,
                                                   std::chrono::milliseconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    std::unique_lock<std::mutex> garde(verrou_);
    size_t vus = 0;
    for (;;) {
        for (; vus < recus_.size(); ++vus)
            if (condition(recus_[vus])) return recus_[vus];
        // Tested after the scan, so an event that arrived just before the closing is still found.
        if (fermee_ || interrompu()) return std::nullopt;
        // Par tranches de 200 ms, pour voir une interruption demandée.
        const auto tranche = std::min(limite, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        // A 450 ms delay wakes at about 200, 400 and 450 ms. Giving up also requires that no
        // untested event is left, in case one arrived as the time ran out.
        if (nouveau_.wait_until(garde, tranche) == std::cv_status::timeout && vus >= recus_.size() &&
            std::chrono::steady_clock::now() >= limite)
            return std::nullopt;
    }
}

std::optional<nlohmann::json> Evenements::attendre(const std::string& ev, std::chrono::milliseconds delai) {
    return attendre([&ev](const nlohmann::json& j) { return j.value("ev", "") == ev; }, delai);
}

std::optional<nlohmann::json> Evenements::dernier(const std::string& ev) {
    std::lock_guard<std::mutex> garde(verrou_);
    for (auto i = recus_.rbegin(); i != recus_.rend(); ++i)
        if (i->value("ev", "") == ev) return *i;
    return std::nullopt;
}

bool Evenements::fermee() {
    std::lock_guard<std::mutex> garde(verrou_);
    return fermee_;
}

}  // namespace vitrine
