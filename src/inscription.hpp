// La lecture en cours du processus, pour les demandes de fin venues de hors d'elle : un
// signal, ou le parent disparu (veille.cpp). Une lecture s'inscrit le temps de sa vie ; une
// demande arrivée quand aucune n'est inscrite est gardée pour la suivante, qui finira sitôt sa
// mise en place faite.
//
// Tout fil ; un verrou à lui, sous lequel la fonction de fin de la lecture est appelée (elle
// ne doit prendre aucun verrou tenu par qui s'inscrit ou se désinscrit).
#ifndef VORMEL_INSCRIPTION_HPP
#define VORMEL_INSCRIPTION_HPP

#include <cstdint>

class LectureInscrite {
public:
    using Fin = void (*)(void* lecture);
    // Inscrit `lecture` ; `fin(lecture)` lui demande de finir (aussitôt, si une demande attend).
    LectureInscrite(Fin fin, void* lecture);
    ~LectureInscrite();
    LectureInscrite(const LectureInscrite&) = delete;
    LectureInscrite& operator=(const LectureInscrite&) = delete;
};

// Demande la fin de la lecture inscrite, ou de la prochaine. Rend le nombre de lectures
// inscrites jusque-là : deux demandes qui rendent le même nombre visent la même lecture (ou la
// même absence de lecture).
uint64_t demanderFinDuProcessus();

#endif
