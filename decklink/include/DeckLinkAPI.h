// Déclarations des interfaces de la carte, écrites pour ce programme.
//
// Elles reprennent les noms, les signatures et les constantes de l'interface de
// programmation DeckLink 14.2.1 dont le programme se sert, et rien de plus : le code du
// programme se compile tel quel contre les en-têtes du constructeur sur macOS. Les
// identifiants d'interface que le programme demande (sortie, attributs, image, métadonnées
// d'image) ont leurs vraies valeurs ; ceux des autres interfaces sont propres à cette
// couche (le programme ne les demande jamais).
//
// Règles COM : toute interface obtenue est rendue une fois par Release ; toute chaîne
// CFStringRef donnée par le pilote appartient à l'appelant, qui la rend par CFRelease.
#ifndef VORMEL_DECKLINK_API_H
#define VORMEL_DECKLINK_API_H

#include <CoreFoundation/CoreFoundation.h>
#include <cstdint>

#if defined(__APPLE__)
#include <CoreFoundation/CFPlugInCOM.h>
#endif

// --- Types ---
typedef int64_t BMDTimeValue;
// Ticks per second for the BMDTimeValue beside it, so seconds are value divided by scale: 1001 at
// scale 30000 is about 0.0334 s. A time value means nothing without its scale.
typedef int64_t BMDTimeScale;
// This alias and those below are the same type to the compiler, uint32_t. Swapping a display mode
// and a pixel format in a call therefore compiles without an error.
typedef uint32_t BMDDisplayMode;
typedef uint32_t BMDPixelFormat;
typedef uint32_t BMDFieldDominance;
typedef uint32_t BMDDisplayModeFlags;
typedef uint32_t BMDVideoConnection;
typedef uint32_t BMDVideoOutputConversionMode;
typedef uint32_t BMDSupportedVideoModeFlags;
typedef uint32_t BMDVideoOutputFlags;
typedef uint32_t BMDFrameFlags;
typedef uint32_t BMDOutputFrameCompletionResult;
typedef uint32_t BMDAudioSampleRate;
typedef uint32_t BMDAudioSampleType;
typedef uint32_t BMDAudioOutputStreamType;
typedef uint32_t BMDDeckLinkAttributeID;
typedef uint32_t BMDDeckLinkAPIInformationID;
typedef uint32_t BMDDeckLinkFrameMetadataID;
typedef uint32_t BMDTimecodeFormat;
typedef uint32_t BMDColorspace;
typedef uint32_t BMDVideoIOSupport;

// --- Constantes (codes de quatre caractères écrits en hexadécimal) ---
enum : BMDPixelFormat {
    // The first character sits in the highest byte: 0x32 '2', 0x76 'v', 0x75 'u', 0x79 'y'.
    // Hexadecimal is used because the value of a multi-character literal such as '2vuy' is left to
    // the compiler.
    bmdFormat8BitYUV = 0x32767579,     // '2vuy'
    bmdFormat10BitYUV = 0x76323130,    // 'v210'
    bmdFormat12BitRGBLE = 0x5231324C,  // 'R12L'
};

enum : BMDFieldDominance {
    bmdUnknownFieldDominance = 0,
    bmdLowerFieldFirst = 0x6C6F7772,             // 'lowr'
    bmdUpperFieldFirst = 0x75707072,             // 'uppr'
    bmdProgressiveFrame = 0x70726F67,            // 'prog'
    // The code ends with a space (0x20) that is part of the value; leaving it out gives a
    // different number.
    bmdProgressiveSegmentedFrame = 0x70736620,   // 'psf '
};

enum : BMDDeckLinkAttributeID {
    BMDDeckLinkSupportsHDRMetadata = 0x6864726D,         // 'hdrm'
    BMDDeckLinkSupportsColorspaceMetadata = 0x636D6574,  // 'cmet'
    BMDDeckLinkPersistentID = 0x70656964,                // 'peid'
    // Read with GetInt; the result is a mask of the BMDVideoIOSupport bits below, not one of these
    // codes.
    BMDDeckLinkVideoIOSupport = 0x76696F73,              // 'vios'
    BMDDeckLinkVideoOutputConnections = 0x766F636E,      // 'vocn'
};

