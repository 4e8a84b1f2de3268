// La ligne d'état : environ toutes les 500 ms, où en est la carte et ce que sont devenues les
// images. Ce fil ne fait que lire (l'état partagé, sans verrou, et la carte) et écrire par dire.
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "revision.hpp"
#include "sortie.hpp"

void boucleEtat(Contexte& c) {
    using namespace std::chrono;
    if (c.fin.arret.load()) return;
    for (;;) {
        {
            // Le démontage abrège le sommeil ; la ligne de ce tour est écrite quand même.
            std::unique_lock<std::mutex> garde(c.fils.verrouEtat);
            c.fils.reveilEtat.wait_for(garde, milliseconds(500), [&] { return c.fin.arret.load(); });
        }
        BooleenPilote enMarche = false;
        BMDTimeValue temps = 0;
        uint32_t tampon = 0, tamponSon = 0;
        c.vues.sortie->IsScheduledPlaybackRunning(&enMarche);
        int64_t image = -1, position = -1;
        if (enMarche) {
            double vitesse = 0;
            c.vues.sortie->GetScheduledStreamTime(c.reglages.echelle, &temps, &vitesse);
            image = temps / c.reglages.duree;
            position = temps;
        }
        c.vues.sortie->GetBufferedVideoFrameCount(&tampon);
        if (c.reglages.voies != 0) c.vues.sortie->GetBufferedAudioSampleFrameCount(&tamponSon);
        dire(formater(500,
                      "{\"ev\":\"etat\",\"seance\":%lld,\"lecture\":%s,\"image\":%lld,\"lu\":%lld,\"tampon\":%u,"
                      "\"tamponSon\":%u,\"envoyees\":%lld,\"affichees\":%lld,\"enRetard\":%lld,\"perdues\":%lld%s}",
                      static_cast<long long>(c.seance.load()), enMarche ? "true" : "false",
                      static_cast<long long>(image), static_cast<long long>(c.lu.load()), tampon, tamponSon,
                      static_cast<long long>(E.envoyees.load()), static_cast<long long>(E.affichees.load()),
                      static_cast<long long>(E.enRetard.load()), static_cast<long long>(E.perdues.load()),
                      avecPosition() ? formater(40, ",\"position\":%lld", static_cast<long long>(position)).c_str()
                                    : ""));
        if (c.fin.arret.load()) return;
    }
}
