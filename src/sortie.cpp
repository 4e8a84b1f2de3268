#include "sortie.hpp"

#include "ecrivain.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

// Écrit tout `octets` sur le descripteur 1. Avant chaque morceau, attend que la sortie puisse
// le prendre (poll, par tranches de 100 ms pour voir un abandon) ; chaque morceau pris est une
// avance du lecteur, que l'écrivain compte pour ceux qui l'attendent : une sortie non bloquante
// n'est jamais perdue sur EAGAIN, et une sortie bloquante ne fige pas le fil au-delà de
// l'abandon, puisqu'un tuyau prêt prend PIPE_BUF octets sans attendre. Une sortie fermée
// (EPIPE, SIGPIPE ignoré) ou en erreur : le reste est perdu sans bruit, personne ne lit plus.
bool ecrireTout(const char* octets, size_t n, Ecrivain<std::string>& ecrivain) {
    while (n > 0) {
        pollfd attente{1, POLLOUT, 0};
        const int pret = ::poll(&attente, 1, 100);
        if (pret < 0 && errno != EINTR) return false;
        if (pret <= 0) {
            if (ecrivain.abandonne()) return false;
            continue;
        }
        if (attente.revents & (POLLERR | POLLNVAL)) return false;
        const size_t morceau = n < PIPE_BUF ? n : PIPE_BUF;
        const ssize_t ecrits = ::write(1, octets, morceau);
        if (ecrits < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        octets += ecrits;
        n -= static_cast<size_t>(ecrits);
        ecrivain.avancer();
    }
    return true;
}

class SortieStandard {
public:
    SortieStandard()
        : ecrivain_(Reglages{}, [this](std::string& ligne) { ecrire(ligne); },
                    [this](const Pertes& p) { signaler(p); }) {}

    // `attendre` : une ligne gardée attend sa place (file pleine) ; sinon elle prend la réserve.
    bool dire(std::string&& ligne, bool attendre) {
        // La sorte se lit au début de la ligne : les lignes de `dire` commencent toutes par "ev".
        Sorte sorte = attendre ? Sorte::attendue : Sorte::gardee;
        if (ligne.compare(0, 12, "{\"ev\":\"etat\"") == 0) sorte = Sorte::jetable;
        else if (ligne.compare(0, 14, "{\"ev\":\"erreur\"") == 0) sorte = Sorte::limitee;
        ligne.push_back('\n');
        return ecrivain_.deposer(std::move(ligne), sorte);
    }
    Ecrivain<std::string>& ecrivain() { return ecrivain_; }

private:
    void ecrire(const std::string& ligne) {
        if (!ferme_ && !ecrireTout(ligne.data(), ligne.size(), ecrivain_)) ferme_ = true;
    }
    void signaler(const Pertes& p) {
        char bilan[160];
        const int n = std::snprintf(bilan, sizeof bilan, "{\"ev\":\"omises\",\"etat\":%llu,\"erreur\":%llu,\"autres\":%llu}\n",
                                    static_cast<unsigned long long>(p.jetables),
                                    static_cast<unsigned long long>(p.limitees),
                                    static_cast<unsigned long long>(p.gardees));
        if (!ferme_ && n > 0 && !ecrireTout(bilan, static_cast<size_t>(n), ecrivain_)) ferme_ = true;
    }

    bool ferme_ = false;  // seul le fil de l'écrivain y touche
    Ecrivain<std::string> ecrivain_;
};

// Faite au premier `dire` et jamais détruite : la fin du processus n'attend pas son fil, qui
// peut être en train d'attendre une sortie que personne ne lit (main borne cette attente par
// attendreSortie, puis sort sans elle).
SortieStandard& sortieStandard() {
    static SortieStandard* s = new SortieStandard;
    return *s;
}

}  // namespace

bool dire(std::string ligne) { return sortieStandard().dire(std::move(ligne), true); }

bool direSansAttendre(std::string ligne) { return sortieStandard().dire(std::move(ligne), false); }

bool dire(const char* ligne) { return dire(std::string(ligne)); }

bool attendreSortie(std::chrono::steady_clock::duration delai) {
    return sortieStandard().ecrivain().attendreAvance(delai);
}

void erreur(std::string_view quoi) { dire("{\"ev\":\"erreur\",\"quoi\":" + json(quoi) + "}"); }

