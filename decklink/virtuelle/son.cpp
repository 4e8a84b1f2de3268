// Le son d'une sortie virtuelle : activation, blocs confiés, et leur passage à l'antenne.
//
// Le son est pris à 48 kHz, en entiers de 32 bits, sur 2, 8 ou 16 voies, horodaté. Comme
// sur une vraie carte, chaque bloc joue à son temps du flux : sa trame j passe à l'antenne
// quand le temps du flux vaut temps/échelle + j/48000 s ; entre deux blocs, le silence ; un
// bloc pas encore dû reste dans le tampon, même lecture lancée. Les trames dont l'instant
// est déjà passé quand la lecture part (ou quand le bloc arrive, lecture lancée) ne jouent
// pas : le bloc joue sa fin, chaque trame restante à son heure, sans rien décaler. Des
// blocs qui se chevauchent jouent chacun à son heure (la carte ne les mélange ni ne les
// range).
//
// Le tampon compte les trames confiées qui ne sont pas encore passées à l'antenne, deux
// secondes au plus (96 000 trames) : au-delà, ScheduleAudioSamples n'en prend qu'une
// partie. La carte ne garde pas les octets (le son n'est pas enregistré) : elle n'en tire
// que l'empreinte, à la remise.
//
// Au journal, `echantillons` à la remise du bloc, puis `sonAntenne` quand son sort est
// fixé : toutes ses trames jouées, ou la lecture arrêtée, le tampon vidé ou le son éteint
// avant (ses trames restantes ne jouent jamais). Le fil d'horloge écrit les fins de blocs
// à chaque créneau ; les appels de la sortie, à leur tour.
#include "noyau.hpp"
#include "sortie.hpp"

#include <algorithm>
#include <limits>

namespace virtuelle {

namespace {

constexpr int64_t frequenceSon = 48000;
constexpr int64_t capaciteSon = 2 * frequenceSon;  // deux secondes d'échantillons

int64_t borne(i128 v) {
    constexpr int64_t haut = std::numeric_limits<int64_t>::max(), bas = std::numeric_limits<int64_t>::min();
    return v > (i128) haut ? haut : (v < (i128) bas ? bas : (int64_t) v);
}

// Une durée du flux en nanosecondes, arrondie vers le bas ; des temps absurdes (au-delà de
// 2^96) se calculent en flottant : leurs instants ne veulent rien dire de toute façon.
i128 enNs(const Temps& d) {
    const i128 limite = (i128) 1 << 96;
    if (d.num > -limite && d.num < limite) {
        const i128 v = d.num * nsParSeconde;
        i128 q = v / d.den;
        if ((v % d.den != 0) && ((v < 0) != (d.den < 0))) --q;
        return q;
    }
    return (i128) ((long double) d.num * 1e9L / (long double) d.den);
}

// Trames d'un bloc dont l'instant est au plus `e` ns après celui de sa première trame.
int64_t dues(i128 e, int64_t nombre) {
    if (e < 0) return 0;
    return borne(std::min<i128>(nombre, e * frequenceSon / nsParSeconde + 1));
}

}  // namespace

int64_t Noyau::jouees(const BlocSon& b, int64_t t) const {
    if (!b.place) return 0;
    return std::max<int64_t>(0, dues((i128) t - t0 - b.decalage, b.nombre) - b.premier);
}

void Noyau::placerSon(BlocSon& b, int64_t t) {
    const Temps d{(i128) b.temps * echelleDepart - (i128) depart * b.echelle, (i128) b.echelle * echelleDepart};
    b.decalage = enNs(d);
    // Les trames dont l'instant est déjà passé (strictement) ne joueront pas.
    const i128 e = (i128) t - t0 - b.decalage;
    b.premier = e <= 0 ? 0 : borne(std::min<i128>(b.nombre, (e * frequenceSon + nsParSeconde - 1) / nsParSeconde));
    b.place = true;
}

void Noyau::noterSon(const BlocSon& b, int64_t joues) const {
    ojson antenne;
    if (joues > 0)
        antenne = borne((i128) t0 + b.decalage + ((i128) b.premier * nsParSeconde + frequenceSon - 1) / frequenceSon);
    inst->noter("sonAntenne", carte.index,
                {{"temps", b.temps}, {"echelle", b.echelle}, {"nombre", b.nombre}, {"antenne", antenne},
                 {"joues", joues}, {"sautes", b.premier}});
}

void Noyau::mettreAJourSon(int64_t t) {
    if (!enMarche || !sonActif) return;
    auto fini = [&](const BlocSon& b) {
        if (b.premier + jouees(b, t) < b.nombre) return false;
        noterSon(b, b.nombre - b.premier);
        return true;
    };
    blocs.erase(std::remove_if(blocs.begin(), blocs.end(), fini), blocs.end());
}

void Noyau::demarrerSon(int64_t t) {
    for (BlocSon& b : blocs) placerSon(b, t);
    mettreAJourSon(t);
}

void Noyau::solderSon(int64_t t) {
    for (const BlocSon& b : blocs) noterSon(b, jouees(b, t));
    blocs.clear();
}

int64_t Noyau::sonEnTampon(int64_t t) const {
    int64_t n = 0;
    for (const BlocSon& b : blocs) n += b.nombre - b.premier - jouees(b, t);
    return n;
}

HRESULT Sortie::EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, uint32_t channelCount,
                                  BMDAudioOutputStreamType streamType) {
    if (n_->carte.pannes.son) {
        n_->refus("EnableAudioOutput", "panne son");
        return E_FAIL;
    }
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType32bitInteger ||
        (channelCount != 2 && channelCount != 8 && channelCount != 16) || streamType != bmdAudioOutputStreamTimestamped)
        return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (n_->sonActif) return E_ACCESSDENIED;
        n_->sonActif = true;
        n_->voies = channelCount;
        n_->blocs.clear();
    }
    n_->inst->noter("son", n_->carte.index, {{"voies", channelCount}});
    return S_OK;
}

