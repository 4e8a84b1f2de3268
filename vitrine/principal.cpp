// vormel-vitrine : la démonstration de vormel-sdi sur la carte virtuelle.
//
// Elle fait ce que ferait une application parente : `vormel-sdi liste` pour trouver la
// carte et le mode, `vormel-sdi joue`, puis `PART` avec un délai de départ, les images
// (messages `IMG ` sur l'entrée standard, ou octets bruts sur la porte TCP) précédées
// chacune de son bloc `SON `, l'attente que la carte ait tout montré, `VIDE` et `FIN `.
// Elle affiche la progression tirée des lignes `etat`, finit par une ligne de bilan, et
// écrit en PNG une image qui est vraiment passée à l'antenne, relue dans l'enregistrement
// de la carte virtuelle. L'installation qu'elle décrit elle-même n'enregistre que cette image
// et ses deux voisines (clé `enregistrees`) : une longue lecture ne remplit pas le disque.
#include "decodeur.hpp"
#include "disposition.hpp"
#include "dossier_executable.hpp"
#include "enfant.hpp"
#include "evenements.hpp"
#include "mire.hpp"
#include "png.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vitrine;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int statutEchec = 1, statutUsage = 2, statutFichier = 3, statutInterrompu = 130;

const char* const texteUsage =
    "usage : vormel-vitrine [--fichier VIDEO] [--secondes 5] [--mode Hp25] [--pixel 2vuy|v210|R12L]\n"
    "                       [--carte 0] [--voies 2] [--avance 8] [--entree tcp|memoire] [--delai 500]\n"
    "                       [--png vitrine.png] [--programme CHEMIN] [--garder] [--synchro] [--version]\n"
    "\n"
    "Joue sur la carte virtuelle une mire (barres, carré mobile, compteur d'images, 1 kHz)\n"
    "ou, avec --fichier, un vrai fichier décodé par ffmpeg ; écrit en PNG l'image du milieu\n"
    "de ce qui est passé à l'antenne.\n"
    "  --secondes S   durée de la mire (5 par défaut) ; avec --fichier, limite la lecture\n"
    "  --delai MS     délai de départ donné à PART, en millisecondes (500)\n"
    "  --entree tcp   images sur la porte TCP au lieu de l'entrée standard (forcé en R12L)\n"
    "  --entree memoire  images par les cases de mémoire partagée (CASE), le chemin de la 8K\n"
    "  --programme    vormel-sdi à lancer (par défaut celui qui est à côté de la vitrine)\n"
    "  --garder       garder le dossier temporaire (journal de la carte, et l'image montrée\n"
    "                 avec ses deux voisines, seules enregistrées)\n"
    "  --synchro      mire de synchronisation : éclair blanc et bip sur chaque 25e image\n"
    "Sans VORMEL_CARTES, la vitrine décrit elle-même une installation virtuelle avec journal\n"
    "et enregistrement ; avec VORMEL_CARTES, elle s'en sert telle quelle.\n"
    "Statuts : 0 lecture complète, 1 échec, 2 usage, 3 fichier illisible, 130 interrompue.\n";

// Les cases de mémoire partagée annoncées par `pret`, projetées en écriture.
struct Cases {
    unsigned char* adresse = nullptr;
    size_t octets = 0, taille = 0;
    long long nombre = 0;
    bool ouvrir(const json& pret) {
        const std::string nom = pret.value("memoire", "");
        nombre = pret.value("cases", 0LL);
        octets = pret.value("octetsCase", size_t{0});
        taille = octets * static_cast<size_t>(nombre);
        if (nom.empty() || taille == 0) return false;
        const int fd = shm_open(nom.c_str(), O_RDWR, 0);
        if (fd < 0) return false;
        void* a = mmap(nullptr, taille, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);  // la projection garde l'objet
        if (a == MAP_FAILED) return false;
        adresse = static_cast<unsigned char*>(a);
        return true;
    }
    ~Cases() {
        if (adresse) munmap(adresse, taille);
    }
};

