// Cible libFuzzer de la boucle de commande : la vraie lecture de `joue` (joueDepuis), dans le
// processus, sur la carte virtuelle, nourrie d'un flux d'octets arbitraire.
//
// Entrée : un octet de réglage, puis le flux de commande tel que le parent l'écrirait.
//   bits 0-1 de l'octet de réglage : format de pixel (v210, 2vuy, R12L, v210)
//   bits 2-3 : voies (0, 2, 8, 16) ; bit 4 : entrée TCP ; bits 5-6 : avance (2 à 5)
// Le flux passe par un tuyau qu'un fil écrit par morceaux de tailles variées, pour que les
// lectures du programme soient courtes comme sur un vrai tuyau.
//
// Après chaque lecture, la cible vérifie ce que le parent et la carte ont vu :
//   - statut 0 ; chaque ligne de sortie est un objet JSON avec "ev" ; la première est `pret`,
//     la dernière `fin`, et `fin` n'apparaît qu'une fois ;
//   - conservation, d'après le journal de la carte : chaque image acceptée par la carte est
//     revenue exactement une fois (autant de lignes `image` que d'envoyees de plus), les
//     compteurs de E montent comme les résultats du journal (chaque retour est donc passé par
//     le rappel, qui rend l'image à la file des images libres), la sortie de la carte rendue
//     (`finSortie`, rien après) ;
//   - E laissé vide par le démontage pour la lecture suivante : file des images libres et table
//     des enveloppes vides, et aucune image en vol (un rappel arrivé après le démontage ferait
//     descendre ce compte sous zéro).
// Une violation arrête la recherche (abort) avec la raison sur la sortie d'erreur.
//
// La même cible est construite contre la révision 1 (fuzz-controle-r1) : COUL y est un message
// inconnu, les images partent nues, et l'arrêt laisse à la carte les images remises sans
// départ ; seul le compte des images vidées s'en trouve relâché (voir verifierConservation).
//
// La carte virtuelle lit son installation une fois par processus : LLVMFuzzerInitialize
// l'écrit (un mode minuscule et rapide, un journal dans un dossier temporaire) avant le
// premier appel. La sortie standard du programme va dans un fichier en mémoire, relu après
// chaque lecture : elle ne pollue pas celle de libFuzzer.
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "revision.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::filesystem::path dossier;
std::filesystem::path journal;
int sortieCapturee = -1;
// Le bilan de la recherche, écrit à la sortie : lectures vérifiées, images comptées.
int64_t lecturesVerifiees = 0, imagesComptees = 0;

[[noreturn]] void echec(const std::string& quoi) {
    std::fprintf(stderr, "invariant rompu : %s\n", quoi.c_str());
    std::fflush(stderr);
    std::abort();
}

void effacerDossier() {
    std::error_code ignore;
    std::filesystem::remove_all(dossier, ignore);
    std::fprintf(stderr, "bilan fuzz-controle : %lld lectures vérifiées, %lld images acceptées toutes revenues\n",
                 static_cast<long long>(lecturesVerifiees), static_cast<long long>(imagesComptees));
}

// Le mode minuscule : 48 × 2 à 500 images par seconde (durée 2 : n × durée peut déborder,
// ce que la recherche doit pouvoir essayer).
void ecrireInstallation() {
    char modele[] = "/tmp/vormel-fuzz-XXXXXX";
    if (!mkdtemp(modele)) echec("mkdtemp");
    dossier = modele;
    journal = dossier / "journal.jsonl";
    nlohmann::json mode = {{"id", "mini"},  {"nom", "mini"},    {"largeur", 48},   {"hauteur", 2},
                           {"duree", 2},    {"echelle", 1000},  {"champs", "prog"}, {"pixels", {"v210", "2vuy", "R12L"}}};
    nlohmann::json carte = {{"modes", {mode}}};
    // VORMEL_FUZZ_PANNES : les pannes de la carte pour toute la recherche, en JSON (par exemple
    // {"refuse":[1,4,7],"lent":3}). Une carte gelée n'a pas de sens ici : chaque entrée
    // attendrait alors ses bornes de plusieurs secondes.
    if (const char* pannes = std::getenv("VORMEL_FUZZ_PANNES")) {
        auto p = nlohmann::json::parse(pannes, nullptr, false);
        if (p.is_discarded() || !p.is_object() || p.contains("gelee")) echec("VORMEL_FUZZ_PANNES illisible ou gelée");
        carte["pannes"] = p;
    }
    nlohmann::json installation = {
        {"journal", journal.string()}, {"verrous", (dossier / "verrous").string()}, {"cartes", {carte}}};
    std::ofstream(dossier / "cartes.json") << installation.dump();
    setenv("VORMEL_CARTES", (dossier / "cartes.json").c_str(), 1);
    std::atexit(effacerDossier);
}

