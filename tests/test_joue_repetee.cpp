// `joueDepuis` appelé plusieurs fois dans un même processus (comme le fait la cible de
// fuzzing) : chaque lecture rend E vide de toute image, et seule la description de couleur
// passe d'une lecture à la suivante.
#include "joue/couleur.hpp"
#include "joue/etat.hpp"
#include "joue/joue.hpp"
#include "sortie.hpp"

#include "soutien/joue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace soutien;
using nlohmann::json;

// La lecture de ces essais : la carte virtuelle en mode « rapi », v210, sans son.
DemandeJoue demande(int avance) {
    DemandeJoue d;
    d.mode = versQuatre("rapi");
    d.pixel = versQuatre("v210");
    d.voies = 0;
    d.avance = avance;
    return d;
}

// Lance une lecture dans ce processus sur ce flux ; rend sa sortie et son statut.
std::pair<int, std::string> lecture(const std::string& flux, int avance) {
    int t[2];
    EXPECT_EQ(pipe(t), 0);
    EXPECT_EQ(write(t[1], flux.data(), flux.size()), static_cast<ssize_t>(flux.size()));  // tient dans le tuyau
    close(t[1]);
    testing::internal::CaptureStdout();
    const int statut = joueDepuis(t[0], demande(avance));
    const std::string sortie = testing::internal::GetCapturedStdout();
    close(t[0]);
    return {statut, sortie};
}

void attendreEVide() {
    std::lock_guard<std::mutex> garde(E.verrou);
    EXPECT_TRUE(E.libres.empty());
    EXPECT_TRUE(E.origines.empty());
    EXPECT_EQ(E.enVol, 0);
    EXPECT_FALSE(E.lectureLancee.load());
}

TEST(JoueRepetee, RienNeResteDUneLectureALAutre) {
    Installation inst;
    // La carte virtuelle lit son installation une fois, au premier appel du pilote.
    ASSERT_EQ(setenv("VORMEL_CARTES", inst.environnement().at("VORMEL_CARTES").c_str(), 1), 0);

    std::string coul;
    for (uint32_t v : {2020u, 2u, 0u, 0u})
        for (int i = 0; i < 4; ++i) coul.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    coul += std::string(96, '\0');

    std::string premier = message("PART", 0);
    for (int n = 0; n < 6; ++n) premier += message("IMG ", n, imageUnie(1024, 1));
    premier += message("COUL", 0, coul);  // puis la fin de l'entrée, images encore en vol
    const auto [s1, sortie1] = lecture(premier, 2);
    EXPECT_EQ(s1, 0);
    EXPECT_NE(sortie1.find("{\"ev\":\"couleur\",\"espace\":2020"), std::string::npos) << sortie1;
    EXPECT_EQ(noms(sansEtat(evenementsDe(sortie1))).back(), "fin");
    attendreEVide();
    const int64_t envoyees = E.envoyees.load();
    EXPECT_EQ(envoyees, 6);

    // La seconde lecture : une autre avance, donc une autre réserve ; l'image fixe porte la
    // couleur laissée par la première.
    const auto [s2, sortie2] = lecture(message("FIXE", 0, imageUnie(1024, 2)) + message("PART", 0) +
                                           message("IMG ", 0, imageUnie(1024, 3)) + message("FIN ", 0),
                                       5);
    EXPECT_EQ(s2, 0);
    EXPECT_EQ(noms(sansEtat(evenementsDe(sortie2))), (std::vector<std::string>{"pret", "fixe", "fin"})) << sortie2;
    EXPECT_EQ(evenementsDe(sortie2)[0]["avance"], 5);
    attendreEVide();
    EXPECT_EQ(E.envoyees.load(), envoyees + 1) << "les compteurs s'accumulent";
    const auto fixe = inst.journal("fixe");
    ASSERT_EQ(fixe.size(), 1u);
    ASSERT_TRUE(fixe[0]["meta"].is_object());
    EXPECT_EQ(fixe[0]["meta"]["espace"], "2020");
    EXPECT_EQ(inst.journal("sortie").size(), 2u);
    EXPECT_EQ(inst.journal("finSortie").size(), 2u);
    std::lock_guard<std::mutex> garde(couleurVerrou);
    couleurCourante = Couleur{};
}

// Un signal qui interrompt une lecture de l'entrée (gestionnaire sans reprise automatique) :
// la lecture reprend, ce n'est pas la fin de l'entrée.
TEST(JoueRepetee, UnSignalNInterromptPasLaLecture) {
    Installation inst;
    ASSERT_EQ(setenv("VORMEL_CARTES", inst.environnement().at("VORMEL_CARTES").c_str(), 1), 0);
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = 0;  // pas de SA_RESTART : read rend EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    int t[2];
    ASSERT_EQ(pipe(t), 0);
    std::string sortie;
    int statut = -1;
    std::atomic<bool> fini{false};
    std::thread lecteur([&] {
        testing::internal::CaptureStdout();
        statut = joueDepuis(t[0], demande(4));
        sortie = testing::internal::GetCapturedStdout();
        fini = true;
    });
    const std::string image = message("FIXE", 0, imageUnie(1024, 2));
    // Une moitié de message, des signaux pendant que la boucle attend le reste, puis la suite.
    ASSERT_EQ(write(t[1], image.data(), 600), 600);
    for (int i = 0; i < 20 && !fini; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(lecteur.native_handle(), SIGUSR1);
    }
    const std::string reste = image.substr(600) + message("VIDE", 0) + message("FIN ", 0);
    ASSERT_EQ(write(t[1], reste.data(), reste.size()), static_cast<ssize_t>(reste.size()));
    close(t[1]);
    lecteur.join();
    close(t[0]);
    EXPECT_EQ(statut, 0);
    EXPECT_EQ(noms(sansEtat(evenementsDe(sortie))), (std::vector<std::string>{"pret", "fixe", "vide", "fin"})) << sortie;
    signal(SIGUSR1, SIG_DFL);
}

}  // namespace
