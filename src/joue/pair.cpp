#include "joue/pair.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/time.h>
#endif
#ifdef __APPLE__
#include <sys/sysctl.h>
#include <vector>
#endif

namespace {

#ifdef __linux__
// Un refus du système qui passera : ni le moyen ni la connexion n'y sont pour rien.
bool estPassager(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; }

Proprietaire passagere(const char* moyen, int e) {
    Proprietaire r;
    r.moyen = moyen;
    r.issue = Proprietaire::passager;
    r.raison = e == EMFILE || e == ENFILE ? "trop de descripteurs ouverts" : "mémoire insuffisante";
    return r;
}

// Ce que reserverVerification a ouvert pour tout le processus : -1 pour ce qui n'existe pas
// ici (ou pas encore réservé). Le verrou garde ces valeurs et fait passer les questions qui
// s'en servent une à une (la prise netlink porte une question à la fois).
struct Reserve {
    std::mutex verrou;
    bool faite = false;
    int diag = -1;
    int tables[2] = {-1, -1};  // /proc/net/tcp, /proc/net/tcp6
    uint32_t sequence = 0;
};
Reserve& reserve() {
    static Reserve* r = new Reserve;  // jamais détruite : ses descripteurs vivent avec le processus
    return *r;
}

const char* const cheminsTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};

// La prise netlink de diagnostic, bornée à une seconde par réponse ; -1 avec errno sinon.
int ouvrirDiag() {
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return -1;
    // Le noyau répond aussitôt ; la borne ne sert que si quelque chose l'en empêche.
    const timeval uneSeconde{1, 0};
    (void) ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &uneSeconde, sizeof uneSeconde);
    return s;
}

Proprietaire lireReponseDiag(const unsigned char* reponse, size_t recus, uint32_t numero, Extremite locale,
                             Extremite distante, bool* autre);

// Ce que le noyau dit d'une prise qui n'est pas une prise entière : une demande de connexion
// pas encore acceptée (états 3 et 12, dite au propriétaire de l'écoute), ou le reste d'une
// connexion fermée, que les deux tables marquent de la minuterie 3 (TIME_WAIT, même quand
// elles affichent l'état FIN_WAIT2 d'où il vient) et disent à l'uid 0. Aucune des deux ne dit
// qui tenait la prise.
bool priseEntiere(unsigned etat, unsigned minuterie) { return minuterie != 3 && etat != 3 && etat != 12; }

Proprietaire dePrise(const char* moyen, unsigned etat, unsigned minuterie, uid_t uid) {
    Proprietaire r;
    r.moyen = moyen;
    r.issue = priseEntiere(etat, minuterie) ? Proprietaire::trouve : Proprietaire::introuvable;
    if (r.issue == Proprietaire::trouve) r.uid = uid;
    return r;
}

// Les tables en texte écrivent chaque mot de 32 bits d'une adresse comme l'entier qu'il est
// en mémoire, en hexadécimal.
std::string mot(uint32_t valeur) {
    char t[9];
    std::snprintf(t, sizeof t, "%08X", valeur);
    return t;
}

std::string adresseDeTable(uint32_t adresse, bool v6) {
    if (!v6) return mot(adresse);
    const unsigned char marque[4] = {0, 0, 0xff, 0xff};  // ::ffff:a.b.c.d
    uint32_t m = 0;
    std::memcpy(&m, marque, sizeof m);
    return mot(0) + mot(0) + mot(m) + mot(adresse);
}

