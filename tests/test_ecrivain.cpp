// L'écrivain (file bornée et fil d'écriture) seul, avec une destination qu'on bloque à volonté :
// ce qu'il garde, ce qu'il jette, quand il dit ses pertes, et comment il finit.
#include "ecrivain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Une destination qui note ce qu'elle reçoit (éléments et bilans, dans l'ordre) et qui reste
// bloquée tant qu'elle est fermée, comme un tuyau que personne ne lit.
struct Destination {
    std::mutex m;
    std::condition_variable cv;
    bool ouverte = true;
    std::vector<std::string> recu;
    std::atomic<int> enAttente{0};

    void ecrire(std::string& e, const Ecrivain<std::string>* ecrivain) {
        std::unique_lock<std::mutex> garde(m);
        ++enAttente;
        while (!(ouverte || (ecrivain && ecrivain->abandonne()))) cv.wait_for(garde, 10ms);
        --enAttente;
        if (ouverte) recu.push_back(e);
    }
    void signaler(const Pertes& p) {
        std::lock_guard<std::mutex> garde(m);
        recu.push_back("pertes " + std::to_string(p.jetables) + " " + std::to_string(p.limitees) + " " +
                       std::to_string(p.gardees));
    }
    void fermer() {
        std::lock_guard<std::mutex> garde(m);
        ouverte = false;
    }
    void ouvrir() {
        {
            std::lock_guard<std::mutex> garde(m);
            ouverte = true;
        }
        cv.notify_all();
    }
    // Attend que le fil de l'écrivain soit bloqué dans une écriture.
    void attendreBloque() {
        for (int i = 0; i < 1000 && enAttente.load() == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(enAttente.load(), 1);
    }
};

struct Banc {
    explicit Banc(Reglages r)
        : ecrivain(r, [this](std::string& e) { d.ecrire(e, &ecrivain); }, [this](const Pertes& p) { d.signaler(p); }) {}
    Destination d;
    Ecrivain<std::string> ecrivain;
};

}  // namespace

// Destination bloquée : les jetables ne prennent que la place hors réserve, les gardées
// passent toujours (au-delà de la capacité), l'ordre est gardé, et le bilan des pertes vient
// juste avant le dernier élément, dès que la destination reprend.
TEST(Ecrivain, GardeToutesLesGardeesJetteLesJetablesEtLeDitAvantLaDerniere) {
    Banc b(Reglages{8, 3, 1000, 0});
    b.d.fermer();
    ASSERT_TRUE(b.ecrivain.deposer("bloquante", Sorte::gardee));
    b.d.attendreBloque();
    std::vector<std::string> attendu{"bloquante"};
    int jetees = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string e = (i % 2 ? "g" : "j") + std::to_string(i);
        const bool accepte = b.ecrivain.deposer(std::string(e), i % 2 ? Sorte::gardee : Sorte::jetable);
        if (accepte) attendu.push_back(e);
        else ++jetees;
        EXPECT_TRUE(accepte || i % 2 == 0) << "gardée jetée : " << e;
    }
    // Capacité 8, réserve 3 : 5 places pour les jetables ; les 20 gardées toutes en file.
    EXPECT_EQ(jetees, 20 - 3);
    EXPECT_EQ(b.ecrivain.pertes().jetables, 17u);
    b.d.ouvrir();
    ASSERT_TRUE(b.ecrivain.attendreVide(std::chrono::steady_clock::now() + 10s));
    attendu.insert(attendu.end() - 1, "pertes 17 0 0");
    EXPECT_EQ(b.d.recu, attendu);
    EXPECT_TRUE(b.ecrivain.pertes().aucune());
}

