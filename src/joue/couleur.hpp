// Métadonnées de couleur : la description que le parent donne par COUL, et l'enveloppe qui la
// porte jusqu'au pilote avec chaque image.
//
// couleurCourante est l'unique description du processus, gardée par couleurVerrou. Ce verrou
// est une feuille : on ne le prend sous aucun autre verrou de la lecture, et rien d'autre n'est
// pris pendant qu'on le tient, le temps d'une copie de 112 octets. Seule la boucle de commande
// l'écrit (COUL) ; annoncer le lit sur le fil qui remet une image (commande ou récepteur TCP).
//
// Chaque image de la carte (la réserve et l'image fixe) a une enveloppe ImageAnnoncee, faite à
// la mise en place et détruite au démontage. Une enveloppe se présente au pilote comme une image
// (elle transmet tout à l'image de la carte) et répond aux questions de métadonnées avec sa
// propre copie de la description, écrite par annoncer au moment de la remise, par le fil qui
// tient alors l'image. Une remise ultérieure de COUL ne touche donc pas les images déjà remises.
#ifndef VORMEL_COULEUR_HPP
#define VORMEL_COULEUR_HPP

#include "plateforme.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct Contexte;

// La description de couleur, telle qu'elle voyage dans la charge de COUL (112 octets, petit
// boutiste) et telle que l'enveloppe la garde.
struct Couleur {
    uint32_t espace = 709;  // 601, 709 ou 2020
    uint32_t eotf = 0;      // 0 à 7, transmis tel quel
    uint32_t drapeaux = 0;  // bit 0 : les dix valeurs de l'écran de matriçage ; bit 1 : maxCll, maxFall
    uint32_t reserve = 0;   // sans signification
    double rougeX = 0, rougeY = 0, vertX = 0, vertY = 0, bleuX = 0, bleuY = 0, blancX = 0, blancY = 0;
    double maxi = 0, mini = 0, maxCll = 0, maxFall = 0;
};
static_assert(sizeof(Couleur) == 112, "la description de couleur fait 112 octets");

constexpr size_t tailleCouleur = 112;

extern std::mutex couleurVerrou;
extern Couleur couleurCourante;  // vit tout le processus ; jamais remise à zéro

// Lit les 112 premiers octets d'une charge de COUL, puis ramène un espace inconnu à 709 et une
// EOTF de 8 ou plus à 0. Les douze nombres réels restent exactement ceux du parent.
Couleur lireCouleur(const unsigned char* octets);
// Une description par défaut (709, EOTF 0) : les images partent nues.
bool couleurParDefaut(const Couleur& c);
// La ligne d'événement `couleur` de cette description (toujours du JSON valable).
std::string ligneCouleur(const Couleur& c);
// Applique une charge de COUL déjà lue (au moins 112 octets) : couleurCourante, puis la ligne.
void recevoirCouleur(const unsigned char* octets);

class ImageAnnoncee : public IDeckLinkVideoFrame_v14_2_1, public IDeckLinkVideoFrameMetadataExtensions {
public:
    explicit ImageAnnoncee(IDeckLinkMutableVideoFrame_v14_2_1* image) : imageCarte(image) {}
    virtual ~ImageAnnoncee() {}

    // Communes aux deux interfaces : un seul objet, un seul compte.
    HRESULT QueryInterface(REFIID iid, LPVOID* sortie) override;
    ULONG AddRef() override;
    ULONG Release() override;  // ne détruit jamais, même à 0 : seul `joue` détruit

    // L'image : tout est transmis à l'image de la carte, sauf les drapeaux, qui annoncent les
    // métadonnées HDR.
    long GetWidth() override;
    long GetHeight() override;
    long GetRowBytes() override;
    BMDPixelFormat GetPixelFormat() override;
    BMDFrameFlags GetFlags() override;
    HRESULT GetBytes(void** tampon) override;
    HRESULT GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode** code) override;
    HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary** annexe) override;

    // Les métadonnées, tirées de `couleur`.
    HRESULT GetInt(BMDDeckLinkFrameMetadataID id, int64_t* valeur) override;
    HRESULT GetFloat(BMDDeckLinkFrameMetadataID id, double* valeur) override;
    HRESULT GetFlag(BMDDeckLinkFrameMetadataID id, BooleenPilote* valeur) override;
    HRESULT GetString(BMDDeckLinkFrameMetadataID id, ChainePilote* valeur) override;
    HRESULT GetBytes(BMDDeckLinkFrameMetadataID id, void* tampon, uint32_t* taille) override;

    IDeckLinkMutableVideoFrame_v14_2_1* imageCarte;  // non possédée
    Couleur couleur;
    std::atomic<uint32_t> compte{1};
};

// L'objet à remettre à la carte pour cette image : l'image elle-même quand la description
// courante est celle par défaut, sinon son enveloppe, qui reçoit une copie de la description.
// À appeler par le fil qui tient l'image, juste avant la remise.
IDeckLinkVideoFrame_v14_2_1* annoncer(Contexte& c, IDeckLinkMutableVideoFrame_v14_2_1* image);

#endif