std::string lireDepuis(int fd, off_t debut) {
    std::string r;
    char tampon[65536];
    for (off_t pos = debut;;) {
        ssize_t n = pread(fd, tampon, sizeof tampon, pos);
        if (n <= 0) break;
        r.append(tampon, static_cast<size_t>(n));
        pos += n;
    }
    return r;
}

std::vector<std::string> decouper(const std::string& texte) {
    std::vector<std::string> lignes;
    std::istringstream flux(texte);
    for (std::string l; std::getline(flux, l);) lignes.push_back(l);
    return lignes;
}

// Écrit le flux dans le tuyau par morceaux de tailles variées, puis le ferme.
void ecrireFlux(int fd, const uint8_t* donnees, size_t taille) {
    static const size_t morceaux[] = {1, 16, 3, 4096, 15, 200, 17, 65536};
    size_t i = 0;
    while (taille > 0) {
        size_t n = std::min(taille, morceaux[i++ % std::size(morceaux)]);
        ssize_t ecrit = write(fd, donnees, n);
        if (ecrit < 0 && errno == EINTR) continue;
        if (ecrit <= 0) break;  // le programme a cessé de lire (FIN) : le reste n'est jamais lu
        donnees += ecrit;
        taille -= static_cast<size_t>(ecrit);
    }
    close(fd);
}

struct Compteurs {
    int64_t envoyees, affichees, enRetard, perdues, videes;
};
Compteurs lireCompteurs() {
    return {E.envoyees.load(), E.affichees.load(), E.enRetard.load(), E.perdues.load(), E.videes.load()};
}

// Une ligne d'événement doit être du JSON, donc de l'UTF-8 valide. Avec VORMEL_FUZZ_UTF8_TOLERE,
// un octet non ASCII est pris pour « ? » avant la lecture : la recherche continue au-delà d'une
// faute d'encodage déjà connue, la structure de la ligne restant vérifiée.
bool utf8Tolere() {
    static const bool tolere = std::getenv("VORMEL_FUZZ_UTF8_TOLERE") != nullptr;
    return tolere;
}

nlohmann::json lireLigne(std::string ligne) {
    if (utf8Tolere())
        for (char& o : ligne)
            if (static_cast<unsigned char>(o) >= 0x80) o = '?';
    return nlohmann::json::parse(ligne, nullptr, false);
}

void verifierSortie(const std::string& texte) {
    const auto lignes = decouper(texte);
    if (lignes.empty()) echec("aucune ligne de sortie");
    int fins = 0;
    size_t premiere = 0;
    for (size_t i = 0; i < lignes.size(); ++i) {
        auto j = lireLigne(lignes[i]);
        if (j.is_discarded() || !j.is_object() || !j.contains("ev") || !j["ev"].is_string())
            echec("ligne de sortie qui n'est pas un événement JSON : " + lignes[i]);
        // Avant pret, seule la note du son refusé peut venir.
        if (i == premiere && j["ev"] == "note") ++premiere;
        else if (i == premiere && j["ev"] != "pret") echec("pret n'ouvre pas la sortie : " + lignes[i]);
        if (j["ev"] == "fin") ++fins;
    }
    if (lignes.back() != "{\"ev\":\"fin\"}") echec("dernière ligne autre que fin : " + lignes.back());
    if (fins != 1) echec("fin écrit " + std::to_string(fins) + " fois");
}