HRESULT Sortie::DisableAudioOutput(void) {
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->sonActif) return E_ACCESSDENIED;
        n_->mettreAJourSon(maintenant());
        n_->solderSon(maintenant());
        n_->sonActif = false;
        n_->voies = 0;
    }
    n_->inst->noter("finSon", n_->carte.index);
    return S_OK;
}

HRESULT Sortie::ScheduleAudioSamples(void* buffer, uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                     BMDTimeScale timeScale, uint32_t* sampleFramesWritten) {
    if (sampleFramesWritten) *sampleFramesWritten = 0;
    if (!buffer && sampleFrameCount) return E_POINTER;
    if (timeScale <= 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> garde(n_->verrou);
    Noyau& n = *n_;
    if (!n.sonActif) return E_ACCESSDENIED;
    const int64_t t = maintenant();
    n.mettreAJourSon(t);
    uint32_t pris = (uint32_t) std::clamp<int64_t>(capaciteSon - n.sonEnTampon(t), 0, sampleFrameCount);
    if (n.carte.pannes.sonCourt && pris > *n.carte.pannes.sonCourt) {
        pris = (uint32_t) *n.carte.pannes.sonCourt;
        n.refus("ScheduleAudioSamples",
                "panne sonCourt : " + std::to_string(pris) + " trames prises sur " + std::to_string(sampleFrameCount));
    }
    if (sampleFramesWritten) *sampleFramesWritten = pris;
    // Noté verrou tenu : la remise d'un bloc précède toujours son passage à l'antenne.
    ojson j;
    j["temps"] = streamTime;
    j["echelle"] = timeScale;
    j["nombre"] = sampleFrameCount;
    j["pris"] = pris;
    if (n.inst->empreintes) j["crc"] = hex8(empreinte(buffer, (size_t) sampleFrameCount * n.voies * 4));
    n.inst->noter("echantillons", n.carte.index, j);
    if (pris == 0) return S_OK;
    BlocSon b;
    b.temps = streamTime;
    b.echelle = timeScale;
    b.nombre = pris;
    if (n.enMarche) {
        n.placerSon(b, t);
        if (b.premier >= b.nombre) {  // tout entier passé : il ne jouera pas
            n.noterSon(b, 0);
            return S_OK;
        }
    }
    n.blocs.push_back(b);
    return S_OK;
}

HRESULT Sortie::GetBufferedAudioSampleFrameCount(uint32_t* bufferedSampleFrameCount) {
    if (!bufferedSampleFrameCount) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    const int64_t t = maintenant();
    n_->mettreAJourSon(t);
    *bufferedSampleFrameCount = (uint32_t) n_->sonEnTampon(t);
    return S_OK;
}

HRESULT Sortie::FlushBufferedAudioSamples(void) {
    std::lock_guard<std::mutex> garde(n_->verrou);
    if (!n_->sonActif) return E_ACCESSDENIED;
    const int64_t t = maintenant();
    n_->mettreAJourSon(t);
    n_->solderSon(t);
    return S_OK;
}

}  // namespace virtuelle