// Le texte entier d'une table du noyau, relu depuis le début (le noyau le refait à chaque
// lecture à la position 0) ; false avec errno.
bool lireTable(int fd, std::string* contenu) {
    contenu->clear();
    char morceau[16384];
    for (off_t pos = 0;;) {
        const ssize_t n = ::pread(fd, morceau, sizeof morceau, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        contenu->append(morceau, static_cast<size_t>(n));
        pos += n;
    }
}
#endif

#ifdef __APPLE__
// Jamais compilé ni essayé sur macOS. La disposition des enregistrements que rend le sysctl
// net.inet.tcp.pcblist_n, recopiée de celle du noyau (xinpgen, xgen_n, xinpcb_n, xsocket_n) :
// une tête, puis pour chaque connexion une suite d'enregistrements (pcb, prise, tampons,
// statistiques, tcpcb), chacun commençant par sa longueur et sa sorte, chacun aligné sur 8
// octets ; une tête de même forme ferme la liste.
struct TeteListe {
    uint32_t longueur;
    uint32_t nombre;
    uint64_t generation;
    uint64_t generationPrises;
};
struct TeteEnregistrement {
    uint32_t longueur;
    uint32_t sorte;
};
constexpr uint32_t sortePrise = 0x001, sortePcb = 0x010;
struct Adresse4Dans6 {
    uint32_t bourrage[3];
    uint32_t adresse4;
};
union AdressePcb {
    Adresse4Dans6 v4;
    uint32_t v6[4];
};
struct EnregistrementPcb {
    uint32_t longueur, sorte;
    uint64_t pcb;
    uint16_t portDistant, portLocal;
    uint64_t pcbProtocole;
    uint64_t generation;
    int32_t drapeaux;
    uint32_t flux;
    uint8_t versions, ttl, protocole;
    AdressePcb distante, locale;
};
struct EnregistrementPrise {
    uint32_t longueur, sorte;
    uint64_t prise;
    int16_t type;
    uint32_t options;
    int16_t attente, etat;
    uint64_t pcb;
    int32_t protocole, famille;
    int16_t file, fileIncomplete, fileMax, delai;
    uint16_t erreur;
    int32_t groupe;
    uint32_t horsBande;
    uint32_t uid;
};

Proprietaire parListeMac(Extremite locale, Extremite distante) {
    Proprietaire r;
    r.moyen = "pcblist";
    std::vector<unsigned char> liste;
    size_t taille = 0;
    // La liste peut grandir entre les deux appels : une marge, et un nouvel essai si elle ne suffit pas.
    for (int essai = 0; essai < 3; ++essai) {
        if (::sysctlbyname("net.inet.tcp.pcblist_n", nullptr, &taille, nullptr, 0) != 0 || taille == 0) return r;
        taille += taille / 4 + 4096;
        liste.resize(taille);
        if (::sysctlbyname("net.inet.tcp.pcblist_n", liste.data(), &taille, nullptr, 0) == 0) break;
        if (errno != ENOMEM || essai == 2) return r;
    }
    if (taille < sizeof(TeteListe)) return r;
    const auto arrondi = [](size_t n) { return (n + 7) & ~size_t(7); };
    TeteListe tete;
    std::memcpy(&tete, liste.data(), sizeof tete);
    bool pcbVu = false, cherche = false;
    for (size_t pos = arrondi(tete.longueur); pos + sizeof(TeteEnregistrement) <= taille;) {
        TeteEnregistrement e;
        std::memcpy(&e, liste.data() + pos, sizeof e);
        if (e.longueur <= sizeof(TeteListe) || pos + e.longueur > taille) break;  // la tête de fin
        if (e.sorte == sortePcb && e.longueur >= sizeof(EnregistrementPcb)) {
            EnregistrementPcb pcb;
            std::memcpy(&pcb, liste.data() + pos, sizeof pcb);
            pcbVu = true;
            cherche = pcb.portLocal == locale.port && pcb.portDistant == distante.port &&
                      pcb.locale.v4.adresse4 == locale.adresse && pcb.distante.v4.adresse4 == distante.adresse;
        } else if (e.sorte == sortePrise && e.longueur >= sizeof(EnregistrementPrise) && pcbVu && cherche) {
            EnregistrementPrise prise;
            std::memcpy(&prise, liste.data() + pos, sizeof prise);
            r.issue = Proprietaire::trouve;
            r.uid = prise.uid;
            return r;
        }
        pos += arrondi(e.longueur);
    }
    r.issue = Proprietaire::introuvable;
    return r;
}
#endif

}  // namespace

