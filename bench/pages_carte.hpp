// La mémoire des références des bancs, de la même sorte que les images de la carte virtuelle :
// des pages anonymes avec le conseil des grandes pages (MADV_HUGEPAGE) et rendues présentes
// dès la création (MADV_POPULATE_WRITE, sinon une écriture par page). Un lecteur de référence
// qui écrirait dans un std::vector (petites pages, présentes à la première écriture) paierait
// des fautes et des défauts de TLB que le programme, qui écrit dans les images de la carte, ne
// paie pas : il paraîtrait plus lent que le tuyau ou la prise eux-mêmes.
#ifndef VORMEL_BANC_PAGES_CARTE_HPP
#define VORMEL_BANC_PAGES_CARTE_HPP

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

class PagesCarte {
public:
    explicit PagesCarte(size_t taille) : taille_(taille) {
        void* p = ::mmap(nullptr, taille, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
#ifdef MADV_HUGEPAGE
        ::madvise(p, taille, MADV_HUGEPAGE);
#endif
        constexpr int peuplerEnEcriture = 23;  // MADV_POPULATE_WRITE, Linux 5.14 et après
        if (::madvise(p, taille, peuplerEnEcriture) != 0) {
            auto* o = static_cast<volatile unsigned char*>(p);
            for (size_t i = 0; i < taille; i += 4096) o[i] = 0;
        }
        octets_ = static_cast<unsigned char*>(p);
    }
    ~PagesCarte() { ::munmap(octets_, taille_); }
    PagesCarte(const PagesCarte&) = delete;
    PagesCarte& operator=(const PagesCarte&) = delete;
    unsigned char* data() const { return octets_; }
    size_t size() const { return taille_; }

private:
    size_t taille_;
    unsigned char* octets_ = nullptr;
};

#endif
