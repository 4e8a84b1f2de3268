// Des lignes `erreur` qui pourraient revenir à chaque image (une carte qui refuse tout, un flot
// de connexions étrangères) : chaque cause a son `ErreurLimitee`, qui écrit la première ligne
// tout de suite puis au plus une par période (une seconde). Les lignes tombées entre-temps ne
// sont pas écrites mais comptées, et la ligne suivante de la même cause le dit ; `solder`, au
// démontage, écrit ce qui reste à dire. Une carte en panne ne peut donc pas noyer le parent,
// et aucune panne ne passe sans un mot.
//
// `Cadence` est la décision seule (sans horloge ni sortie : les essais lui donnent les
// instants). `ErreurLimitee` est sûre entre fils : son verrou est une feuille, et `erreur` est
// appelée hors de lui.
#ifndef VORMEL_LIMITE_HPP
#define VORMEL_LIMITE_HPP

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class Cadence {
public:
    using Instant = std::chrono::steady_clock::time_point;
    explicit Cadence(std::chrono::steady_clock::duration periode) : periode_(periode) {}

    // true : écrire la ligne de `maintenant`, et *tues reçoit combien ont été tues depuis la
    // précédente écrite. false : cette ligne est tue (et comptée).
    bool passer(Instant maintenant, uint64_t* tues);
    // Combien ont été tues depuis la dernière écrite ; remet ce compte à zéro.
    uint64_t prendreTues();

private:
    std::chrono::steady_clock::duration periode_;
    bool premiere_ = true;
    Instant derniere_{};
    uint64_t tues_ = 0;
};

// Le texte d'une ligne écrite après `tues` lignes semblables tues.
std::string avecTues(std::string_view quoi, uint64_t tues);

class ErreurLimitee {
public:
    explicit ErreurLimitee(std::chrono::steady_clock::duration periode = std::chrono::seconds(1)) : cadence_(periode) {}
    void dire(std::string_view quoi);
    // Si des lignes ont été tues depuis la dernière écrite, une dernière ligne le dit (avec le
    // texte de la dernière tue).
    void solder();

private:
    std::mutex verrou_;
    Cadence cadence_;
    std::string derniereTue_;
};

#endif