struct Options {
    std::string fichier, png = "vitrine.png", programme, mode = "Hp25", pixel = "2vuy";
    double secondes = -1;
    int carte = 0, voies = 2, avance = 8;
    long long delaiMs = 500;
    bool tcp = false, memoire = false, garder = false, synchro = false;
};

bool entier(const std::string& texte, long long mini, long long maxi, long long& valeur) {
    char* fin = nullptr;
    errno = 0;
    const long long v = std::strtoll(texte.c_str(), &fin, 10);
    if (texte.empty() || *fin != 0 || errno != 0 || v < mini || v > maxi) return false;
    valeur = v;
    return true;
}

// Faux (message déjà écrit) si la ligne de commande ne va pas.
bool lireOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string nom = argv[i];
        if (nom == "--aide" || nom == "-h" || nom == "--help") {
            std::fputs(texteUsage, stdout);
            std::exit(0);
        }
        if (nom == "--version") {
            std::printf("vormel-vitrine %s\n", VORMEL_VERSION);
            std::exit(0);
        }
        if (nom == "--garder" || nom == "--synchro") {
            (nom == "--garder" ? o.garder : o.synchro) = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vormel-vitrine : %s attend une valeur\n", nom.c_str());
            return false;
        }
        const std::string valeur = argv[++i];
        long long v = 0;
        bool bon = true;
        if (nom == "--fichier") o.fichier = valeur;
        else if (nom == "--png") o.png = valeur;
        else if (nom == "--programme") o.programme = valeur;
        else if (nom == "--mode") bon = valeur.size() == 4, o.mode = valeur;
        else if (nom == "--pixel") bon = pixelDepuisTexte(valeur).has_value(), o.pixel = valeur;
        else if (nom == "--entree")
            bon = valeur == "tcp" || valeur == "memoire" || valeur == "standard", o.tcp = valeur == "tcp",
            o.memoire = valeur == "memoire";
        else if (nom == "--carte") bon = entier(valeur, 0, 1000, v), o.carte = static_cast<int>(v);
        else if (nom == "--voies") bon = entier(valeur, 0, 16, v) && (v == 0 || v == 2 || v == 8 || v == 16), o.voies = static_cast<int>(v);
        else if (nom == "--avance") bon = entier(valeur, 2, 16, v), o.avance = static_cast<int>(v);
        else if (nom == "--delai") bon = entier(valeur, 0, 60000, v), o.delaiMs = v;
        else if (nom == "--secondes") {
            char* fin = nullptr;
            o.secondes = std::strtod(valeur.c_str(), &fin);
            bon = !valeur.empty() && *fin == 0 && o.secondes > 0 && o.secondes <= 36000;
        } else {
            std::fprintf(stderr, "vormel-vitrine : option inconnue %s\n", nom.c_str());
            return false;
        }
        if (!bon) {
            std::fprintf(stderr, "vormel-vitrine : valeur refusée pour %s : %s\n", nom.c_str(), valeur.c_str());
            return false;
        }
    }
    return true;
}

std::string dossierDeLaVitrine() {
    const std::string dossier = dossierExecutable();
    return dossier.empty() ? std::string(".") : dossier;
}

uintmax_t tailleDe(const std::string& chemin) {
    std::error_code ec;
    const auto t = fs::file_size(chemin, ec);
    return ec ? 0 : t;
}

std::string entete(const char etiquette[5], uint32_t taille, int64_t valeur) {
    std::string r(etiquette, 4);
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((taille >> (8 * i)) & 0xFF));
    const auto v = static_cast<uint64_t>(valeur);
    for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return r;
}

// Le message entier (en-tête puis charge) sur l'entrée standard du programme.
bool envoyer(int fd, const char etiquette[5], int64_t valeur, const void* charge = nullptr, size_t taille = 0,
             int delaiSansProgresMs = 15000) {
    const std::string e = entete(etiquette, static_cast<uint32_t>(taille), valeur);
    return ecrireTout(fd, e.data(), e.size(), delaiSansProgresMs) &&
           (taille == 0 || ecrireTout(fd, charge, taille, delaiSansProgresMs));
}

