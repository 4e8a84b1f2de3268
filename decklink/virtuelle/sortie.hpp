// La sortie d'une carte virtuelle (IDeckLinkOutput_v14_2_1) et ses images.
//
// Toutes les méthodes sont sûres entre fils. L'état vit dans un `Noyau` (noyau.hpp)
// partagé entre l'objet COM et ses deux fils (horloge.cpp) : le fil d'horloge met une
// image à l'antenne à chaque créneau du mode, le fil de livraison rend les achèvements au
// rappel du programme. Aucun verrou de la carte n'est tenu pendant un appel au programme.
#ifndef VORMEL_VIRTUELLE_SORTIE_HPP
#define VORMEL_VIRTUELLE_SORTIE_HPP

#include "com.hpp"
#include "installation.hpp"

#include <memory>

namespace virtuelle {

struct Noyau;

class Sortie final : public ObjetCom<IDeckLinkOutput_v14_2_1> {
public:
    Sortie(std::shared_ptr<Installation> installation, const Carte& carte);

    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override;

    HRESULT DoesSupportVideoMode(BMDVideoConnection connection, BMDDisplayMode requestedMode,
                                 BMDPixelFormat requestedPixelFormat, BMDVideoOutputConversionMode conversionMode,
                                 BMDSupportedVideoModeFlags flags, BMDDisplayMode* actualMode, bool* supported) override;
    HRESULT GetDisplayMode(BMDDisplayMode displayMode, IDeckLinkDisplayMode** resultDisplayMode) override;
    HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) override;

    HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) override;
    HRESULT DisableVideoOutput(void) override;

    HRESULT CreateVideoFrame(int32_t width, int32_t height, int32_t rowBytes, BMDPixelFormat pixelFormat,
                             BMDFrameFlags flags, IDeckLinkMutableVideoFrame_v14_2_1** outFrame) override;

    HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame_v14_2_1* theFrame) override;
    HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame_v14_2_1* theFrame, BMDTimeValue displayTime,
                               BMDTimeValue displayDuration, BMDTimeScale timeScale) override;
    HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback_v14_2_1* theCallback) override;
    HRESULT GetBufferedVideoFrameCount(uint32_t* bufferedFrameCount) override;

    HRESULT EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType, uint32_t channelCount,
                              BMDAudioOutputStreamType streamType) override;
    HRESULT DisableAudioOutput(void) override;
    HRESULT ScheduleAudioSamples(void* buffer, uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                 BMDTimeScale timeScale, uint32_t* sampleFramesWritten) override;
    HRESULT GetBufferedAudioSampleFrameCount(uint32_t* bufferedSampleFrameCount) override;
    HRESULT FlushBufferedAudioSamples(void) override;

    HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale,
                                   double playbackSpeed) override;
    HRESULT StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                  BMDTimeScale timeScale) override;
    HRESULT IsScheduledPlaybackRunning(bool* active) override;
    HRESULT GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime,
                                   double* playbackSpeed) override;

private:
    ~Sortie() override;
    std::shared_ptr<Noyau> n_;
};

// Les objets de l'inventaire dont la sortie a besoin (inventaire.cpp).
IDeckLinkDisplayMode* creerModeAffichage(std::shared_ptr<Installation> installation, const Mode& mode);
IDeckLinkDisplayModeIterator* creerIterateurModes(std::shared_ptr<Installation> installation, const Carte& carte);
IDeckLinkIterator* creerIterateurCartes(std::shared_ptr<Installation> installation);
IDeckLinkAPIInformation* creerInformation(std::shared_ptr<Installation> installation);

}  // namespace virtuelle

#endif
