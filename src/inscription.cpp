// La lecture en cours du processus (inscription.hpp) : l'état que le processus garde d'une
// lecture à l'autre pour les demandes de fin, sous son verrou.
#include "inscription.hpp"

#include <mutex>

namespace {

std::mutex verrou;
LectureInscrite::Fin finEnCours = nullptr;
void* enCours = nullptr;
bool finEnAttente = false;
uint64_t inscrites = 0;  // lectures inscrites depuis le début du processus

}  // namespace

LectureInscrite::LectureInscrite(Fin fin, void* lecture) {
    std::lock_guard<std::mutex> garde(verrou);
    finEnCours = fin;
    enCours = lecture;
    ++inscrites;
    if (finEnAttente) fin(lecture);
    finEnAttente = false;
}

LectureInscrite::~LectureInscrite() {
    std::lock_guard<std::mutex> garde(verrou);
    finEnCours = nullptr;
    enCours = nullptr;
}

uint64_t demanderFinDuProcessus() {
    std::lock_guard<std::mutex> garde(verrou);
    if (enCours) finEnCours(enCours);
    else finEnAttente = true;
    return inscrites;
}
