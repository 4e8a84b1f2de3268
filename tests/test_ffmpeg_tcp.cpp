// ffmpeg comme vrai client de la porte TCP : il écrit ses images brutes sur la connexion, et
// ce que la carte montre est comparé à la sortie du même ffmpeg écrite dans un fichier (mêmes
// images : la source de test est déterministe) — empaquetée indépendamment pour R12L
// (rgb48le), telle quelle pour 2vuy (uyvy422) et pour v210 (l'encodeur v210 de ffmpeg).
#include "soutien/tcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace soutien;

constexpr const char* ffmpeg = "/usr/bin/ffmpeg";

struct Sortie {
    const char* pixel;                 // format de la carte
    std::vector<std::string> sortie;   // options de sortie de ffmpeg (format de pixel, codeur)
    int64_t largeur = 320, hauteur = 180;
    int images = 10;                   // toutes en file avant le départ (avance), au plus 16
};

std::string nom(const Sortie& c) { return std::string(c.pixel) + "_" + std::to_string(c.largeur) + "x" + std::to_string(c.hauteur); }
void PrintTo(const Sortie& c, std::ostream* os) { *os << nom(c); }

class Ffmpeg : public ::testing::TestWithParam<Sortie> {};

std::vector<std::string> commande(const Sortie& c, const std::string& destination) {
    std::vector<std::string> a{"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                               "testsrc2=size=" + std::to_string(c.largeur) + "x" + std::to_string(c.hauteur) + ":rate=50",
                               "-frames:v", std::to_string(c.images)};
    a.insert(a.end(), c.sortie.begin(), c.sortie.end());
    a.insert(a.end(), {"-f", "rawvideo", "-y", destination});
    return a;
}

TEST_P(Ffmpeg, ImagesALAntenneCommeFfmpegLesDonne) {
    if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "ffmpeg absent";
    const Sortie c = GetParam();
    const int images = c.images;
    LectureTcp::Options options{c.pixel, "ffmp", images};
    options.carte = {{"modes", {mode("ffmp", c.largeur, c.hauteur)}}};
    LectureTcp lecture(options);
    ASSERT_TRUE(lecture.pretLu());

    Dossier dossier;
    const std::string fichier = dossier.chemin("images.raw").string();
    {
        Processus reference(commande(c, fichier), {}, ffmpeg);
        ASSERT_EQ(reference.terminer(), 0) << reference.erreurs();
    }
    const std::string attendu = lireFichier(fichier);
    ASSERT_EQ(attendu.size(), images * lecture.octetsEntree()) << "ffmpeg et le programme ne s'entendent pas sur la taille";

    ASSERT_TRUE(lecture.envoyer("PART", 0));
    {
        Processus envoi(commande(c, "tcp://127.0.0.1:" + std::to_string(lecture.port())), {}, ffmpeg);
        ASSERT_EQ(envoi.terminer(), 0) << envoi.erreurs();
    }
    ASSERT_TRUE(lecture.attendreImages(size_t(images)));
    EXPECT_EQ(lecture.finir(), 0);

    std::map<int64_t, std::string> voulu;
    for (int n = 0; n < images; ++n) {
        std::string image = attendu.substr(n * lecture.octetsEntree(), lecture.octetsEntree());
        voulu[n] = std::string(c.pixel) == "R12L" ? emballerR12L(image, c.largeur, c.hauteur) : image;
    }
    verifierImages(lecture.images(), voulu);
}

INSTANTIATE_TEST_SUITE_P(Clients, Ffmpeg,
                         ::testing::Values(Sortie{"R12L", {"-pix_fmt", "rgb48le"}}, Sortie{"2vuy", {"-pix_fmt", "uyvy422"}},
                                           Sortie{"v210", {"-pix_fmt", "yuv422p10le", "-c:v", "v210"}},
                                           Sortie{"R12L", {"-pix_fmt", "rgb48le"}, 1280, 720, 8}),
                         [](const auto& info) { return nom(info.param); });

}  // namespace