namespace {
// Longueur de la séquence UTF-8 bien formée qui commence à s[i] (octet de tête de 0xC2 à
// 0xF4), ou 0 : séquence tronquée, trop longue, surrogat ou au-delà de U+10FFFF.
size_t sequenceUtf8(std::string_view s, size_t i) {
    auto octet = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char tete = octet(i);
    size_t n = 0;
    unsigned char bas = 0x80, haut = 0xBF;  // bornes du deuxième octet
    if (tete >= 0xC2 && tete <= 0xDF) {
        n = 2;
    } else if (tete >= 0xE0 && tete <= 0xEF) {
        n = 3;
        if (tete == 0xE0) bas = 0xA0;
        if (tete == 0xED) haut = 0x9F;
    } else if (tete >= 0xF0 && tete <= 0xF4) {
        n = 4;
        if (tete == 0xF0) bas = 0x90;
        if (tete == 0xF4) haut = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    if (octet(i + 1) < bas || octet(i + 1) > haut) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((octet(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

void echapper(std::string& r, unsigned char o) {
    char echappe[8];
    std::snprintf(echappe, sizeof echappe, "\\u%04x", o);
    r += echappe;
}
}  // namespace

bool utf8Valide(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = sequenceUtf8(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string json(std::string_view s) {
    std::string r;
    r.reserve(s.size() + 2);
    r.push_back('"');
    for (size_t i = 0; i < s.size();) {
        const auto o = static_cast<unsigned char>(s[i]);
        if (o == '"' || o == '\\') {
            r.push_back('\\');
            r.push_back(static_cast<char>(o));
            ++i;
        } else if (o < 0x20) {
            echapper(r, o);
            ++i;
        } else if (o < 0x80) {
            r.push_back(static_cast<char>(o));
            ++i;
        } else if (const size_t n = sequenceUtf8(s, i)) {
            r.append(s.data() + i, n);  // UTF-8 bien formé : tel quel
            i += n;
        } else {
            // Un octet qui ne fait pas partie d'un caractère UTF-8 (une étiquette de flux ou un
            // argument quelconque) rendrait la ligne illisible pour le parent : on l'écrit par
            // sa valeur, comme les octets de contrôle.
            echapper(r, o);
            ++i;
        }
    }
    r.push_back('"');
    return r;
}

namespace {
// Retire une séquence UTF-8 inachevée en fin de texte (coupure au milieu d'un caractère).
void couperAuCaractere(std::string& s) {
    size_t n = s.size();
    size_t i = n;
    size_t suite = 0;
    while (i > 0 && suite < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++suite;
    }
    if (i == 0) return;
    unsigned char tete = static_cast<unsigned char>(s[i - 1]);
    size_t attendu = (tete & 0xE0) == 0xC0 ? 1 : (tete & 0xF0) == 0xE0 ? 2 : (tete & 0xF8) == 0xF0 ? 3 : 0;
    if (tete >= 0xC0 && suite < attendu) s.resize(i - 1);
}
}  // namespace

std::string texte(ChainePilote chaine) {
    if (!chaine) return {};
    char tampon[512];
    std::memset(tampon, 0, sizeof tampon);
    const bool reussi = prendreChaine(chaine, tampon, sizeof tampon);
    tampon[sizeof tampon - 1] = 0;
    std::string r(tampon);
    // Une conversion ratée (texte trop long) peut laisser un début de texte coupé en plein
    // caractère : on ne garde que des caractères entiers.
    if (!reussi) couperAuCaractere(r);
    return r;
}

std::string quatre(uint32_t code) {
    std::string r;
    for (int decalage = 24; decalage >= 0; decalage -= 8) {
        char c = static_cast<char>((code >> decalage) & 0xFF);
        if (c == 0) break;
        r.push_back(c);
    }
    return r;
}

uint32_t versQuatre(const char* s) {
    if (!s || std::strlen(s) != 4) return 0;
    const auto* o = reinterpret_cast<const unsigned char*>(s);
    return (uint32_t(o[0]) << 24) | (uint32_t(o[1]) << 16) | (uint32_t(o[2]) << 8) | uint32_t(o[3]);
}

std::string formater(size_t taille, const char* format, ...) {
    std::vector<char> tampon(taille);
    va_list args;
    va_start(args, format);
    va_list copie;
    va_copy(copie, args);
    int n = std::vsnprintf(tampon.data(), taille, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copie);
        return {};
    }
    if (static_cast<size_t>(n) < taille) {
        va_end(copie);
        return std::string(tampon.data(), static_cast<size_t>(n));
    }
    std::string entier(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(entier.data(), entier.size(), format, copie);
    va_end(copie);
    entier.resize(static_cast<size_t>(n));
    return entier;
}
