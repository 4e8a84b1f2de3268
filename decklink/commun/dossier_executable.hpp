// Le dossier de l'exécutable en cours, en chemin absolu, sans variable d'environnement ni
// argv[0] (qui peut être relatif, ou mentir) : ce qui se trouve à côté d'un programme se
// retrouve ainsi quel que soit le dossier courant de son parent.
//
// Chaque système a sa façon : macOS demande à l'éditeur de liens dynamique le chemin de
// l'image principale, Linux lit le lien /proc/self/exe, FreeBSD demande au noyau. Ailleurs,
// ou en cas d'échec : texte vide, et l'appelant dit ce qu'il ne trouve pas.
#ifndef VORMEL_DOSSIER_EXECUTABLE_HPP
#define VORMEL_DOSSIER_EXECUTABLE_HPP

#include <climits>
#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <vector>
#elif defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <unistd.h>
#endif

inline std::string dossierExecutable() {
    std::string chemin;
#if defined(__APPLE__)
    uint32_t taille = 0;
    _NSGetExecutablePath(nullptr, &taille);  // donne la taille nécessaire
    std::vector<char> brut(taille + 1, 0);
    if (_NSGetExecutablePath(brut.data(), &taille) != 0) return {};
    // Le chemin donné peut passer par des liens ou des « .. » : on le résout.
    char resolu[PATH_MAX];
    if (!realpath(brut.data(), resolu)) return {};
    chemin = resolu;
#elif defined(__FreeBSD__)
    int requete[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    char brut[PATH_MAX];
    size_t taille = sizeof brut;
    if (sysctl(requete, 4, brut, &taille, nullptr, 0) != 0) return {};
    chemin.assign(brut);
#else
    char brut[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", brut, sizeof brut - 1);
    if (n <= 0) return {};
    chemin.assign(brut, static_cast<size_t>(n));
#endif
    const auto barre = chemin.rfind('/');
    return barre == std::string::npos ? std::string() : chemin.substr(0, barre == 0 ? 1 : barre);
}

#endif