void verifierConservation(const std::string& texteJournal, const Compteurs& avant, const Compteurs& apres) {
    int64_t images = 0, completees = 0, retards = 0, perdues = 0, videes = 0;
    int sorties = 0, finsSortie = 0;
    bool apresFin = false;
    for (const auto& l : decouper(texteJournal)) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded()) echec("ligne de journal illisible : " + l);
        const std::string ev = j.value("ev", "");
        if (ev == "sortie") ++sorties;
        if (ev == "finSortie") {
            ++finsSortie;
            apresFin = true;
        }
        if (ev != "image") continue;
        if (apresFin) echec("image revenue après la fin de la sortie : " + l);
        ++images;
        const std::string r = j.value("resultat", "");
        if (r == "completee") ++completees;
        else if (r == "retard") ++retards;
        else if (r == "perdue") ++perdues;
        else if (r == "videe") ++videes;
        else echec("résultat inconnu dans le journal : " + l);
    }
    auto egal = [](const char* quoi, int64_t attendu, int64_t vu) {
        if (attendu != vu)
            echec(std::string(quoi) + " : journal " + std::to_string(attendu) + ", programme " + std::to_string(vu));
    };
    egal("sorties ouvertes (hors panne sortiePrise)", 1, sorties);
    egal("sorties rendues", 1, finsSortie);
    egal("images acceptées revenues", images, apres.envoyees - avant.envoyees);
    egal("affichees", completees + retards, apres.affichees - avant.affichees);
    egal("enRetard", retards, apres.enRetard - avant.enRetard);
    egal("perdues", perdues, apres.perdues - avant.perdues);
    if (revision >= 3) {
        egal("videes", videes, apres.videes - avant.videes);
    } else if (apres.videes - avant.videes > videes) {
        // Avant la révision 3, l'arrêt laisse à la carte les images remises sans départ ; la
        // sortie coupée au démontage, rappel déjà retiré, les rend vidées sans que le programme
        // les compte. Il ne peut en compter plus que le journal.
        egal("videes (au plus)", videes, apres.videes - avant.videes);
    }
    std::lock_guard<std::mutex> garde(E.verrou);
    egal("images encore en vol", 0, E.enVol);
    egal("images libres laissées dans la file", 0, static_cast<int64_t>(E.libres.size()));
    egal("enveloppes laissées dans origines", 0, static_cast<int64_t>(E.origines.size()));
    ++lecturesVerifiees;
    imagesComptees += images;
}

// Combien de VIDE et de FIXE le flux contient, lu message par message comme le programme le lit.
int arretsDuFlux(const uint8_t* flux, size_t taille) {
    int arrets = 0;
    for (size_t i = 0; i + 16 <= taille;) {
        const uint32_t charge = uint32_t(flux[i + 4]) | (uint32_t(flux[i + 5]) << 8) | (uint32_t(flux[i + 6]) << 16) |
                                (uint32_t(flux[i + 7]) << 24);
        if (std::memcmp(flux + i, "FIN ", 4) == 0) break;
        if (std::memcmp(flux + i, "VIDE", 4) == 0 || std::memcmp(flux + i, "FIXE", 4) == 0) ++arrets;
        i += 16 + static_cast<size_t>(charge);
    }
    return arrets;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);  // comme le fait main : un tuyau fermé fait échouer l'écriture
    ecrireInstallation();
    sortieCapturee = memfd_create("vormel-sortie", 0);
    if (sortieCapturee < 0) echec("memfd_create");
    std::fflush(stdout);
    if (dup2(sortieCapturee, STDOUT_FILENO) < 0) echec("dup2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* donnees, size_t taille) {
    if (taille == 0) return 0;
    // Avant la révision 3, chaque VIDE ou FIXE après des images remises sans départ attend ses
    // 2 s : au-delà de huit, une entrée approcherait la limite de temps de la recherche sans rien
    // essayer de plus. Elle est laissée de côté.
    if (revision < 3 && arretsDuFlux(donnees + 1, taille - 1) > 8) return 0;
    static const uint32_t pixels[] = {0x76323130 /* v210 */, 0x32767579 /* 2vuy */, 0x5231324C /* R12L */,
                                      0x76323130};
    static const int voies[] = {0, 2, 8, 16};
    const uint8_t reglage = donnees[0];
    const uint32_t pixel = pixels[reglage & 3];
    const int nbVoies = voies[(reglage >> 2) & 3];
    const bool tcp = (reglage >> 4) & 1;
    const int avance = 2 + ((reglage >> 5) & 3);

    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) echec("sortie capturée");
    std::error_code absent;  // avant la première lecture, la carte n'a pas encore créé son journal
    const auto tailleJournal = std::filesystem::file_size(journal, absent);
    const off_t debutJournal = absent ? 0 : static_cast<off_t>(tailleJournal);

    int tuyau[2];
    if (pipe2(tuyau, O_CLOEXEC) != 0) echec("pipe");
    std::thread ecrivain(ecrireFlux, tuyau[1], donnees + 1, taille - 1);
    const Compteurs avant = lireCompteurs();
    const int statut = joueDepuis(tuyau[0], 0, 0x6D696E69 /* mini */, pixel, nbVoies, avance, tcp);
    close(tuyau[0]);  // un écrivain encore bloqué reçoit EPIPE
    ecrivain.join();
    const Compteurs apres = lireCompteurs();
    std::fflush(stdout);

    if (statut != 0) echec("statut " + std::to_string(statut) + " après pret");
    verifierSortie(lireDepuis(STDOUT_FILENO, 0));
    const int fdJournal = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdJournal < 0) echec("journal absent");
    const std::string texteJournal = lireDepuis(fdJournal, debutJournal);
    close(fdJournal);
    verifierConservation(texteJournal, avant, apres);
    return 0;
}
