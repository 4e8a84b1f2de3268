// Le propriétaire du pair d'une connexion TCP locale, par chaque moyen du noyau : nos propres
// connexions de boucle sont à nous, celles d'un autre uid (enfant passé sous cet uid, en root
// seulement) à lui, y compris par une prise IPv6 ; une connexion dont l'autre bout est déjà
// fermé n'est jamais dite à root ; et la lecture de la table en texte, sur des lignes faites main.
#include "joue/pair.hpp"
#include "soutien/etranger.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Moyen {
    const char* nom;
    Proprietaire (*chercher)(Extremite, Extremite);
};
const Moyen moyens[] = {{"diag", proprietaireParDiag}, {"table", proprietaireParTable}};

// Une prise d'écoute de boucle, comme celle du programme.
class Ecoute {
public:
    Ecoute() {
        prise_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(prise_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(prise_, 16) != 0 ||
            getsockname(prise_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Ecoute() { close(prise_); }
    int port() const { return port_; }
    // La prochaine connexion acceptée, -1 passé 10 s.
    int accepter() {
        pollfd attente{prise_, POLLIN, 0};
        if (poll(&attente, 1, 10000) <= 0) return -1;
        return accept(prise_, nullptr, nullptr);
    }

private:
    int prise_ = -1;
    int port_ = 0;
};

int connecter(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Les deux extrémités d'une connexion acceptée : (ici, là).
std::pair<Extremite, Extremite> extremites(int prise) {
    sockaddr_in ici{}, la{};
    socklen_t l1 = sizeof ici, l2 = sizeof la;
    getsockname(prise, reinterpret_cast<sockaddr*>(&ici), &l1);
    getpeername(prise, reinterpret_cast<sockaddr*>(&la), &l2);
    return {{ici.sin_addr.s_addr, ici.sin_port}, {la.sin_addr.s_addr, la.sin_port}};
}

TEST(ProprietairePair, UneConnexionDeBoucleEstANousParChaqueMoyen) {
    Ecoute ecoute;
    ASSERT_GT(ecoute.port(), 0);
    const int client = connecter(ecoute.port());
    ASSERT_GE(client, 0);
    const int prise = ecoute.accepter();
    ASSERT_GE(prise, 0);
    const auto [ici, la] = extremites(prise);
    for (const Moyen& m : moyens) {
        SCOPED_TRACE(m.nom);
        for (const auto& [locale, distante] : {std::pair{ici, la}, std::pair{la, ici}}) {
            const Proprietaire p = m.chercher(locale, distante);
            EXPECT_EQ(p.issue, Proprietaire::trouve);
            EXPECT_EQ(p.uid, geteuid());
            EXPECT_STREQ(p.moyen, m.nom);
        }
        // Une connexion qui n'existe pas : introuvable, pas impossible (le moyen marche).
        EXPECT_EQ(m.chercher(ici, Extremite{la.adresse, static_cast<uint16_t>(la.port ^ 0x0100)}).issue,
                  Proprietaire::introuvable);
    }
    const Proprietaire p = proprietairePair(prise);
    EXPECT_EQ(p.issue, Proprietaire::trouve);
    EXPECT_EQ(p.uid, geteuid());
    EXPECT_STREQ(p.moyen, "diag");  // le premier moyen, quand il marche
    close(prise);
    close(client);
}

// Plus un descripteur de libre : sans réserve, chaque moyen est « passager » (pas impossible :
// la connexion doit être refusée, non acceptée sans vérification), et le dit ; avec la réserve
// faite avant, la même connexion est vérifiée, à nous.
TEST(ProprietairePair, SansDescripteurPassagerSaufAvecLaReserve) {
    Ecoute ecoute;
    ASSERT_GT(ecoute.port(), 0);
    const int client = connecter(ecoute.port());
    ASSERT_GE(client, 0);
    const int prise = ecoute.accepter();
    ASSERT_GE(prise, 0);
    rlimit avant{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &avant), 0);
    // Le plus petit descripteur libre : une limite à ce nombre refuse tout nouveau descripteur.
    const auto serrer = [&] {
        const int libre = dup(0);
        ASSERT_GE(libre, 0);
        close(libre);
        const rlimit serree{static_cast<rlim_t>(libre), avant.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &serree), 0);
    };
    serrer();
    const Proprietaire sans = proprietairePair(prise);
    const Proprietaire diag = proprietaireParDiag(extremites(prise).first, extremites(prise).second);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &avant), 0);
    EXPECT_EQ(sans.issue, Proprietaire::passager);
    EXPECT_STREQ(sans.raison, "trop de descripteurs ouverts");
    EXPECT_EQ(diag.issue, Proprietaire::passager);

    ASSERT_TRUE(reserverVerification());
    serrer();
    const Proprietaire avec = proprietairePair(prise);
    const Proprietaire table = proprietaireParTable(extremites(prise).first, extremites(prise).second);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &avant), 0);
    EXPECT_EQ(avec.issue, Proprietaire::trouve);
    EXPECT_EQ(avec.uid, geteuid());
    EXPECT_EQ(table.issue, Proprietaire::trouve) << "les tables réservées se relisent depuis le début";
    close(prise);
    close(client);
}

