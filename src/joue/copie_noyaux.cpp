// Les trois noyaux d'empaquetage 16 → 12 bits (voir copie.hpp pour la disposition).
//
// Une paire de composantes (u, t) occupe 4 octets d'entrée, donc un mot de 32 bits
// x = u | t << 16 ; ses trois octets de sortie sont les 24 bits faibles de
//     v = ((x >> 4) & 0xFFF) | ((x >> 8) & 0xFFF000) = (u >> 4) + (t >> 4) × 4096.
// Les noyaux vectoriels calculent v sur chaque mot sous la seconde forme, en deux instructions
// (décalage de chaque composante de 16 bits, puis pmaddwd qui multiplie les deux moitiés du mot
// par 1 et 4096 et les additionne : mesuré 25 % plus rapide que décalages et masques sur des
// données dans le cache, quelques pour cent quand les écritures vont en mémoire), resserrent
// les octets 0..2 de chaque mot (pshufb), puis recollent les morceaux en écritures pleines :
// 32 paires (96 octets, trois écritures de 32) par tour pour AVX2, 16 paires (48 octets, trois
// écritures de 16) pour SSSE3.
// Les écritures non temporelles doivent être alignées : quelques paires scalaires en tête
// amènent la destination sur une frontière (3 est inversible modulo 16 et 32 : au plus 31
// paires de tête), le reste d'un tour incomplet est fait en scalaire.
#include "joue/copie.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define VORMEL_X86 1
#include <immintrin.h>
#else
#define VORMEL_X86 0
#endif

namespace empaquetage {
namespace {

// La référence : la transformation d'une paire telle qu'elle est décrite, octet par octet.
inline void paireScalaire(unsigned char* d, const unsigned char* s) {
    unsigned u = unsigned(s[0]) | unsigned(s[1]) << 8;
    unsigned t = unsigned(s[2]) | unsigned(s[3]) << 8;
    d[0] = static_cast<unsigned char>((u >> 4) & 0xFF);
    d[1] = static_cast<unsigned char>((t & 0xF0) | (u >> 12));
    d[2] = static_cast<unsigned char>(t >> 8);
}

void scalaire(unsigned char* d, const unsigned char* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 3, s += 4) paireScalaire(d, s);
}

// Paires de tête pour que d + 3k soit aligné sur `alignement` (16 ou 32) : k ≡ -d × 3⁻¹,
// et 3⁻¹ = 11 modulo 16 comme modulo 32.
inline size_t tete(const unsigned char* d, size_t alignement) {
    auto adresse = reinterpret_cast<uintptr_t>(d);
    return static_cast<size_t>((0 - adresse) * 11) & (alignement - 1);
}

#if VORMEL_X86

// Lecture anticipée de la source, en octets : sur une seule file, le préchargement matériel
// seul ne tient pas assez de lignes en route pour saturer la mémoire (mesuré : ~25 % de gain
// en UHD ; 2 à 4 Kio donnent le même résultat). Une adresse au-delà de la source est sans
// danger pour une lecture anticipée.
constexpr size_t avanceLecture = 3072;

// Poids de pmaddwd : 1 pour la composante basse du mot, 4096 pour la haute. Les composantes
// décalées tiennent sur 12 bits, si bien que les produits signés ne débordent jamais.
constexpr int poidsPaire = 0x10000001;

__attribute__((target("ssse3"))) inline __m128i valeurs128(__m128i x) {
    // Octets 0..2 de chaque mot, resserrés en 12 octets ; les 4 derniers à zéro.
    const __m128i serrer = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m128i v = _mm_madd_epi16(_mm_srli_epi16(x, 4), _mm_set1_epi32(poidsPaire));
    return _mm_shuffle_epi8(v, serrer);
}

__attribute__((target("ssse3"))) void ssse3(unsigned char* d, const unsigned char* s, size_t n, bool nt) {
    size_t k = nt ? tete(d, 16) : 0;
    if (k > n) k = n;
    scalaire(d, s, k);
    d += 3 * k;
    s += 4 * k;
    n -= k;
    for (; n >= 16; n -= 16, d += 48, s += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(s + avanceLecture), _MM_HINT_T0);
        __m128i a = valeurs128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
        __m128i b = valeurs128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)));
        __m128i c = valeurs128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)));
        __m128i e = valeurs128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)));
        __m128i o0 = _mm_or_si128(a, _mm_slli_si128(b, 12));
        __m128i o1 = _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8));
        __m128i o2 = _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4));
        auto* p = reinterpret_cast<__m128i*>(d);
        if (nt) {
            _mm_stream_si128(p, o0);
            _mm_stream_si128(p + 1, o1);
            _mm_stream_si128(p + 2, o2);
        } else {
            _mm_storeu_si128(p, o0);
            _mm_storeu_si128(p + 1, o1);
            _mm_storeu_si128(p + 2, o2);
        }
    }
    scalaire(d, s, n);
}

__attribute__((target("avx2"))) inline __m256i valeurs256(__m256i x) {
    // Dans chaque moitié de 128 bits, octets 0..2 de chaque mot resserrés en 12 octets.
    const __m256i serrer = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256i v = _mm256_madd_epi16(_mm256_srli_epi16(x, 4), _mm256_set1_epi32(poidsPaire));
    return _mm256_shuffle_epi8(v, serrer);
}

