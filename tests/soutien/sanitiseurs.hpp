// Sous quel sanitiseur l'essai est construit (le programme et la carte le sont de même) :
// VORMEL_SOUS_SANITISEUR sous AddressSanitizer ou ThreadSanitizer, VORMEL_SOUS_ASAN sous
// AddressSanitizer seulement. Les essais qui poussent le processus à ses limites (descripteurs,
// espace d'adressage, disque figé) s'en servent pour se sauter en le disant, là où le
// sanitiseur lui-même ne tiendrait pas.
#ifndef VORMEL_SOUTIEN_SANITISEURS_HPP
#define VORMEL_SOUTIEN_SANITISEURS_HPP

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORMEL_SOUS_SANITISEUR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORMEL_SOUS_SANITISEUR 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VORMEL_SOUS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORMEL_SOUS_ASAN 1
#endif
#endif

#endif