enum : BMDVideoIOSupport {
    // Bits, not successive values: a device that does both reports 1 | 2 = 3, so test with & and
    // not with ==.
    bmdDeviceSupportsCapture = 1 << 0,
    bmdDeviceSupportsPlayback = 1 << 1,
};

enum : BMDDeckLinkAPIInformationID {
    // Read through GetInt, the version is packed one number per byte from the top: 14.2.1 gives
    // 0x0E020100. Later versions thus compare as greater integers.
    BMDDeckLinkAPIVersion = 0x76657273,  // 'vers'
};

enum : BMDVideoConnection {
    // Zero carries no bit, so masking with it finds nothing; compare with == instead. The other
    // values combine: SDI and HDMI together give 3. Optical SDI has its own bit (4), which a test
    // for bmdVideoConnectionSDI alone misses.
    bmdVideoConnectionUnspecified = 0,
    bmdVideoConnectionSDI = 1 << 0,
    bmdVideoConnectionHDMI = 1 << 1,
    bmdVideoConnectionOpticalSDI = 1 << 2,
    bmdVideoConnectionComponent = 1 << 3,
    bmdVideoConnectionComposite = 1 << 4,
    bmdVideoConnectionSVideo = 1 << 5,
};

enum : BMDVideoOutputConversionMode {
    // "No conversion" is a non-zero code here, unlike the zero defaults of the flag enums that
    // follow; passing 0 does not mean the same thing.
    bmdNoVideoOutputConversion = 0x6E6F6E65,  // 'none'
};

enum : BMDSupportedVideoModeFlags {
    bmdSupportedVideoModeDefault = 0,
};

enum : BMDVideoOutputFlags {
    bmdVideoOutputFlagDefault = 0,
};

enum : BMDFrameFlags {
    bmdFrameFlagDefault = 0,
    bmdFrameFlagFlipVertical = 1 << 0,
    // Combines with the flip bit (both give 3). It only announces the metadata: the values
    // themselves are read through IDeckLinkVideoFrameMetadataExtensions.
    bmdFrameContainsHDRMetadata = 1 << 1,
};

enum : BMDOutputFrameCompletionResult {
    // Successive values, not bits: flushed (3) would pass a mask test for both late (1) and
    // dropped (2). Compare with ==.
    bmdOutputFrameCompleted = 0,
    bmdOutputFrameDisplayedLate = 1,
    bmdOutputFrameDropped = 2,
    bmdOutputFrameFlushed = 3,
};

enum : BMDAudioSampleRate {
    bmdAudioSampleRate48kHz = 48000,
};

enum : BMDAudioSampleType {
    // The value is the sample width in bits, so buffer sizes follow from it: 8 channels of 32 bits
    // take 8 × 32 / 8 = 32 bytes per sample frame.
    bmdAudioSampleType16bitInteger = 16,
    bmdAudioSampleType32bitInteger = 32,
};

enum : BMDAudioOutputStreamType {
    bmdAudioOutputStreamContinuous = 0,
    bmdAudioOutputStreamContinuousDontResample = 1,
    bmdAudioOutputStreamTimestamped = 2,
};