__attribute__((target("avx2"))) void avx2(unsigned char* d, const unsigned char* s, size_t n, bool nt) {
    size_t k = nt ? tete(d, 32) : 0;
    if (k > n) k = n;
    scalaire(d, s, k);
    d += 3 * k;
    s += 4 * k;
    n -= k;
    // Après resserrage, les 24 octets utiles d'un registre sont ses mots 0, 1, 2, 4, 5, 6 ;
    // quatre registres (a, b, c, e) donnent trois sorties : a0..a5 b0 b1 | b2..b5 c0..c3 |
    // c4 c5 e0..e5. Chaque registre est permuté une fois pour se trouver à sa place dans les
    // deux sorties qu'il touche, et les sorties sont assemblées par mélanges de mots.
    const __m256i pa = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0);
    const __m256i pb = _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 1);
    const __m256i pc = _mm256_setr_epi32(5, 6, 0, 0, 0, 1, 2, 4);
    const __m256i pe = _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6);
    for (; n >= 32; n -= 32, d += 96, s += 128) {
        _mm_prefetch(reinterpret_cast<const char*>(s + avanceLecture), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(s + avanceLecture + 64), _MM_HINT_T0);
        __m256i a = valeurs256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
        __m256i b = valeurs256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)));
        __m256i c = valeurs256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64)));
        __m256i e = valeurs256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96)));
        a = _mm256_permutevar8x32_epi32(a, pa);
        b = _mm256_permutevar8x32_epi32(b, pb);
        c = _mm256_permutevar8x32_epi32(c, pc);
        e = _mm256_permutevar8x32_epi32(e, pe);
        __m256i o0 = _mm256_blend_epi32(a, b, 0xC0);
        __m256i o1 = _mm256_blend_epi32(b, c, 0xF0);
        __m256i o2 = _mm256_blend_epi32(c, e, 0xFC);
        auto* p = reinterpret_cast<__m256i*>(d);
        if (nt) {
            _mm256_stream_si256(p, o0);
            _mm256_stream_si256(p + 1, o1);
            _mm256_stream_si256(p + 2, o2);
        } else {
            _mm256_storeu_si256(p, o0);
            _mm256_storeu_si256(p + 1, o1);
            _mm256_storeu_si256(p + 2, o2);
        }
    }
    scalaire(d, s, n);
}

#endif

// Sans barrière : `rangees` n'en met qu'une pour toute la tranche.
void sansBarriere(Noyau noyau, unsigned char* d, const unsigned char* s, size_t n, bool nt) {
#if VORMEL_X86
    if (noyau == Noyau::avx2) return avx2(d, s, n, nt);
    if (noyau == Noyau::ssse3) return ssse3(d, s, n, nt);
#else
    (void)nt;
#endif
    (void)noyau;
    scalaire(d, s, n);
}

void barriere(Noyau noyau, bool nt) {
#if VORMEL_X86
    // Les écritures non temporelles ne sont ordonnées qu'après sfence : sans elle un autre
    // fil (la carte) pourrait lire l'image avant qu'elles soient visibles.
    if (nt && noyau != Noyau::scalaire) _mm_sfence();
#else
    (void)noyau;
    (void)nt;
#endif
}

Noyau reel(Noyau noyau) { return noyau == Noyau::automatique || !disponible(noyau) ? meilleur() : noyau; }

}  // namespace

bool disponible(Noyau noyau) {
    switch (noyau) {
    case Noyau::automatique:
    case Noyau::scalaire:
        return true;
#if VORMEL_X86
    case Noyau::ssse3:
        return __builtin_cpu_supports("ssse3");
    case Noyau::avx2:
        return __builtin_cpu_supports("avx2");
#else
    default:
        return false;
#endif
    }
    return false;
}

Noyau meilleur() {
    static const Noyau choisi = disponible(Noyau::avx2) ? Noyau::avx2
                                : disponible(Noyau::ssse3) ? Noyau::ssse3
                                                           : Noyau::scalaire;
    return choisi;
}

const char* nom(Noyau noyau) {
    switch (noyau) {
    case Noyau::automatique: return "automatique";
    case Noyau::scalaire: return "scalaire";
    case Noyau::ssse3: return "ssse3";
    case Noyau::avx2: return "avx2";
    }
    return "?";
}

void paires(Noyau noyau, unsigned char* destination, const unsigned char* source, size_t n, bool nonTemporel) {
    noyau = reel(noyau);
    sansBarriere(noyau, destination, source, n, nonTemporel);
    barriere(noyau, nonTemporel);
}

void rangees(Noyau noyau, unsigned char* destination, const unsigned char* source, int64_t largeur, int64_t rangee,
             int64_t debut, int64_t fin, bool nonTemporel) {
    if (largeur <= 0 || fin <= debut) return;
    noyau = reel(noyau);
    const int64_t entree = 6 * largeur;          // octets d'une rangée d'entrée
    const int64_t composantes = 3 * largeur;
    const auto parRangee = static_cast<size_t>(composantes / 2);
    if (composantes % 2 == 0 && 2 * rangee == 3 * composantes) {
        // Rangées de la carte jointives : toute la tranche est un seul flux de paires.
        sansBarriere(noyau, destination + debut * rangee, source + debut * entree,
                     parRangee * static_cast<size_t>(fin - debut), nonTemporel);
    } else {
        for (int64_t r = debut; r < fin; ++r) {
            unsigned char* d = destination + r * rangee;
            const unsigned char* s = source + r * entree;
            sansBarriere(noyau, d, s, parRangee, nonTemporel);
            if (composantes % 2 != 0) {
                // La composante seule : ses 8 bits faibles (sur 12) dans le dernier octet.
                const unsigned char* c = s + 4 * parRangee;
                unsigned u = unsigned(c[0]) | unsigned(c[1]) << 8;
                d[3 * parRangee] = static_cast<unsigned char>((u >> 4) & 0xFF);
            }
        }
    }
    barriere(noyau, nonTemporel);
}

}  // namespace empaquetage
