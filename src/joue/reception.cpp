// Provisoire : tient la place du récepteur d'images TCP, qui viendra dans ce fichier. Il ne
// reçoit rien ; il attend seulement la demande d'arrêt du démontage.
#include "joue/joue.hpp"

void boucleTcp(Contexte& c) {
    std::unique_lock<std::mutex> garde(c.verrouTcp);
    c.reveilTcp.wait(garde, [&] { return c.arret.load(); });
}