enum : BMDDeckLinkFrameMetadataID {
    // The identifier decides which getter applies: the transfer function and the colorspace are
    // integers (GetInt), while primaries, white point, luminances and light levels are floating
    // point (GetFloat).
    bmdDeckLinkFrameMetadataHDRElectroOpticalTransferFunc = 0x656F7466,         // 'eotf'
    bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedX = 0x68647278,               // 'hdrx'
    bmdDeckLinkFrameMetadataHDRDisplayPrimariesRedY = 0x68647279,               // 'hdry'
    bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenX = 0x68646778,             // 'hdgx'
    bmdDeckLinkFrameMetadataHDRDisplayPrimariesGreenY = 0x68646779,             // 'hdgy'
    bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueX = 0x68646278,              // 'hdbx'
    bmdDeckLinkFrameMetadataHDRDisplayPrimariesBlueY = 0x68646279,              // 'hdby'
    bmdDeckLinkFrameMetadataHDRWhitePointX = 0x68647778,                        // 'hdwx'
    bmdDeckLinkFrameMetadataHDRWhitePointY = 0x68647779,                        // 'hdwy'
    bmdDeckLinkFrameMetadataHDRMaxDisplayMasteringLuminance = 0x68646D6C,       // 'hdml'
    // The code is 'hmil', not a variant of the 'hdml' used for the maximum; one cannot be derived
    // from the other by pattern.
    bmdDeckLinkFrameMetadataHDRMinDisplayMasteringLuminance = 0x686D696C,       // 'hmil'
    bmdDeckLinkFrameMetadataHDRMaximumContentLightLevel = 0x6D636C6C,           // 'mcll'
    bmdDeckLinkFrameMetadataHDRMaximumFrameAverageLightLevel = 0x66616C6C,      // 'fall'
    bmdDeckLinkFrameMetadataColorspace = 0x63737063,                            // 'cspc'
};

enum : BMDColorspace {
    bmdColorspaceRec601 = 0x72363031,   // 'r601'
    bmdColorspaceRec709 = 0x72373039,   // 'r709'
    // Four digit characters, 0x32 0x30 0x32 0x30, and not the number 2020.
    bmdColorspaceRec2020 = 0x32303230,  // '2020'
};

// --- Identifiants d'interface ---
#define VORMEL_IID(nom, b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15) \
    static const REFIID nom = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15}

// Valeurs de l'interface de programmation : le programme les demande.
VORMEL_IID(IID_IDeckLinkProfileAttributes, 0x17, 0xD4, 0xBF, 0x8E, 0x49, 0x11, 0x47, 0x3A, 0x80, 0xA0, 0x73, 0x1C, 0xF6, 0xFF, 0x34, 0x5B);
// The bytes are in the order of the written identifier, BE2D9020-461E-442F-84B7-E949CB953B9D, with
// no group swapped. The identifier and the class of the same suffix go together: changing one
// alone would call methods through the wrong table. Being static, each constant has one copy per
// source file, so compare contents, not addresses.
VORMEL_IID(IID_IDeckLinkOutput_v14_2_1, 0xBE, 0x2D, 0x90, 0x20, 0x46, 0x1E, 0x44, 0x2F, 0x84, 0xB7, 0xE9, 0x49, 0xCB, 0x95, 0x3B, 0x9D);
VORMEL_IID(IID_IDeckLinkVideoFrame_v14_2_1, 0x3F, 0x71, 0x6F, 0xE0, 0xF0, 0x23, 0x41, 0x11, 0xBE, 0x5D, 0xEF, 0x44, 0x14, 0xC0, 0x5B, 0x17);
VORMEL_IID(IID_IDeckLinkVideoFrameMetadataExtensions, 0xE2, 0x32, 0xA5, 0xB7, 0x4D, 0xB4, 0x44, 0xC9, 0x91, 0x52, 0xF4, 0x7C, 0x12, 0xE5, 0xF0, 0x51);
// Valeurs propres à cette couche.
VORMEL_IID(IID_IDeckLinkIterator, 0x45, 0x73, 0x35, 0x49, 0xDB, 0x98, 0x48, 0xEF, 0x85, 0x0F, 0x71, 0x3F, 0xD2, 0xBE, 0x28, 0xA4);
VORMEL_IID(IID_IDeckLink, 0x91, 0xA1, 0xA3, 0xD6, 0x08, 0x7D, 0x45, 0x8C, 0xB0, 0xAC, 0x4D, 0x61, 0x07, 0xE7, 0xBB, 0x3C);
VORMEL_IID(IID_IDeckLinkAPIInformation, 0x20, 0xDD, 0xB4, 0x69, 0x32, 0x23, 0x44, 0x6D, 0x98, 0x00, 0xFE, 0xDC, 0xB8, 0x29, 0x30, 0x90);
VORMEL_IID(IID_IDeckLinkDisplayModeIterator, 0x1F, 0x8D, 0x07, 0x06, 0x10, 0xF1, 0x45, 0xE2, 0xA0, 0x67, 0xEF, 0xAC, 0x8A, 0x1F, 0x72, 0xB5);
VORMEL_IID(IID_IDeckLinkDisplayMode, 0xDC, 0xAE, 0xAB, 0x7D, 0x33, 0x8F, 0x4A, 0x5B, 0x91, 0x52, 0x40, 0xE0, 0xD2, 0x80, 0xD0, 0x3A);
VORMEL_IID(IID_IDeckLinkMutableVideoFrame_v14_2_1, 0xD1, 0x72, 0x3A, 0xE3, 0xCA, 0x1F, 0x41, 0xD3, 0x8B, 0xC5, 0x01, 0xFD, 0xD2, 0x15, 0xFC, 0xC9);
VORMEL_IID(IID_IDeckLinkVideoOutputCallback_v14_2_1, 0xF3, 0x32, 0xB4, 0xB4, 0x57, 0x0C, 0x42, 0x6E, 0x82, 0xEF, 0x0E, 0x4B, 0x15, 0xEF, 0x49, 0x6C);
#undef VORMEL_IID