// Un enfant passé sous un uid sans compte se connecte, par une prise IPv4 puis IPv6 (une
// connexion IPv4 tenue par une prise IPv6 n'est que dans /proc/net/tcp6) : chaque moyen dit
// son uid, et notre propre bout reste à nous.
TEST(ProprietairePair, LaConnexionDUnAutreUidEstALui) {
    const auto uid = soutien::Etranger::uidLibre();
    if (!uid) GTEST_SKIP() << "il faut être root pour prendre un autre uid (setuid) : essai sauté";
    Ecoute ecoute;
    ASSERT_GT(ecoute.port(), 0);
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        soutien::Etranger etranger(*uid, {ecoute.port(), 1, {}, v6});
        ASSERT_TRUE(etranger.connecte());
        const int prise = ecoute.accepter();
        ASSERT_GE(prise, 0);
        const auto [ici, la] = extremites(prise);
        for (const Moyen& m : moyens) {
            SCOPED_TRACE(m.nom);
            const Proprietaire lui = m.chercher(la, ici);
            EXPECT_EQ(lui.issue, Proprietaire::trouve);
            EXPECT_EQ(lui.uid, *uid);
            const Proprietaire nous = m.chercher(ici, la);
            EXPECT_EQ(nous.issue, Proprietaire::trouve);
            EXPECT_EQ(nous.uid, geteuid());
        }
        const Proprietaire p = proprietairePair(prise);
        EXPECT_EQ(p.issue, Proprietaire::trouve);
        EXPECT_EQ(p.uid, *uid);
        close(prise);
        EXPECT_EQ(etranger.fermees(10s), 1);
    }
}

// Le pair ferme avant l'examen : sa prise n'est plus qu'un reste (TIME_WAIT) que le noyau dit à
// l'uid 0. Le programme, root ou non, ne doit pas y lire « root » : introuvable.
TEST(ProprietairePair, UnPairDejaFermeEstIntrouvable) {
    Ecoute ecoute;
    ASSERT_GT(ecoute.port(), 0);
    const int client = connecter(ecoute.port());
    ASSERT_GE(client, 0);
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    close(client);
    const int prise = ecoute.accepter();
    ASSERT_GE(prise, 0);
    char octets[2];
    pollfd attente{prise, POLLIN, 0};
    ASSERT_GT(poll(&attente, 1, 10000), 0);
    ASSERT_EQ(recv(prise, octets, sizeof octets, 0), 1);
    ASSERT_EQ(recv(prise, octets, sizeof octets, 0), 0);  // la fin du pair est arrivée
    // Le bout fermé passe en TIME_WAIT dès que notre accusé de sa fin lui parvient : tant qu'il
    // ne l'a pas, c'est encore la prise entière de son propriétaire (nous), et il est trouvé.
    Proprietaire p;
    for (int i = 0; i < 200; ++i) {
        p = proprietairePair(prise);
        if (p.issue != Proprietaire::trouve) break;
        EXPECT_EQ(p.uid, geteuid());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(p.issue, Proprietaire::introuvable);
    const auto [ici, la] = extremites(prise);
    for (const Moyen& m : moyens) EXPECT_EQ(m.chercher(la, ici).issue, Proprietaire::introuvable) << m.nom;
    close(prise);
}

// La table en texte : lignes de /proc/net/tcp et /proc/net/tcp6 écrites à la main pour la
// connexion 127.0.0.1:40000 → 127.0.0.1:5000 (la prise cherchée a l'extrémité locale :40000).
TEST(ProprietairePair, LectureDeLaTableDuNoyau) {
    const Extremite locale{htonl(INADDR_LOOPBACK), htons(40000)}, distante{htonl(INADDR_LOOPBACK), htons(5000)};
    const std::string titres =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string ecoute4 = "   0: 0100007F:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n";
    struct Cas {
        const char* nom;
        bool v6;
        std::string lignes;
        Proprietaire::Issue issue;
        uid_t uid;
    };
    const Cas cas[] = {
        {"entière", false,
         ecoute4 + "   1: 0100007F:9C40 0100007F:1388 01 00000000:00000000 00:00000000 00000000  1001        0 77 1 0 20 4 30 10 -1\n",
         Proprietaire::trouve, 1001},
        {"minuscules", false,
         "   1: 0100007f:9c40 0100007f:1388 01 00000000:00000000 02:000001F4 00000000  1002        0 77 1 0 20 4 30 10 -1\n",
         Proprietaire::trouve, 1002},
        // Le reste d'une connexion fermée : état FIN_WAIT2 affiché, minuterie 3, uid 0.
        {"TIME_WAIT", false,
         "   1: 0100007F:9C40 0100007F:1388 05 00000000:00000000 03:00000BB8 00000000     0        0 0 3 0000000000000000\n",
         Proprietaire::introuvable, 0},
        // Une demande pas encore acceptée, dite au propriétaire de l'écoute.
        {"SYN_RECV", false,
         "   1: 0100007F:9C40 0100007F:1388 03 00000000:00000000 01:00000064 00000000  1003        0 0 1 0000000000000000\n",
         Proprietaire::introuvable, 0},
        {"autres ports", false,
         "   1: 0100007F:1388 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 77 1 0\n"
         "   2: 0100007F:9C41 0100007F:1388 01 00000000:00000000 00:00000000 00000000  1001        0 78 1 0\n",
         Proprietaire::introuvable, 0},
        {"IPv6 ::ffff:127.0.0.1", true,
         "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1388 01 00000000:00000000 00:00000000 00000000  1004        0 79 1 0\n",
         Proprietaire::trouve, 1004},
        {"IPv6 ::1", true,
         "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1388 01 00000000:00000000 00:00000000 00000000  1005        0 80 1 0\n",
         Proprietaire::introuvable, 0},
        {"lignes tronquées", false, "   1: 0100007F:9C40 0100007F:1388 01\n   2: 0100007F:9C40", Proprietaire::introuvable, 0},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        const Proprietaire p = chercherDansTable(titres + c.lignes, c.v6, locale, distante);
        EXPECT_EQ(p.issue, c.issue);
        if (c.issue == Proprietaire::trouve) {
            EXPECT_EQ(p.uid, c.uid);
        }
    }
}

}  // namespace
