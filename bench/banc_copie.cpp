// Empaquetage R12L d'une image entière : la référence scalaire, la méthode naïve (scalaire,
// un fil créé pour chaque image de plus de 1200 rangées), nos noyaux sur 1, 2 et 4 fils, et
// la copie simple (memcpy) des octets de sortie, dans le même passage pour les comparer ; et
// une image qui arrive (copiée d'ailleurs) reçue entière puis empaquetée, ou par tranches.
//
//   banc_copie --benchmark_filter=3840
#include "joue/copie.hpp"

#include "DeckLinkAPI.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Images {
    int64_t largeur, hauteur;
    int32_t rangee;
    size_t octets;
    std::vector<unsigned char> entree, sortie, copie;
    Images(int64_t l, int64_t h)
        : largeur(l), hauteur(h), rangee(int32_t(l * 36 / 8)), octets(size_t(rangee) * size_t(h)),
          entree(size_t(6 * l * h)), sortie(octets, 1), copie(octets, 2) {
        std::mt19937 g(1);
        for (auto& x : entree) x = static_cast<unsigned char>(g());
    }
};

// Une seule image de chaque taille pour tout le passage (les grandes font des centaines de Mo).
Images& images(int64_t largeur, int64_t hauteur) {
    static std::vector<std::unique_ptr<Images>> toutes;
    for (auto& i : toutes)
        if (i->largeur == largeur && i->hauteur == hauteur) return *i;
    toutes.push_back(std::make_unique<Images>(largeur, hauteur));
    return *toutes.back();
}

void compter(benchmark::State& etat, const Images& im) {
    etat.SetBytesProcessed(int64_t(etat.iterations()) * int64_t(im.octets));
    etat.counters["Mo_sortie"] = double(im.octets) / 1e6;
}

void memcpySortie(benchmark::State& etat) {
    Images& im = images(etat.range(0), etat.range(1));
    for (auto _ : etat) {
        std::memcpy(im.copie.data(), im.sortie.data(), im.octets);
        benchmark::ClobberMemory();
    }
    compter(etat, im);
}

void noyau(benchmark::State& etat, empaquetage::Noyau n, int parts) {
    Images& im = images(etat.range(0), etat.range(1));
    Copieur copieur(bmdFormat12BitRGBLE, im.largeur, im.hauteur, im.rangee, im.octets, parts, n);
    if (copieur.noyau() != n || copieur.parts() != parts) {
        etat.SkipWithError("noyau ou fils indisponibles sur cette machine");
        return;
    }
    for (auto _ : etat) {
        copieur.copier(im.sortie.data(), im.entree.data());
        benchmark::ClobberMemory();
    }
    compter(etat, im);
    etat.SetLabel(std::string(empaquetage::nom(n)) + (copieur.nonTemporel() ? " nt" : ""));
}

// Le même noyau, écritures ordinaires, pour juger des écritures non temporelles.
void noyauCache(benchmark::State& etat, empaquetage::Noyau n) {
    Images& im = images(etat.range(0), etat.range(1));
    for (auto _ : etat) {
        empaquetage::rangees(n, im.sortie.data(), im.entree.data(), im.largeur, im.rangee, 0, im.hauteur, false);
        benchmark::ClobberMemory();
    }
    compter(etat, im);
}

// La méthode naïve : paires scalaires, et au-delà de 1200 rangées un fil neuf pour la moitié.
void naif(benchmark::State& etat) {
    Images& im = images(etat.range(0), etat.range(1));
    auto moitie = [&](int64_t a, int64_t b) {
        empaquetage::rangees(empaquetage::Noyau::scalaire, im.sortie.data(), im.entree.data(), im.largeur, im.rangee, a,
                             b, false);
    };
    for (auto _ : etat) {
        if (im.hauteur > 1200) {
            const int64_t h = im.hauteur / 2;
            std::thread second(moitie, h, im.hauteur);
            moitie(0, h);
            second.join();
        } else {
            moitie(0, im.hauteur);
        }
        benchmark::ClobberMemory();
    }
    compter(etat, im);
}

// Réception par tranches : l'entrée arrive en morceaux de rangées (ici copiés depuis l'image
// en mémoire, comme recv les écrirait) dans un tampon qui reste dans le cache, empaquetés
// aussitôt, sur le fil appelant. La copie depuis la mémoire y est comptée : c'est ce que la
// réception coûterait de toute façon.
void tranches(benchmark::State& etat) {
    Images& im = images(etat.range(0), etat.range(1));
    Copieur copieur(bmdFormat12BitRGBLE, im.largeur, im.hauteur, im.rangee, im.octets, 1);
    Tranches t(copieur);
    for (auto _ : etat) {
        size_t lus = 0;
        t.remplir(im.sortie.data(), [&](unsigned char* ou, size_t n) {
            std::memcpy(ou, im.entree.data() + lus, n);
            lus += n;
            return true;
        });
        benchmark::ClobberMemory();
    }
    compter(etat, im);
    etat.SetLabel(std::to_string(t.rangeesParTranche()) + " rangées par tranche");
}

// La même arrivée, mais dans une image d'entrée entière en mémoire, empaquetée ensuite :
// la réception d'avant les tranches.
void entiere(benchmark::State& etat, int parts) {
    Images& im = images(etat.range(0), etat.range(1));
    Copieur copieur(bmdFormat12BitRGBLE, im.largeur, im.hauteur, im.rangee, im.octets, parts);
    std::vector<unsigned char> recue(im.entree.size());
    for (auto _ : etat) {
        std::memcpy(recue.data(), im.entree.data(), recue.size());
        copieur.copier(im.sortie.data(), recue.data());
        benchmark::ClobberMemory();
    }
    compter(etat, im);
}

void tailles(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({3840, 2160})->Args({7680, 4320});
    b->ArgNames({"largeur", "hauteur"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

using empaquetage::Noyau;
BENCHMARK(memcpySortie)->Apply(tailles);
BENCHMARK_CAPTURE(noyau, scalaire_1fil, Noyau::scalaire, 1)->Apply(tailles);
BENCHMARK(naif)->Apply(tailles);
BENCHMARK_CAPTURE(noyau, ssse3_1fil, Noyau::ssse3, 1)->Apply(tailles);
BENCHMARK_CAPTURE(noyau, avx2_1fil, Noyau::avx2, 1)->Apply(tailles);
BENCHMARK_CAPTURE(noyau, avx2_2fils, Noyau::avx2, 2)->Apply(tailles);
BENCHMARK_CAPTURE(noyau, avx2_4fils, Noyau::avx2, 4)->Apply(tailles);
BENCHMARK_CAPTURE(noyauCache, avx2_1fil_ecrituresOrdinaires, Noyau::avx2)->Apply(tailles);
BENCHMARK_CAPTURE(noyauCache, ssse3_1fil_ecrituresOrdinaires, Noyau::ssse3)->Apply(tailles);
BENCHMARK_CAPTURE(entiere, 1fil, 1)->Apply(tailles);
BENCHMARK(tranches)->Apply(tailles);
BENCHMARK_CAPTURE(entiere, 2fils, 2)->Apply(tailles);

}  // namespace

BENCHMARK_MAIN();