Proprietaire proprietaireParDiag(Extremite locale, Extremite distante) {
    Proprietaire r;
    r.moyen = "diag";
#ifdef __linux__
    Reserve& reservee = reserve();
    std::lock_guard<std::mutex> garde(reservee.verrou);
    // La prise réservée, sinon une prise pour cette seule question.
    const bool propre = reservee.diag < 0;
    const int s = propre ? ouvrirDiag() : reservee.diag;
    if (s < 0) return estPassager(errno) ? passagere("diag", errno) : r;
    const struct Fermeture {
        int s;
        bool propre;
        ~Fermeture() {
            if (propre) ::close(s);
        }
    } fermeture{s, propre};
    // Une réponse en retard d'une question passée (sa borne écoulée) ne doit pas passer
    // pour celle-ci : la file est vidée, et chaque question a son numéro.
    if (!propre) {
        unsigned char reste[8192];
        while (::recv(s, reste, sizeof reste, MSG_DONTWAIT) > 0) {
        }
    }
    const uint32_t numero = ++reservee.sequence;

    // Une question exacte (sans NLM_F_DUMP) : le noyau cherche la connexion par ses quatre
    // valeurs comme pour un paquet reçu, et trouve aussi une prise IPv6 qui tient une
    // connexion IPv4.
    struct {
        nlmsghdr tete;
        inet_diag_req_v2 demande;
    } question{};
    question.tete.nlmsg_len = sizeof question;
    question.tete.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.tete.nlmsg_flags = NLM_F_REQUEST;
    question.tete.nlmsg_seq = numero;
    question.demande.sdiag_family = AF_INET;
    question.demande.sdiag_protocol = IPPROTO_TCP;
    question.demande.idiag_states = ~0u;
    question.demande.id.idiag_sport = locale.port;
    question.demande.id.idiag_dport = distante.port;
    question.demande.id.idiag_src[0] = locale.adresse;
    question.demande.id.idiag_dst[0] = distante.adresse;
    question.demande.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.demande.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl noyau{};
    noyau.nl_family = AF_NETLINK;
    if (::sendto(s, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&noyau), sizeof noyau) !=
        static_cast<ssize_t>(sizeof question))
        return estPassager(errno) ? passagere("diag", errno) : r;
    alignas(nlmsghdr) unsigned char reponse[8192];
    for (;;) {
        ssize_t n;
        do {
            n = ::recv(s, reponse, sizeof reponse, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && estPassager(errno)) return passagere("diag", errno);
        if (n <= 0) return r;
        bool autre = false;
        const Proprietaire lu = lireReponseDiag(reponse, static_cast<size_t>(n), numero, locale, distante, &autre);
        if (!autre) return lu;
    }
#else
    (void) locale;
    (void) distante;
#endif
    return r;
}

#ifdef __linux__
namespace {
// Lit une réponse netlink à la question `numero` ; *autre si elle ne la concerne pas (une
// réponse en retard d'une autre question : il faut lire la suivante).
Proprietaire lireReponseDiag(const unsigned char* reponse, size_t recus, uint32_t numero, Extremite locale,
                             Extremite distante, bool* autre) {
    Proprietaire r;
    r.moyen = "diag";
    *autre = true;
    // Les messages de la réponse, à la suite, chacun aligné sur 4 octets.
    for (size_t pos = 0, longueur = 0; pos + sizeof(nlmsghdr) <= recus; pos += NLMSG_ALIGN(longueur)) {
        const auto* m = reinterpret_cast<const nlmsghdr*>(reponse + pos);
        longueur = m->nlmsg_len;
        if (longueur < sizeof(nlmsghdr) || longueur > recus - pos) break;
        if (m->nlmsg_seq != numero) continue;
        *autre = false;
        if (m->nlmsg_type == NLMSG_ERROR) {
            // ENOENT : pas de telle connexion (ou pas de module de diagnostic TCP, ce que la
            // recherche de notre propre bout départage).
            const auto* e = reinterpret_cast<const nlmsgerr*>(m + 1);
            if (m->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) r.issue = Proprietaire::introuvable;
            return r;
        }
        if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* d = reinterpret_cast<const inet_diag_msg*>(m + 1);
        // Sans connexion de ces quatre valeurs, le noyau peut répondre par la prise qui écoute
        // sur l'extrémité locale, comme il le ferait pour un paquet : ce n'est pas elle.
        if (d->id.idiag_sport != locale.port || d->id.idiag_dport != distante.port) {
            r.issue = Proprietaire::introuvable;
            return r;
        }
        return dePrise("diag", d->idiag_state, d->idiag_timer, d->idiag_uid);
    }
    return r;
}
}  // namespace
#endif