// Les limitées : hors réserve comme les jetables, puis dans la réserve au débit dit (une
// rafale de `parSeconde`), jetées au-delà ; le plafond borne même les gardées.
TEST(Ecrivain, LimiteesAuDebitDitDansLaReserveGardeesAuPlafond) {
    Banc b(Reglages{10, 6, 16, 3});
    b.d.fermer();
    ASSERT_TRUE(b.ecrivain.deposer("bloquante", Sorte::gardee));
    b.d.attendreBloque();
    int acceptees = 0;
    for (int i = 0; i < 20; ++i) acceptees += b.ecrivain.deposer("l", Sorte::limitee);
    // 4 places hors réserve, puis 3 jetons (le débit est de 3 par seconde : la boucle dure bien
    // moins d'une seconde, une quatrième ne peut pas venir d'une recharge).
    EXPECT_EQ(acceptees, 4 + 3);
    int gardees = 0;
    for (int i = 0; i < 20; ++i) gardees += b.ecrivain.deposer("g", Sorte::gardee);
    EXPECT_EQ(gardees, 16 - 7);
    const Pertes p = b.ecrivain.pertes();
    EXPECT_EQ(p.limitees, 13u);
    EXPECT_EQ(p.gardees, 11u);
    b.d.ouvrir();
}

// Une destination qui ne reprend jamais : finir rend la main à sa limite, déclare l'abandon,
// et ce qui restait n'est pas écrit ; tout dépôt est ensuite refusé.
TEST(Ecrivain, FinirAbandonneALaLimite) {
    Banc b(Reglages{});
    b.d.fermer();
    ASSERT_TRUE(b.ecrivain.deposer("bloquante", Sorte::gardee));
    ASSERT_TRUE(b.ecrivain.deposer("suivante", Sorte::gardee));
    b.d.attendreBloque();
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.ecrivain.finir(debut + 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 20s);
    EXPECT_TRUE(b.ecrivain.abandonne());
    EXPECT_TRUE(b.d.recu.empty());
    EXPECT_FALSE(b.ecrivain.deposer("après", Sorte::gardee));
}

// Les attendues : la file pleine hors de la réserve, celui qui dépose attend que la destination
// prenne un élément, pendant que les gardées passent sans attendre (la réserve) ; l'ordre reste
// celui des dépôts. Une destination qui ne prend plus rien pendant `patience` n'est plus
// attendue (l'élément est gardé quand même), et attendreAvance renonce de même.
TEST(Ecrivain, AttenduesAttendentUneDestinationQuiAvanceMaisPasUneFigee) {
    Reglages r{4, 2, 1000, 0};
    r.patience = 1s;
    Banc b(r);
    b.d.fermer();
    ASSERT_TRUE(b.ecrivain.deposer("bloquante", Sorte::gardee));
    b.d.attendreBloque();
    ASSERT_TRUE(b.ecrivain.deposer("a1", Sorte::attendue));
    ASSERT_TRUE(b.ecrivain.deposer("a2", Sorte::attendue));
    ASSERT_TRUE(b.ecrivain.deposer("g", Sorte::gardee));  // hors de la place des attendues : tout de suite
    std::atomic<bool> depose{false};
    std::thread t([&] {
        b.ecrivain.deposer("a3", Sorte::attendue);
        depose = true;
    });
    std::this_thread::sleep_for(300ms);  // bien moins que la patience : la destination avance encore
    EXPECT_FALSE(depose.load()) << "une attendue est passée file pleine";
    b.d.ouvrir();
    t.join();
    ASSERT_TRUE(b.ecrivain.attendreAvance(10s));
    EXPECT_EQ(b.d.recu, (std::vector<std::string>{"bloquante", "a1", "a2", "g", "a3"}));

    // Figée : l'attendue de trop n'attend que la patience, puis elle est gardée.
    b.d.fermer();
    ASSERT_TRUE(b.ecrivain.deposer("figee", Sorte::gardee));
    b.d.attendreBloque();
    ASSERT_TRUE(b.ecrivain.deposer("b1", Sorte::attendue));
    ASSERT_TRUE(b.ecrivain.deposer("b2", Sorte::attendue));
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_TRUE(b.ecrivain.deposer("b3", Sorte::attendue));
    const auto attente = std::chrono::steady_clock::now() - debut;
    EXPECT_GE(attente, 500ms) << "une attendue n'a pas attendu une destination encore récente";
    EXPECT_LT(attente, 20s);
    EXPECT_FALSE(b.ecrivain.attendreAvance(1s));
    b.d.ouvrir();
    ASSERT_TRUE(b.ecrivain.attendreAvance(10s));
    EXPECT_EQ(b.d.recu.back(), "b3");
}