// --- Interfaces ---
class IDeckLinkTimecode;            // jamais utilisée : seulement transmise
// Incomplete type in this header: a pointer to it can be passed along, but calling a method
// through it, even Release, does not compile.
class IDeckLinkVideoFrameAncillary; // idem

// The order of the virtual methods is a binary contract between the program and the library opened
// by dlopen. Inserting, removing or moving one shifts the later entries, and calls then reach the
// wrong method with no compile or link error. This holds for all the interfaces below.
class IDeckLinkDisplayMode : public IUnknown {
public:
    virtual HRESULT GetName(CFStringRef* name) = 0;
    virtual BMDDisplayMode GetDisplayMode(void) = 0;
    virtual long GetWidth(void) = 0;
    virtual long GetHeight(void) = 0;
    // The rate is timeScale / frameDuration: 30000 / 1001 is about 29.97 frames per second.
    // Integer division would give 29, so keep the two numbers as a fraction.
    virtual HRESULT GetFrameRate(BMDTimeValue* frameDuration, BMDTimeScale* timeScale) = 0;
    virtual BMDFieldDominance GetFieldDominance(void) = 0;
    virtual BMDDisplayModeFlags GetFlags(void) = 0;

protected:
    // Protected so that code holding an interface pointer cannot delete it; the object's life is
    // governed by AddRef and Release alone.
    virtual ~IDeckLinkDisplayMode() {}
};

class IDeckLinkDisplayModeIterator : public IUnknown {
public:
    // Loop while the result equals S_OK. S_FALSE, the usual COM end of enumeration, is a success
    // code, so SUCCEEDED would accept it and the loop would use a mode that was not given.
    virtual HRESULT Next(IDeckLinkDisplayMode** deckLinkDisplayMode) = 0;

protected:
    virtual ~IDeckLinkDisplayModeIterator() {}
};

class IDeckLinkVideoFrame_v14_2_1 : public IUnknown {
public:
    virtual long GetWidth(void) = 0;
    virtual long GetHeight(void) = 0;
    // Distance in bytes from one row to the next, padding included. Row y starts at y ×
    // GetRowBytes(), which cannot be replaced by a width times a pixel size: v210 packs 6 pixels
    // into 16 bytes.
    virtual long GetRowBytes(void) = 0;
    virtual BMDPixelFormat GetPixelFormat(void) = 0;
    virtual BMDFrameFlags GetFlags(void) = 0;
    // Gives an address without a size. The extent is GetRowBytes() × GetHeight(): 5120 × 1080 =
    // 5,529,600 bytes for a 1920 × 1080 v210 image.
    virtual HRESULT GetBytes(void** buffer) = 0;
    virtual HRESULT GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode** timecode) = 0;
    virtual HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary** ancillary) = 0;

protected:
    virtual ~IDeckLinkVideoFrame_v14_2_1() {}
};