// `vormel-sdi liste`, lu en entier.
std::optional<json> liste(const std::string& programme) {
    Enfant e;
    Enfant::Reglages r;
    r.tuyauSortie = true;
    if (e.lancer({programme, "liste"}, r) != 0) return std::nullopt;
    std::string texte;
    char tampon[65536];
    for (long long n; (n = lireTout(e.sortie(), tampon, sizeof tampon)) > 0;) texte.append(tampon, static_cast<size_t>(n));
    e.fermerSortie();
    if (e.attendre() != 0) return std::nullopt;
    auto j = json::parse(texte, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

struct Bilan {
    long long completees = 0, retard = 0, perdues = 0, videes = 0;
};

// Les images que la carte a rendues, d'après son journal, à partir de `depuis` octets ; et,
// dans l'ordre de l'antenne (celui de l'enregistrement), les rangs `ordre` des images passées
// à l'antenne parmi `enregistrees`.
std::optional<Bilan> lireJournal(const std::string& chemin, uintmax_t depuis, int carte, const std::vector<long long>& enregistrees,
                                 std::vector<long long>& enregistrement) {
    std::ifstream f(chemin);
    if (!f) return std::nullopt;
    f.seekg(static_cast<std::streamoff>(depuis));
    Bilan b;
    for (std::string ligne; std::getline(f, ligne);) {
        auto j = json::parse(ligne, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("ev", "") != "image" || j.value("carte", -1) != carte) continue;
        const std::string r = j.value("resultat", "");
        if (r == "completee") ++b.completees;
        else if (r == "retard") ++b.retard;
        else if (r == "perdue") ++b.perdues;
        else ++b.videes;
        const long long ordre = j.value("ordre", -1LL);
        if (j.contains("antenne") && !j["antenne"].is_null() &&
            std::find(enregistrees.begin(), enregistrees.end(), ordre) != enregistrees.end())
            enregistrement.push_back(ordre);
    }
    return b;
}

// L'installation virtuelle de la vitrine : une carte par défaut, son journal, son
// enregistrement (limité à `enregistrees` s'il y en a) et ses propres verrous de sortie, pour
// ne pas disputer la carte aux autres.
void decrireInstallation(const std::string& dossier, const std::vector<long long>& enregistrees) {
    json d{{"journal", dossier + "/journal.jsonl"}, {"enregistrement", dossier + "/enregistrement.brut"},
           {"verrous", dossier + "/verrous"}};
    if (!enregistrees.empty()) d["enregistrees"] = enregistrees;
    std::ofstream(dossier + "/cartes.json") << d.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!lireOptions(argc, argv, o)) {
        std::fputs(texteUsage, stderr);
        return statutUsage;
    }
    installerInterruption();
    Pixel pixel = *pixelDepuisTexte(o.pixel);
    // Par la mémoire partagée, même en R12L (dont la porte TCP reste ouverte, inutilisée).
    const bool memoire = o.memoire;
    const bool tcp = !memoire && (o.tcp || pixel == Pixel::r12l);

    const std::string programme = o.programme.empty() ? dossierDeLaVitrine() + "/vormel-sdi" : o.programme;
    if (access(programme.c_str(), X_OK) != 0) {
        afficher("vormel-vitrine : vormel-sdi introuvable (" + programme + ") ; construisez le projet ou donnez --programme", true);
        return statutEchec;
    }

    // Le dossier de travail : l'installation virtuelle, son journal et son enregistrement.
    const char* tmp = std::getenv("TMPDIR");
    std::string modele = std::string(tmp && *tmp ? tmp : "/tmp") + "/vormel-vitrine-XXXXXX";
    if (!mkdtemp(modele.data())) {
        afficher("vormel-vitrine : dossier temporaire impossible à créer (" + modele + ")", true);
        return statutEchec;
    }
    const std::string dossier = modele;
    struct Menage {
        std::string dossier;
        bool garder;
        ~Menage() {
            std::error_code ec;
            if (!garder) fs::remove_all(dossier, ec);
        }
    } menage{dossier, o.garder};

    std::string journal, enregistrement;
    const bool installationPropre = !std::getenv("VORMEL_CARTES") || !*std::getenv("VORMEL_CARTES");
    if (const char* cartes = std::getenv("VORMEL_CARTES"); cartes && *cartes) {
        std::ifstream f(cartes);
        const json d = json::parse(f, nullptr, false);
        if (d.is_object()) {
            journal = d.value("journal", "");
            enregistrement = d.value("enregistrement", "");
        }
        afficher(std::string("installation virtuelle : ") + cartes + " (VORMEL_CARTES)" +
                 (!d.is_object()          ? " ; fichier illisible"
                  : enregistrement.empty() ? " ; sans clé \"enregistrement\", pas d'image PNG"
                                           : ""));
    } else {
        journal = dossier + "/journal.jsonl";
        enregistrement = dossier + "/enregistrement.brut";
        decrireInstallation(dossier, {});  // pour `liste` ; les rangs à enregistrer viennent avant `joue`
        setenv("VORMEL_CARTES", (dossier + "/cartes.json").c_str(), 1);
    }

    // Comme un parent : l'inventaire d'abord, pour choisir la carte et le mode.
    const auto inventaire = liste(programme);
    if (!inventaire) {
        afficher("vormel-vitrine : `" + programme + " liste` n'a pas répondu par un document JSON", true);
        return statutEchec;
    }
    if (!inventaire->value("pilote", false)) {
        afficher("vormel-vitrine : pilote absent (la carte virtuelle n'est pas trouvée, ou VORMEL_CARTES est illisible)", true);
        return statutEchec;
    }
    json carte, mode;
    for (const auto& c : inventaire->value("cartes", json::array()))
        if (c.value("index", -1) == o.carte) carte = c;
    if (carte.is_null()) {
        afficher("vormel-vitrine : pas de carte " + std::to_string(o.carte), true);
        return statutEchec;
    }
    for (const auto& m : carte.value("modes", json::array()))
        if (m.value("id", "") == o.mode) mode = m;
    if (mode.is_null()) {
        afficher("vormel-vitrine : la carte " + std::to_string(o.carte) + " n'a pas le mode " + o.mode + " (voir vormel-sdi liste)", true);
        return statutEchec;
    }
    const char* clePixel = pixel == Pixel::r12l ? "r12l" : texteDuPixel(pixel);
    if (!mode.value(clePixel, false)) {
        afficher("vormel-vitrine : la carte ne sort pas " + o.mode + " en " + o.pixel, true);
        return statutEchec;
    }
    Cadre cadre;
    cadre.pixel = pixel;
    cadre.largeur = mode.value("largeur", 0LL);
    cadre.hauteur = mode.value("hauteur", 0LL);
    cadre.duree = mode.value("duree", 0LL);
    cadre.echelle = mode.value("echelle", 0LL);
    cadre.voies = o.voies;
    if (cadre.largeur <= 0 || cadre.hauteur <= 0 || cadre.duree <= 0 || cadre.echelle <= 0) {
        afficher("vormel-vitrine : géométrie du mode " + o.mode + " inutilisable", true);
        return statutEchec;
    }
    const double cadence = static_cast<double>(cadre.echelle) / static_cast<double>(cadre.duree);

    // La source : un fichier (lu jusqu'à sa première image avant de lancer quoi que ce soit,
    // pour qu'un fichier illisible soit dit clairement) ou la mire.
    std::optional<Decodeur> decodeur;
    std::optional<Mire> mire;
    long long imagesMire = 0;
    if (!o.fichier.empty()) {
        cadre.secondes = o.secondes > 0 ? o.secondes : 0;
        decodeur.emplace();
        if (!decodeur->ouvrir(o.fichier, cadre, dossier)) {
            afficher("vormel-vitrine : " + decodeur->erreur(), true);
            return statutFichier;
        }
    } else {
        mire.emplace(pixel, cadre.largeur, cadre.hauteur);
        imagesMire = std::max(1LL, std::llround((o.secondes > 0 ? o.secondes : 5.0) * cadence));
    }

    // L'image à montrer : celle du milieu de la lecture. Dans sa propre installation, la vitrine
    // n'enregistre qu'elle et ses voisines (si l'une est perdue, il en reste) ; la durée d'un
    // fichier sans --secondes vient de ffprobe (inconnue : le début).
    std::vector<long long> enregistrees;
    if (installationPropre) {
        double secondes = o.secondes > 0 ? o.secondes : decodeur ? 0 : 5.0;
        if (decodeur) {
            const double d = Decodeur::duree(o.fichier);
            if (d > 0 && (secondes <= 0 || d < secondes)) secondes = d;
        }
        const long long milieu = std::max(1LL, std::llround(secondes * cadence)) / 2;
        for (long long k = std::max(0LL, milieu - 1); k <= milieu + 1; ++k) enregistrees.push_back(k);
        decrireInstallation(dossier, enregistrees);
    }

    afficher("carte " + std::to_string(o.carte) + " « " + carte.value("nom", std::string()) + " », " + mode.value("nom", o.mode) +
             " (" + o.mode + ") en " + o.pixel + ", " + std::to_string(o.voies) + " voies, images sur " +
             (memoire ? "la mémoire partagée" : tcp ? "la porte TCP" : "l'entrée standard") + " ; " +
             (decodeur ? "fichier " + o.fichier : "mire de " + std::to_string(imagesMire) + " images"));

    const uintmax_t journalAvant = journal.empty() ? 0 : tailleDe(journal);
    const uintmax_t enregistrementAvant = enregistrement.empty() ? 0 : tailleDe(enregistrement);

    std::vector<std::string> arguments{programme, "joue", "--carte", std::to_string(o.carte), "--mode", o.mode, "--pixel", o.pixel,
                                       "--voies", std::to_string(o.voies), "--avance", std::to_string(o.avance)};
    if (tcp) arguments.insert(arguments.end(), {"--entree", "tcp"});
    if (memoire) arguments.insert(arguments.end(), {"--entree", "memoire"});
    Enfant joue;
    Enfant::Reglages r;
    r.tuyauEntree = r.tuyauSortie = true;
    if (int e = joue.lancer(arguments, r); e != 0) {
        afficher("vormel-vitrine : " + programme + " ne démarre pas : " + std::strerror(e), true);
        return statutEchec;
    }
    Evenements evenements;
    evenements.demarrer(joue.sortie());
    const auto finir = [&](int statut) {
        joue.fermerEntree();
        if (joue.attendre(10000) == -2) {
            joue.tuer();
            joue.attendre();
        }
        evenements.joindre();
        if (decodeur) decodeur->fermer();
        return statut;
    };

    const auto pret = evenements.attendre("pret", 20s);
    if (!pret) {
        joue.fermerEntree();
        const int statut = joue.attendre(10000);
        afficher("vormel-vitrine : vormel-sdi joue n'a pas annoncé pret (statut " + std::to_string(statut) + ")", true);
        return finir(statutEchec);
    }
    const int voies = pret->value("voies", 0);
    const size_t octets = pret->value("octets", size_t{0});
    const size_t octetsEnvoyes = tcp || memoire ? pret->value("octetsEntree", size_t{0}) : octets;
    const size_t attendus = static_cast<size_t>(rangeeEnvoyee(pixel, cadre.largeur) * cadre.hauteur);
    if (octetsEnvoyes != attendus || pret->value("largeur", 0LL) != cadre.largeur || pret->value("hauteur", 0LL) != cadre.hauteur) {
        afficher("vormel-vitrine : pret annonce " + std::to_string(octetsEnvoyes) + " octets par image, la vitrine en prépare " +
                     std::to_string(attendus),
                 true);
        return finir(statutEchec);
    }
    if (voies != o.voies) afficher("son : " + std::to_string(voies) + " voies d'après pret");

    int prise = -1;
    if (tcp) {
        prise = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(static_cast<uint16_t>(pret->value("port", 0)));
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (prise < 0 || connect(prise, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
            afficher("vormel-vitrine : connexion impossible à la porte " + std::to_string(pret->value("port", 0)), true);
            if (prise >= 0) close(prise);
            return finir(statutEchec);
        }
    }

    // Les cases : l'objet ouvert par son nom avant le premier CASE (qui retire le nom).
    Cases cases;
    if (memoire && !cases.ouvrir(*pret)) {
        afficher("vormel-vitrine : mémoire partagée de pret impossible à ouvrir", true);
        return finir(statutEchec);
    }

    // PART : la séance commence à l'image 0, qui doit être à l'antenne dans `delai`.
    const int64_t delaiUs = o.delaiMs * 1000;
    bool bon = envoyer(joue.entree(), "PART", 0, &delaiUs, sizeof delaiUs);

    // Les images, chacune précédée de son bloc de son (même numéro : même instant).
    long long envoyees = 0;
    int erreurEnvoi = 0;
    std::vector<uint8_t> image;
    while (bon && !interrompu()) {
        const std::vector<uint8_t>* donnees = nullptr;
        if (mire) {
            if (envoyees >= imagesMire) break;
            donnees = o.synchro && imageSynchro(envoyees) ? &mire->eclair() : &mire->image(envoyees);
        } else {
            if (!decodeur->image(image)) break;
            donnees = &image;
        }
        if (voies > 0) {
            const auto bloc = decodeur   ? decodeur->son(envoyees)
                              : o.synchro ? blocSynchro(envoyees, cadre.duree, cadre.echelle, voies)
                                          : blocSon(envoyees, cadre.duree, cadre.echelle, voies);
            bon = envoyer(joue.entree(), "SON ", envoyees, bloc.data(), bloc.size());
        }
        if (bon && memoire) {
            // Les cases tour à tour : la case de l'image n a servi à l'image n - cases, qui
            // doit être rendue (`libre`) avant d'être réécrite.
            const uint32_t s = static_cast<uint32_t>(envoyees % cases.nombre);
            const long long avant = envoyees - cases.nombre;
            if (avant >= 0)
                bon = evenements
                          .attendre([avant](const json& j) { return j.value("ev", "") == "libre" && j.value("n", -1LL) == avant; },
                                    15s)
                          .has_value();
            if (bon) {
                std::memcpy(cases.adresse + s * cases.octets, donnees->data(), donnees->size());
                const unsigned char index[4] = {static_cast<unsigned char>(s), static_cast<unsigned char>(s >> 8),
                                                static_cast<unsigned char>(s >> 16), static_cast<unsigned char>(s >> 24)};
                bon = envoyer(joue.entree(), "CASE", envoyees, index, sizeof index);
            }
        } else if (bon && tcp)
            bon = ecrireTout(prise, donnees->data(), donnees->size());
        else if (bon)
            bon = envoyer(joue.entree(), "IMG ", envoyees, donnees->data(), donnees->size());
        if (bon) ++envoyees;
        else erreurEnvoi = errno;
    }
    if (decodeur && voies > 0 && !decodeur->sonPresent()) afficher("le fichier n'a pas de son : silence sur les voies");

    // Attendre que la carte ait rendu chaque image (montrée ou perdue) avant VIDE, qui
    // viderait la file ; la limite couvre la file de la carte et le délai de départ.
    bool complet = false;
    if (bon && !interrompu()) {
        const auto limite = std::chrono::milliseconds(static_cast<long long>((o.avance + 8) * 1000.0 / cadence) + o.delaiMs + 10000);
        complet = evenements
                      .attendre(
                          [envoyees](const json& j) {
                              return j.value("ev", "") == "etat" && j.value("affichees", 0LL) + j.value("perdues", 0LL) >= envoyees;
                          },
                          limite)
                      .has_value();
        if (!complet) afficher("vormel-vitrine : la carte n'a pas rendu toutes les images à temps", true);
    } else if (!bon && !interrompu()) {
        afficher(erreurEnvoi == ETIMEDOUT ? "vormel-vitrine : vormel-sdi ne prend plus d'images depuis 15 s, abandon"
                                          : "vormel-vitrine : vormel-sdi n'accepte plus d'images (s'est-il arrêté ?)",
                 true);
    }
    // Après une interruption, la fin se fait quand même dans les règles (VIDE, FIN ) ; une
    // seconde interruption l'abrège.
    const bool interruption = interrompu();
    if (interruption) {
        afficher("interruption : arrêt de la lecture");
        oublierInterruption();
    }
    envoyer(joue.entree(), "VIDE", 0, nullptr, 0, 3000);
    evenements.attendre("vide", 5s);
    if (prise >= 0) close(prise);
    envoyer(joue.entree(), "FIN ", 0, nullptr, 0, 3000);
    const bool fin = evenements.attendre("fin", 10s).has_value();
    const int statutJoue = finir(0) == 0 ? joue.attendre() : -1;
    if (!fin || statutJoue != 0) afficher("vormel-vitrine : vormel-sdi joue a fini avec le statut " + std::to_string(statutJoue), true);

    // Le bilan : ce que dit le programme (dernière ligne etat) et ce que dit la carte (journal).
    const auto etat = evenements.dernier("etat");
    std::string bilan = "bilan : " + std::to_string(envoyees) + " images envoyées";
    if (etat)
        bilan += ", " + std::to_string(etat->value("affichees", 0LL)) + " affichées dont " + std::to_string(etat->value("enRetard", 0LL)) +
                 " en retard, " + std::to_string(etat->value("perdues", 0LL)) + " perdues";
    std::vector<long long> ordresEnregistres;
    if (!journal.empty())
        if (const auto b = lireJournal(journal, journalAvant, o.carte, enregistrees, ordresEnregistres))
            bilan += " ; journal de la carte : " + std::to_string(b->completees) + " complétées, " + std::to_string(b->retard) +
                     " en retard, " + std::to_string(b->perdues) + " perdues, " + std::to_string(b->videes) + " vidées";

    // L'image du milieu de ce qui est passé à l'antenne, relue dans l'enregistrement.
    if (!enregistrement.empty() && octets > 0) {
        uintmax_t taille = tailleDe(enregistrement), debut = enregistrementAvant;
        if (taille <= debut) debut = 0;  // le fichier a été recommencé
        const uintmax_t nombre = (taille - debut) / octets;
        if (nombre == 0) {
            bilan += " ; aucune image enregistrée, pas de PNG";
        } else {
            // Tout l'enregistrement : son milieu. Seulement les voisines du milieu : celle du
            // milieu, ou la première qui soit passée à l'antenne.
            uintmax_t choisie = nombre / 2;
            std::string quelle = std::to_string(choisie) + " sur " + std::to_string(nombre);
            if (!enregistrees.empty()) {
                const auto milieu = std::find(ordresEnregistres.begin(), ordresEnregistres.end(), enregistrees[enregistrees.size() / 2]);
                choisie = milieu != ordresEnregistres.end() ? static_cast<uintmax_t>(milieu - ordresEnregistres.begin()) : 0;
                if (choisie >= nombre) choisie = 0;
                quelle = choisie < ordresEnregistres.size() ? std::to_string(ordresEnregistres[choisie]) : std::to_string(choisie);
            }
            std::vector<uint8_t> brut(octets);
            std::ifstream f(enregistrement, std::ios::binary);
            f.seekg(static_cast<std::streamoff>(debut + choisie * octets));
            f.read(reinterpret_cast<char*>(brut.data()), static_cast<std::streamsize>(octets));
            const auto rvb = versRvb8(pixel, brut.data(), cadre.largeur, cadre.hauteur, pret->value("rangee", 0LL));
            if (f && ecrirePng(o.png, rvb, static_cast<uint32_t>(cadre.largeur), static_cast<uint32_t>(cadre.hauteur)))
                bilan += " ; image " + quelle + " à l'antenne : " + o.png;
            else
                bilan += " ; PNG impossible à écrire : " + o.png;
        }
    }
    afficher(bilan);
    if (o.garder) afficher("dossier gardé : " + dossier);
    // La chronologie de la lecture en image, tracée du journal de la carte par l'outil qui est
    // à côté de la vitrine.
    const std::string outil = dossierDeLaVitrine() + "/vormel-journal-en-image";
    if (!journal.empty() && (o.garder || journal.rfind(dossier, 0) != 0))
        afficher("chronologie : " + outil + " " + journal + " chronologie.png");
    else if (!journal.empty())
        afficher("chronologie : avec --garder, " + outil + " trace ce journal en image");

    if (interruption) return statutInterrompu;
    return bon && complet && fin && statutJoue == 0 ? 0 : statutEchec;
}
