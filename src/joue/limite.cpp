/*
 * Decides whether an error line is written or only counted; the count and the last suppressed text
 * change under one lock, released before the line is written.
 */
#include "joue/limite.hpp"

#include "sortie.hpp"

bool Cadence::passer(Instant maintenant, uint64_t* tues) {
    // Suppression leaves derniere_ unchanged, so a steady flood still gets through: with a 1 s
    // period, lines at 0, 0.4, 0.9 and 1.0 s write the first and last, the latter with *tues = 2.
    if (!premiere_ && maintenant - derniere_ < periode_) {
        ++tues_;
        return false;
    }
    premiere_ = false;
    derniere_ = maintenant;
    *tues = prendreTues();
    return true;
}

uint64_t Cadence::prendreTues() {
    const uint64_t n = tues_;
    tues_ = 0;
    return n;
}

std::string avecTues(std::string_view quoi, uint64_t tues) {
    std::string r(quoi);
    if (tues > 0) r += " (et " + std::to_string(tues) + " de plus, tues depuis la ligne précédente)";
    return r;
}

void ErreurLimitee::dire(std::string_view quoi) {
    uint64_t tues = 0;
    {
        std::lock_guard<std::mutex> garde(verrou_);
        if (!cadence_.passer(std::chrono::steady_clock::now(), &tues)) {
            derniereTue_.assign(quoi);
            return;
        }
    }
    erreur(avecTues(quoi, tues));
}

void ErreurLimitee::solder() {
    std::string quoi;
    uint64_t tues = 0;
    {
        std::lock_guard<std::mutex> garde(verrou_);
        // Taking the count resets it, so an immediate second call writes nothing.
        tues = cadence_.prendreTues();
        if (tues == 0) return;
        quoi.swap(derniereTue_);
    }
    // La dernière tue est écrite elle-même : les autres sont comptées avec elle.
    erreur(avecTues(quoi, tues - 1));
}