Proprietaire chercherDansTable(std::string_view table, bool v6, Extremite locale, Extremite distante) {
    Proprietaire r;
    r.moyen = "table";
    r.issue = Proprietaire::introuvable;
#ifdef __linux__
    const std::string ici = adresseDeTable(locale.adresse, v6), la = adresseDeTable(distante.adresse, v6);
    const unsigned portIci = ntohs(locale.port), portLa = ntohs(distante.port);
    std::string ligne;
    for (size_t debut = 0; debut < table.size();) {
        size_t fin = table.find('\n', debut);
        if (fin == std::string_view::npos) fin = table.size();
        ligne.assign(table.substr(debut, fin - debut));
        debut = fin + 1;
        // «  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid … »
        char adresseIci[33], adresseLa[33];
        unsigned p1 = 0, p2 = 0, etat = 0, minuterie = 0, uid = 0;
        if (std::sscanf(ligne.c_str(), " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*x:%*x %x:%*x %*x %u", adresseIci, &p1,
                        adresseLa, &p2, &etat, &minuterie, &uid) != 7)
            continue;  // la ligne de titres, ou une ligne d'une autre forme
        if (p1 != portIci || p2 != portLa || ::strcasecmp(adresseIci, ici.c_str()) != 0 ||
            ::strcasecmp(adresseLa, la.c_str()) != 0)
            continue;
        return dePrise("table", etat, minuterie, static_cast<uid_t>(uid));
    }
#else
    (void) table;
    (void) v6;
    (void) locale;
    (void) distante;
#endif
    return r;
}

Proprietaire proprietaireParTable(Extremite locale, Extremite distante) {
    Proprietaire r;
    r.moyen = "table";
#ifdef __linux__
    Reserve& reservee = reserve();
    std::lock_guard<std::mutex> garde(reservee.verrou);
    bool lue = false;
    int refus = 0;  // un refus passager d'une des tables
    try {
        std::string contenu;
        for (const bool v6 : {false, true}) {
            const int tenu = reservee.tables[v6];
            const int fd = tenu >= 0 ? tenu : ::open(cheminsTables[v6], O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (estPassager(errno)) refus = errno;
                continue;
            }
            const bool ok = lireTable(fd, &contenu);
            const int e = errno;
            if (tenu < 0) ::close(fd);
            if (!ok) {
                if (estPassager(e)) refus = e;
                continue;
            }
            lue = true;
            r = chercherDansTable(contenu, v6, locale, distante);
            if (r.issue == Proprietaire::trouve) return r;
        }
    } catch (const std::bad_alloc&) {
        refus = ENOMEM;
    }
    // Une table illisible pour l'instant peut tenir la connexion : rien n'est sûr.
    if (refus) return passagere("table", refus);
    if (!lue) r.issue = Proprietaire::impossible;
#else
    (void) locale;
    (void) distante;
#endif
    return r;
}

bool reserverVerification() {
#ifdef __linux__
    Reserve& r = reserve();
    std::lock_guard<std::mutex> garde(r.verrou);
    if (r.faite) return true;
    // Tout ou rien : une réserve en partie ouverte est rendue, la suivante repart de zéro.
    int diag = ouvrirDiag();
    int e = diag < 0 ? errno : 0;
    int tables[2] = {-1, -1};
    for (int i = 0; i < 2 && !estPassager(e); ++i) {
        tables[i] = ::open(cheminsTables[i], O_RDONLY | O_CLOEXEC);
        if (tables[i] < 0) e = errno;
    }
    if (estPassager(e)) {
        for (int fd : {diag, tables[0], tables[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    r.diag = diag;
    r.tables[0] = tables[0];
    r.tables[1] = tables[1];
    r.faite = true;
#endif
    return true;
}

Proprietaire proprietairePair(int prise) {
    sockaddr_in ici{}, la{};
    socklen_t longueurIci = sizeof ici, longueurLa = sizeof la;
    if (::getsockname(prise, reinterpret_cast<sockaddr*>(&ici), &longueurIci) != 0 ||
        ::getpeername(prise, reinterpret_cast<sockaddr*>(&la), &longueurLa) != 0 || ici.sin_family != AF_INET ||
        la.sin_family != AF_INET)
        return Proprietaire{};
    const Extremite locale{ici.sin_addr.s_addr, ici.sin_port}, distante{la.sin_addr.s_addr, la.sin_port};
    using Moyen = Proprietaire (*)(Extremite, Extremite);
#if defined(__APPLE__)
    const Moyen moyens[] = {parListeMac};
#else
    const Moyen moyens[] = {proprietaireParDiag, proprietaireParTable};
#endif
    Proprietaire issue;
    for (const Moyen moyen : moyens) {
        const Proprietaire nous = moyen(locale, distante);
        if (nous.issue == Proprietaire::passager) issue = nous;
        if (nous.issue != Proprietaire::trouve || nous.uid != ::geteuid()) continue;
        return moyen(distante, locale);
    }
    return issue;
}
