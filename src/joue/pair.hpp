// Qui tient l'autre bout d'une connexion TCP reçue sur la porte locale.
//
// La porte n'écoute que 127.0.0.1, mais tout utilisateur de la machine peut s'y connecter :
// seul l'utilisateur effectif du programme (celui du parent) doit pouvoir mettre des images à
// l'antenne. SO_PEERCRED et getpeereid ne répondent que pour les prises locales du domaine
// Unix ; pour une connexion TCP, seul le noyau sait à qui est la prise d'en face, dans sa
// table des connexions. On y cherche la prise dont l'adresse locale est notre adresse distante
// et inversement :
//   - Linux : d'abord l'interface de diagnostic des prises (netlink NETLINK_SOCK_DIAG, une
//     question exacte par les deux adresses et ports), puis, à défaut, la table du noyau en
//     texte (/proc/net/tcp et /proc/net/tcp6, où une prise IPv6 peut tenir une connexion IPv4) ;
//   - macOS : la liste des connexions TCP du noyau (sysctl net.inet.tcp.pcblist_n). Ce chemin
//     n'a jamais été compilé ni essayé sur macOS : il est écrit d'après la disposition des
//     enregistrements du noyau, et doit être vérifié sur une vraie machine avant de s'y fier.
//
// Un moyen n'est cru que s'il trouve d'abord notre propre bout de la connexion, à notre nom :
// une table vide, filtrée ou traduite (espace de noms d'utilisateurs) ne peut pas faire croire
// qu'une connexion est absente ou à quelqu'un d'autre. Une prise d'en face qui n'est plus
// qu'un reste de connexion fermée (TIME_WAIT sous Linux : le noyau n'en garde pas le
// propriétaire et la dit à l'uid 0) est « introuvable », jamais « à root ».
//
// Un moyen que le système refuse pour l'instant (trop de descripteurs ouverts, mémoire ou
// tampons du noyau épuisés) n'est pas un moyen absent : la vérification est « passagère » et
// la connexion doit être refusée, jamais acceptée sans vérification. Pour que la vérification
// de la connexion du parent ne manque pas elle-même de descripteurs quand le processus est à
// sa limite, reserverVerification (à la mise en place, avec la porte) ouvre une fois pour
// toutes ce qu'elle demande : la prise netlink et les deux tables du noyau, relues depuis le
// début à chaque question. Ces descripteurs vivent autant que le processus.
//
// Sûr sur tout fil (la réserve est sous un verrou, les questions qui s'en servent passent une
// à une) ; un appel peut attendre le noyau (netlink) une seconde au plus.
#ifndef VORMEL_PAIR_HPP
#define VORMEL_PAIR_HPP

#include <cstdint>
#include <string_view>
#include <sys/types.h>

// Une extrémité IPv4 de connexion, adresse et port dans l'ordre du réseau.
struct Extremite {
    uint32_t adresse = 0;
    uint16_t port = 0;
};

struct Proprietaire {
    enum Issue {
        trouve,       // la prise d'en face est à `uid`
        introuvable,  // le moyen marche, mais la prise d'en face n'y est pas (ou plus)
        impossible,   // ce moyen ne marche pas ici
        passager,     // ce moyen existe, mais le système lui refuse pour l'instant ce qu'il lui faut
    };
    Issue issue = impossible;
    uid_t uid = 0;
    const char* moyen = "";  // "diag", "table" ou "pcblist" : celui qui a répondu
    const char* raison = "";  // passager : « trop de descripteurs ouverts » ou « mémoire insuffisante »
};

// Ouvre, une fois par processus, ce dont la vérification a besoin (Linux : la prise netlink,
// /proc/net/tcp et /proc/net/tcp6, ceux qui existent) ; false si le système le refuse pour
// l'instant (descripteurs, mémoire) : la porte ne pourrait pas être gardée. Sans ces moyens
// sur ce système, rien n'est réservé, et c'est vrai.
bool reserverVerification();

// Le propriétaire de la prise qui a l'extrémité locale `locale` et l'extrémité distante
// `distante`, par chaque moyen pris seul (impossible sur un système qui ne l'a pas).
Proprietaire proprietaireParDiag(Extremite locale, Extremite distante);
Proprietaire proprietaireParTable(Extremite locale, Extremite distante);

// La même recherche dans le texte d'une table du noyau (/proc/net/tcp si `v6` est faux,
// /proc/net/tcp6 sinon, où l'adresse IPv4 est cherchée sous sa forme ::ffff:a.b.c.d) :
// trouve ou introuvable. Pour les essais, et pour proprietaireParTable.
Proprietaire chercherDansTable(std::string_view table, bool v6, Extremite locale, Extremite distante);

// Le propriétaire du pair de `prise`, une connexion IPv4 acceptée : le premier moyen qui
// trouve notre propre bout décide ; si aucun ne le trouve, passager dès qu'un moyen l'a été
// (la connexion pourra être vérifiée plus tard), impossible sinon.
Proprietaire proprietairePair(int prise);

#endif
