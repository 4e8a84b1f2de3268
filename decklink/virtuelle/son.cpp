// Le son d'une sortie virtuelle : activation, blocs confiés, tampon.
//
// Le son est pris à 48 kHz, en entiers de 32 bits, sur 2, 8 ou 16 voies, horodaté. Les
// blocs confiés sont copiés dans un anneau de deux secondes ; le tampon s'écoule à
// 48 000 trames par seconde pendant la lecture. Chaque bloc est noté au journal
// (`echantillons`) à sa remise.
#include "noyau.hpp"
#include "sortie.hpp"

#include <algorithm>
#include <cstring>

namespace virtuelle {

namespace {

constexpr int64_t frequenceSon = 48000;
constexpr int64_t capaciteSon = 2 * frequenceSon;  // deux secondes d'échantillons

}  // namespace

// Le son s'écoule à 48 000 trames par seconde pendant la lecture ; compté sans dérive
// depuis le dernier départ (ou le dernier changement de niveau).
void Noyau::mettreAJourSon(int64_t t) {
    if (!enMarche || !sonActif) return;
    const int64_t total = (int64_t) ((i128) (t - sonRef) * frequenceSon / nsParSeconde);
    int64_t delta = std::min(total - sonApplique, sonNiveau);
    sonApplique = total;
    if (delta <= 0) return;
    sonNiveau -= delta;
    sonDebut = (sonDebut + delta) % capaciteSon;
}
void Noyau::rebaserSon(int64_t t) {
    sonRef = t;
    sonApplique = 0;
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
        n_->son.assign((size_t) capaciteSon * channelCount * 4, 0);
        n_->sonDebut = n_->sonNiveau = 0;
        n_->rebaserSon(maintenant());
    }
    n_->inst->noter("son", n_->carte.index, {{"voies", channelCount}});
    return S_OK;
}

HRESULT Sortie::DisableAudioOutput(void) {
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->sonActif) return E_ACCESSDENIED;
        n_->sonActif = false;
        n_->voies = 0;
        n_->sonNiveau = n_->sonDebut = 0;
        std::vector<uint8_t>().swap(n_->son);
    }
    n_->inst->noter("finSon", n_->carte.index);
    return S_OK;
}

HRESULT Sortie::ScheduleAudioSamples(void* buffer, uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                     BMDTimeScale timeScale, uint32_t* sampleFramesWritten) {
    if (sampleFramesWritten) *sampleFramesWritten = 0;
    if (!buffer && sampleFrameCount) return E_POINTER;
    if (timeScale <= 0) return E_INVALIDARG;
    uint32_t pris = 0, voies = 0;
    {
        std::lock_guard<std::mutex> garde(n_->verrou);
        if (!n_->sonActif) return E_ACCESSDENIED;
        Noyau& n = *n_;
        n.mettreAJourSon(maintenant());
        voies = n.voies;
        pris = (uint32_t) std::min<int64_t>(sampleFrameCount, capaciteSon - n.sonNiveau);
        const size_t trame = (size_t) voies * 4;
        const auto* source = static_cast<const uint8_t*>(buffer);
        for (uint32_t fait = 0; fait < pris;) {  // en deux morceaux au plus, autour du bout de l'anneau
            const int64_t ou = (n.sonDebut + n.sonNiveau) % capaciteSon;
            const int64_t morceau = std::min<int64_t>(pris - fait, capaciteSon - ou);
            std::memcpy(n.son.data() + ou * trame, source + fait * trame, (size_t) morceau * trame);
            n.sonNiveau += morceau;
            fait += (uint32_t) morceau;
        }
    }
    if (sampleFramesWritten) *sampleFramesWritten = pris;
    ojson j;
    j["temps"] = streamTime;
    j["echelle"] = timeScale;
    j["nombre"] = sampleFrameCount;
    j["pris"] = pris;
    if (n_->inst->empreintes) j["crc"] = hex8(empreinte(buffer, (size_t) sampleFrameCount * voies * 4));
    n_->inst->noter("echantillons", n_->carte.index, j);
    return S_OK;
}

HRESULT Sortie::GetBufferedAudioSampleFrameCount(uint32_t* bufferedSampleFrameCount) {
    if (!bufferedSampleFrameCount) return E_POINTER;
    std::lock_guard<std::mutex> garde(n_->verrou);
    n_->mettreAJourSon(maintenant());
    *bufferedSampleFrameCount = (uint32_t) n_->sonNiveau;
    return S_OK;
}

HRESULT Sortie::FlushBufferedAudioSamples(void) {
    std::lock_guard<std::mutex> garde(n_->verrou);
    if (!n_->sonActif) return E_ACCESSDENIED;
    n_->sonNiveau = n_->sonDebut = 0;
    return S_OK;
}

}  // namespace virtuelle
