/*
 * Drives the program's TCP input from a test and checks what the virtual card put on air. Client
 * is a plain loopback connection, and emballerR12L, image16 and crcHex produce images and the
 * bytes or checksums expected for them. LectureTcp writes an installation, starts the program on
 * it and waits for its "pret" event, whose fields give the sizes and durations used later. images
 * then pairs the card's journal with the recorded bytes, and verifierImages compares the result
 * with the expected images by number.
 */
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>

namespace soutien {

Client::Client(int port) {
    prise_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (prise_ < 0) return;
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(static_cast<uint16_t>(port));
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection leaves prise_ at -1, which connecte reports; nothing is thrown.
    if (::connect(prise_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) fermer();
}

Client::~Client() { fermer(); }

bool Client::envoyer(const std::string& octets) {
    size_t fait = 0;
    while (prise_ >= 0 && fait < octets.size()) {
        // MSG_NOSIGNAL turns a connection cut by the other side into an error return where SIGPIPE
        // would end the test. send may take only part of the data, hence the loop.
        ssize_t n = ::send(prise_, octets.data() + fait, octets.size() - fait, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        fait += static_cast<size_t>(n);
    }
    return prise_ >= 0;
}

void Client::fermer() {
    if (prise_ >= 0) ::close(prise_);
    prise_ = -1;
}

bool Client::attendreFermeture(std::chrono::milliseconds delai) {
    const auto limite = std::chrono::steady_clock::now() + delai;
    char tampon[256];
    while (prise_ >= 0) {
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        if (reste.count() <= 0) return false;
        pollfd attente{prise_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the time left is worked out
        // afresh, so the total wait stays bounded by delai.
        if (::poll(&attente, 1, static_cast<int>(reste.count())) <= 0) continue;
        ssize_t n = ::recv(prise_, tampon, sizeof tampon, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) return true;  // le programme n'écrit jamais : rien d'autre ne peut arriver
    }
    return false;
}

// entree must hold 6 × largeur × hauteur bytes, two per component with the low byte first, because
// the reading pointer is not checked against its end.
std::string emballerR12L(const std::string& entree, int64_t largeur, int64_t hauteur) {
    // Un écrivain de flux de bits : chaque valeur de 12 bits entre au-dessus des bits en
    // attente, les octets complets sortent par le bas ; le reste de la rangée (un demi-octet
    // quand la largeur est impaire) sort tronqué à la longueur de la rangée.
    const int64_t rangee = largeur * 36 / 8;
    std::string sortie;
    sortie.reserve(static_cast<size_t>(rangee * hauteur));
    const auto* c = reinterpret_cast<const unsigned char*>(entree.data());
    for (int64_t r = 0; r < hauteur; ++r) {
        // The accumulator starts empty on each row, so no bits carry over from one row to the
        // next.
        uint64_t attente = 0;
        int bits = 0;
        int64_t ecrits = 0;
        for (int64_t k = 0; k < 3 * largeur; ++k, c += 2) {
            // Samples 0x1234 and 0xABCD keep 0x123 and 0xABC. The first sends out 23 and leaves 1
            // waiting; the second goes in above it, making 0xABC1, and sends out C1 then AB.
            attente |= uint64_t((unsigned(c[0]) | unsigned(c[1]) << 8) >> 4) << bits;
            for (bits += 12; bits >= 8; bits -= 8, attente >>= 8, ++ecrits) sortie.push_back(static_cast<char>(attente & 0xFF));
        }
        if (bits > 0 && ecrits < rangee) sortie.push_back(static_cast<char>(attente & 0xFF)), ++ecrits;
        sortie.resize(static_cast<size_t>((r + 1) * rangee));
    }
    return sortie;
}

std::string image16(int64_t largeur, int64_t hauteur, unsigned graine) {
    std::mt19937 g(graine);
    std::string s(static_cast<size_t>(6 * largeur * hauteur), '\0');
    // The generator's sequence is fixed by the standard, so a given seed and size always give the
    // same image, and a test can rebuild it to compare. A 64 × 4 image takes 1536 bytes.
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

std::string crcHex(const std::string& octets) {
    const auto v = static_cast<uint32_t>(::crc32_z(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(octets.data()), octets.size()));
    char t[9];
    // Padded to eight digits because verifierImages compares this text directly with the journal's
    // checksum; the ninth character holds the terminator.
    std::snprintf(t, sizeof t, "%08x", v);
    return t;
}

nlohmann::json mode(const std::string& id, int64_t largeur, int64_t hauteur, int64_t duree, int64_t echelle) {
    return {{"id", id},         {"nom", id},          {"largeur", largeur}, {"hauteur", hauteur},
            {"duree", duree},   {"echelle", echelle}, {"champs", "prog"},   {"pixels", {"v210", "2vuy", "R12L"}}};
}

// Members are destroyed in reverse order of declaration: the program is stopped first, and the
// folder that receives the recording goes last.
LectureTcp::LectureTcp(const Options& options) {
    nlohmann::json racine{{"empreintes", true}, {"enregistrement", fichiers_.chemin("antenne.raw").string()}};
    nlohmann::json carte = options.carte;
    // A caller that supplies its own modes replaces the whole list, so it must include the one
    // named in options.mode.
    if (!carte.contains("modes")) {
        carte["modes"] = modesRapides();
        carte["modes"].push_back(mode("tcp ", 64, 4));
    }
    installation_ = std::make_unique<Installation>(carte, racine);
    std::vector<std::string> arguments{"joue",      "--mode",     options.mode, "--pixel", options.pixel,
                                       "--voies",   "0",          "--avance",   std::to_string(options.avance)};
    if (!options.entree.empty()) arguments.insert(arguments.end(), {"--entree", options.entree});
    else if (options.tcp) arguments.insert(arguments.end(), {"--entree", "tcp"});
    programme_ = std::make_unique<Processus>(arguments, installation_->environnement());
    // If the event does not come, pret_ stays null. Check pretLu before using port, octets or
    // duree, since reading a field from a null JSON value throws.
    if (auto p = programme_->attendre("pret")) pret_ = *p;
}

bool LectureTcp::envoyer(const char etiquette[5], int64_t valeur, const std::string& charge) {
    // Goes through the program's standard input, not through a TCP connection.
    return programme_->ecrire(message(etiquette, valeur, charge));
}

std::vector<LectureTcp::Montree> LectureTcp::images() const {
    std::vector<Montree> r;
    // The recording is read before the journal, so with a card still running the journal may list
    // images whose bytes are not in this copy; their octets stay empty.
    const std::string antenne = [&] {
        const auto chemin = fichiers_.chemin("antenne.raw");
        return std::filesystem::exists(chemin) ? lireFichier(chemin) : std::string();
    }();
    size_t lus = 0;
    // The recording has no separators, so position alone ties bytes to images: with 100 bytes per
    // image, the third one aired starts at 200. lus advances even when the bytes are not there,
    // which keeps later images aligned.
    auto suivants = [&](const nlohmann::json& j) {
        Montree m;
        m.crc = j.value("crc", "");
        if (lus + octets() <= antenne.size()) m.octets = antenne.substr(lus, octets());
        lus += octets();
        return m;
    };
    for (auto& j : installation_->journal()) {
        const std::string ev = j.value("ev", "");
        if (ev == "fixe") {
            Montree m = suivants(j);
            m.numero = -1;
            m.resultat = "fixe";
            r.push_back(m);
        } else if (ev == "image" && j.value("resultat", "") != "videe") {
            Montree m;
            // An image that never aired has no bytes in the recording, so it must not move the
            // position.
            if (!j["antenne"].is_null()) m = suivants(j);
            // Start time divided by image duration: 300 with a duration of 100 is image 3.
            m.numero = j["temps"].get<int64_t>() / duree();
            m.resultat = j.value("resultat", "");
            r.push_back(m);
        }
    }
    return r;
}

bool LectureTcp::attendreImages(size_t n, std::chrono::milliseconds delai) const {
    const auto limite = std::chrono::steady_clock::now() + delai;
    for (;;) {
        size_t revenues = 0;  // le journal seul : l'enregistrement peut peser des centaines de Mo
        for (auto& j : installation_->journal("image")) revenues += j.value("resultat", "") != "videe";
        if (revenues >= n) return true;
        // Tested after the count, so the journal is read at least once even with a zero delay.
        if (std::chrono::steady_clock::now() > limite) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void verifierImages(const std::vector<LectureTcp::Montree>& images, const std::map<int64_t, std::string>& attendu) {
    std::map<int64_t, int> vus;
    size_t aLAntenne = 0;
    for (auto& m : images) {
        if (m.resultat == "fixe") continue;
        vus[m.numero] += 1;
        auto a = attendu.find(m.numero);
        // An unexpected number is not compared here; the comparison of counts below reports it.
        if (a == attendu.end() || m.crc.empty()) continue;
        ++aLAntenne;
        EXPECT_EQ(m.crc, crcHex(a->second)) << "image " << m.numero;
        // EXPECT_TRUE keeps GoogleTest from printing both images in full on a mismatch.
        EXPECT_TRUE(m.octets == a->second) << "octets de l'image " << m.numero;
    }
    std::map<int64_t, int> voulus;
    for (auto& [n, o] : attendu) voulus[n] = 1;
    // Comparing counts catches missing, extra and repeated numbers at once: expecting 0 and 1 but
    // getting 0, 1, 1 sets {0:1, 1:2} against {0:1, 1:1}.
    EXPECT_EQ(vus, voulus) << "numéros des images revenues de la carte";
    EXPECT_GT(aLAntenne, 0u) << "aucune image à l'antenne";
}

int LectureTcp::finir(std::chrono::milliseconds delai) {
    // The result is ignored: if the program has already gone, terminer still returns its status.
    programme_->ecrire(message("FIN ", 0));
    programme_->fermerEntree();
    return programme_->terminer(delai);
}

}  // namespace soutien
