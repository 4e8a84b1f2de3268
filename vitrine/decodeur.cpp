/*
 * Runs ffmpeg in child processes and hands out raw images with their matching blocks of sound.
 * Opening starts the image process and reads one full image before reporting success, then starts
 * the sound process if channels are wanted. That first image is kept and returned by the first
 * call to image(); later calls read on from the pipe. Sound is also read from a pipe in sequence,
 * so son() must be called with n rising by one from 0. End flags stop further reads once a stream
 * has run short, and fermer() ends both children.
 */
#include "decodeur.hpp"

#include "mire.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vitrine {

namespace {

// A file that cannot be read gives an empty string, which ouvrir() turns into a generic message.
// Trailing line ends are removed so the text can sit inside a longer sentence.
std::string contenu(const std::string& chemin) {
    std::ifstream f(chemin);
    std::stringstream s;
    s << f.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

std::vector<std::string> debut(const std::string& fichier, const Cadre& c) {
    std::vector<std::string> a{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    // Placed before -i, -t limits what is read from the input. Both processes get the same limit,
    // so image and sound cover the same stretch of the file.
    if (c.secondes > 0) {
        a.push_back("-t");
        a.push_back(std::to_string(c.secondes));
    }
    a.push_back("-i");
    a.push_back(fichier);
    return a;
}

}  // namespace

double Decodeur::duree(const std::string& fichier) {
    Enfant e;
    Enfant::Reglages r;
    r.tuyauSortie = true;
    r.fichierErreurs = "/dev/null";
    if (e.lancer({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", fichier}, r) != 0)
        return 0;
    char tampon[256];
    // One byte is held back for the terminator that strtod needs.
    const long long n = lireTout(e.sortie(), tampon, sizeof tampon - 1);
    // Closed before the wait, so that a child with more to write cannot stay blocked on a full
    // pipe.
    e.fermerSortie();
    if (e.attendre() != 0 || n <= 0) return 0;
    tampon[n] = 0;
    char* fin = nullptr;
    const double d = std::strtod(tampon, &fin);
    // Text with no leading number, such as "N/A", leaves fin at the start and gives 0. The bounds
    // also refuse NaN and infinity.
    return fin != tampon && d > 0 && d < 1e7 ? d : 0;
}

bool Decodeur::ouvrir(const std::string& fichier, const Cadre& cadre, const std::string& dossierTemporaire) {
    cadre_ = cadre;
    // Each read expects exactly this many bytes. In 2vuy at 1920x1080 that is 3840 * 1080 =
    // 4147200; a mismatch with ffmpeg's output would shift every following image.
    taille_ = static_cast<size_t>(rangeeEnvoyee(cadre.pixel, cadre.largeur) * cadre.hauteur);
    journalVideo_ = dossierTemporaire + "/ffmpeg-image.txt";
    journalAudio_ = dossierTemporaire + "/ffmpeg-son.txt";

    const std::string l = std::to_string(cadre.largeur), h = std::to_string(cadre.hauteur);
    const bool hd = hauteDefinition(cadre.hauteur);
    std::string format, codec;
    switch (cadre.pixel) {
    case Pixel::deuxVuy: format = "uyvy422", codec = "rawvideo"; break;
    // L'encodeur v210 prend aussi du 8 bits, qu'il décale de deux bits : c'est la bonne
    // correspondance en plage limitée (235 → 940), que la conversion de swscale vers
    // yuv422p10le n'a pas (235 → 943). On le laisse choisir selon la source.
    case Pixel::v210: format = "yuv422p10le|yuv422p", codec = "v210"; break;
    case Pixel::r12l: format = "rgb48le", codec = "rawvideo"; break;
    }
    // The rate is echelle / duree: 30000/1001 gives 29.97 images/s. A 4:3 source in a 1920x1080
    // frame is scaled to 1440x1080, then padded by 240 pixels on each side. R12L stays in RGB, so
    // it gets no YUV matrix or limited range.
    const std::string filtres = "fps=" + std::to_string(cadre.echelle) + "/" + std::to_string(cadre.duree) +
                                ",scale=" + l + ":" + h + ":force_original_aspect_ratio=decrease" +
                                (cadre.pixel == Pixel::r12l ? std::string() : std::string(":out_color_matrix=") + (hd ? "bt709" : "bt601") + ":out_range=tv") +
                                ",pad=" + l + ":" + h + ":(ow-iw)/2:(oh-ih)/2,setsar=1,format=" + format;
    auto video = debut(fichier, cadre);
    for (const char* a : {"-map", "0:v:0", "-an", "-sn", "-dn", "-vf"}) video.push_back(a);
    video.push_back(filtres);
    video.insert(video.end(), {"-c:v", codec});
    // The v210 format is a list separated by "|", which the format filter accepts but -pix_fmt
    // does not.
    if (codec == "rawvideo") video.insert(video.end(), {"-pix_fmt", format});
    video.insert(video.end(), {"-f", "rawvideo", "pipe:1"});

    Enfant::Reglages reglages;
    reglages.tuyauSortie = true;
    reglages.fichierErreurs = journalVideo_;
    if (int e = video_.lancer(video, reglages); e != 0) {
        erreur_ = e == ENOENT ? "ffmpeg introuvable : installez le paquet Debian ffmpeg (outils/preparer le fait)"
                              : std::string("ffmpeg ne démarre pas : ") + std::strerror(e);
        return false;
    }
    premiere_.resize(taille_);
    // Blocks until one whole image has arrived, which proves that the file really decodes.
    const long long lu = lireTout(video_.sortie(), premiere_.data(), taille_);
    if (lu != static_cast<long long>(taille_)) {
        // The child must have ended before its log is read, or the message could be incomplete.
        video_.fermerSortie();
        video_.attendre();
        const std::string messages = contenu(journalVideo_);
        erreur_ = "impossible de décoder « " + fichier + " »" + (messages.empty() ? std::string(" : aucune image") : " : " + messages);
        return false;
    }

    if (cadre.voies > 0) {
        auto audio = debut(fichier, cadre);
        for (const char* a : {"-map", "0:a:0", "-vn", "-sn", "-dn", "-ac"}) audio.push_back(a);
        audio.push_back(std::to_string(cadre.voies));
        audio.insert(audio.end(), {"-ar", "48000", "-c:a", "pcm_s32le", "-f", "s32le", "pipe:1"});
        reglages.fichierErreurs = journalAudio_;
        // Failing to start the sound is not an error: finAudio_ becomes true and son() returns
        // silence throughout.
        sonPresent_ = audio_.lancer(audio, reglages) == 0;
        finAudio_ = !sonPresent_;
    }
    return true;
}

bool Decodeur::image(std::vector<uint8_t>& image) {
    if (!premiereRendue_) {
        premiereRendue_ = true;
        image = premiere_;
        return true;
    }
    if (finVideo_) return false;
    image.resize(taille_);
    const long long lu = lireTout(video_.sortie(), image.data(), taille_);
    // A truncated last image counts as the end; the buffer may then hold partial data and must not
    // be shown.
    if (lu != static_cast<long long>(taille_)) {
        finVideo_ = true;
        return false;
    }
    return true;
}

std::vector<uint8_t> Decodeur::son(int64_t n) {
    // Taking the difference of two positions keeps rounding from building up. At 30000/1001 an
    // image lasts 1601.6 samples, so the blocks cannot all have the same length, yet each starts
    // where the previous one ends.
    const int64_t echantillons = premierEchantillon(n + 1, cadre_.duree, cadre_.echelle) - premierEchantillon(n, cadre_.duree, cadre_.echelle);
    std::vector<uint8_t> bloc(static_cast<size_t>(echantillons * cadre_.voies * 4), 0);
    if (!finAudio_) {
        const long long lu = lireTout(audio_.sortie(), bloc.data(), bloc.size());
        if (lu != static_cast<long long>(bloc.size())) {
            finAudio_ = true;
            // Une trame d'échantillons coupée serait du bruit : on la remet à zéro.
            const size_t trame = static_cast<size_t>(cadre_.voies) * 4;
            // With two channels a sample frame is 8 bytes: if 1003 bytes arrive, 1000 are kept and
            // the rest is zeroed. A read error keeps nothing.
            const size_t entier = lu < 0 ? 0 : static_cast<size_t>(lu) / trame * trame;
            std::fill(bloc.begin() + static_cast<ptrdiff_t>(entier), bloc.end(), 0);
            // A file without a sound track shows itself only here, so sonPresent() is settled only
            // after son(0).
            if (n == 0 && lu <= 0) sonPresent_ = false;
        }
    }
    return bloc;
}

void Decodeur::fermer() {
    video_.fermerSortie();
    audio_.fermerSortie();
    // Fermer le tuyau suffit d'ordinaire : ffmpeg s'arrête sur l'écriture refusée.
    for (Enfant* e : {&video_, &audio_})
        if (e->attendre(5000) == -2) {
            // A child still running after the bounded wait is killed, then waited for again so
            // that it is collected.
            e->tuer();
            e->attendre();
        }
}

}  // namespace vitrine