// Derives from the read interface, so a frame made by CreateVideoFrame goes to
// DisplayVideoFrameSync or ScheduleVideoFrame without a cast or QueryInterface.
class IDeckLinkMutableVideoFrame_v14_2_1 : public IDeckLinkVideoFrame_v14_2_1 {
public:
    virtual HRESULT SetFlags(BMDFrameFlags newFlags) = 0;

protected:
    virtual ~IDeckLinkMutableVideoFrame_v14_2_1() {}
};

// Not derived from the frame interface: it is reached by QueryInterface on the frame. An object
// implementing both inherits IUnknown twice and must keep a single reference count for the two.
class IDeckLinkVideoFrameMetadataExtensions : public IUnknown {
public:
    virtual HRESULT GetInt(BMDDeckLinkFrameMetadataID metadataID, int64_t* value) = 0;
    virtual HRESULT GetFloat(BMDDeckLinkFrameMetadataID metadataID, double* value) = 0;
    virtual HRESULT GetFlag(BMDDeckLinkFrameMetadataID metadataID, bool* value) = 0;
    virtual HRESULT GetString(BMDDeckLinkFrameMetadataID metadataID, CFStringRef* value) = 0;
    virtual HRESULT GetBytes(BMDDeckLinkFrameMetadataID metadataID, void* buffer, uint32_t* bufferSize) = 0;

protected:
    virtual ~IDeckLinkVideoFrameMetadataExtensions() {}
};

// The direction is reversed here: the program implements this interface and the driver calls it,
// from its own thread. State shared with the rest of the program needs synchronization.
class IDeckLinkVideoOutputCallback_v14_2_1 : public IUnknown {
public:
    // Completion does not mean the image was shown: check result, since a dropped or flushed frame
    // also comes back here.
    virtual HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame_v14_2_1* completedFrame,
                                            BMDOutputFrameCompletionResult result) = 0;
    virtual HRESULT ScheduledPlaybackHasStopped(void) = 0;

protected:
    virtual ~IDeckLinkVideoOutputCallback_v14_2_1() {}
};

// Usual order for scheduled output: enable video (and audio), create frames, set the callback,
// schedule a few frames ahead, start playback, then stop it and disable the outputs.
class IDeckLinkOutput_v14_2_1 : public IUnknown {
public:
    // Two answers to check: the HRESULT says whether the question could be answered, and supported
    // says whether the mode is possible.
    virtual HRESULT DoesSupportVideoMode(BMDVideoConnection connection, BMDDisplayMode requestedMode,
                                         BMDPixelFormat requestedPixelFormat,
                                         BMDVideoOutputConversionMode conversionMode,
                                         BMDSupportedVideoModeFlags flags, BMDDisplayMode* actualMode,
                                         bool* supported) = 0;
    virtual HRESULT GetDisplayMode(BMDDisplayMode displayMode, IDeckLinkDisplayMode** resultDisplayMode) = 0;
    virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator** iterator) = 0;

    virtual HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) = 0;
    virtual HRESULT DisableVideoOutput(void) = 0;

    // rowBytes must suit the format. For a width of 1920: 3840 for 2vuy (2 bytes per pixel), 5120
    // for v210 (40 groups of 48 pixels, 128 bytes each), 8640 for R12L (240 groups of 8 pixels, 36
    // bytes each).
    virtual HRESULT CreateVideoFrame(int32_t width, int32_t height, int32_t rowBytes, BMDPixelFormat pixelFormat,
                                     BMDFrameFlags flags, IDeckLinkMutableVideoFrame_v14_2_1** outFrame) = 0;

    virtual HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame_v14_2_1* theFrame) = 0;
    // Times are whole ticks, so multiplying a frame number by the duration accumulates no error:
    // frame 100 at 30000/1001 is displayed at 100 × 1001 = 100100.
    virtual HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame_v14_2_1* theFrame, BMDTimeValue displayTime,
                                       BMDTimeValue displayDuration, BMDTimeScale timeScale) = 0;
    virtual HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback_v14_2_1* theCallback) = 0;
    virtual HRESULT GetBufferedVideoFrameCount(uint32_t* bufferedFrameCount) = 0;

    virtual HRESULT EnableAudioOutput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                      uint32_t channelCount, BMDAudioOutputStreamType streamType) = 0;
    virtual HRESULT DisableAudioOutput(void) = 0;
    // Counts are in sample frames (one sample for every channel), not bytes or single samples. At
    // 48 kHz and 30000/1001, an image lasts 1601.6 of them, so the count must vary: 8008 over five
    // images. Fewer may be accepted than offered; sampleFramesWritten tells where to resume.
    virtual HRESULT ScheduleAudioSamples(void* buffer, uint32_t sampleFrameCount, BMDTimeValue streamTime,
                                         BMDTimeScale timeScale, uint32_t* sampleFramesWritten) = 0;
    virtual HRESULT GetBufferedAudioSampleFrameCount(uint32_t* bufferedSampleFrameCount) = 0;
    virtual HRESULT FlushBufferedAudioSamples(void) = 0;

    virtual HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale,
                                           double playbackSpeed) = 0;
    virtual HRESULT StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime,
                                          BMDTimeScale timeScale) = 0;
    virtual HRESULT IsScheduledPlaybackRunning(bool* active) = 0;
    // The answer is in the scale asked for. With the mode's own scale, dividing by the frame
    // duration gives the frame number: 100100 / 1001 = 100.
    virtual HRESULT GetScheduledStreamTime(BMDTimeScale desiredTimeScale, BMDTimeValue* streamTime,
                                           double* playbackSpeed) = 0;

protected:
    virtual ~IDeckLinkOutput_v14_2_1() {}
};

// Each attribute answers to the getter of its own type. Check the HRESULT before using the value,
// since a card may not know the attribute.
class IDeckLinkProfileAttributes : public IUnknown {
public:
    virtual HRESULT GetFlag(BMDDeckLinkAttributeID cfgID, bool* value) = 0;
    virtual HRESULT GetInt(BMDDeckLinkAttributeID cfgID, int64_t* value) = 0;
    virtual HRESULT GetFloat(BMDDeckLinkAttributeID cfgID, double* value) = 0;
    virtual HRESULT GetString(BMDDeckLinkAttributeID cfgID, CFStringRef* value) = 0;

protected:
    virtual ~IDeckLinkProfileAttributes() {}
};

// Offers only the names; the output and the attributes are obtained from it by QueryInterface, and
// each pointer obtained that way carries its own reference to release.
class IDeckLink : public IUnknown {
public:
    virtual HRESULT GetModelName(CFStringRef* modelName) = 0;
    virtual HRESULT GetDisplayName(CFStringRef* displayName) = 0;

protected:
    virtual ~IDeckLink() {}
};

class IDeckLinkIterator : public IUnknown {
public:
    virtual HRESULT Next(IDeckLink** deckLinkInstance) = 0;

protected:
    virtual ~IDeckLinkIterator() {}
};

class IDeckLinkAPIInformation : public IUnknown {
public:
    // Both identifier types are uint32_t aliases, so passing a card attribute here instead of an
    // API information code compiles.
    virtual HRESULT GetFlag(BMDDeckLinkAPIInformationID cfgID, bool* value) = 0;
    virtual HRESULT GetInt(BMDDeckLinkAPIInformationID cfgID, int64_t* value) = 0;
    virtual HRESULT GetFloat(BMDDeckLinkAPIInformationID cfgID, double* value) = 0;
    virtual HRESULT GetString(BMDDeckLinkAPIInformationID cfgID, CFStringRef* value) = 0;

protected:
    virtual ~IDeckLinkAPIInformation() {}
};

// --- Points d'entrée (source de répartition, decklink/dispatch.cpp) ---
// Chargent le pilote au premier appel (une fois, sûr entre fils) ; nul quand il manque.
extern "C" {
// A failed search is final for the process: call_once does not run it again, so a library
// installed later is seen only after a restart.
IDeckLinkIterator* CreateDeckLinkIteratorInstance(void);
// Its symbol is looked up separately from the iterator's, so one entry point may return null while
// the other works; test each result.
IDeckLinkAPIInformation* CreateDeckLinkAPIInformationInstance(void);
}

#endif
