// Cible libFuzzer des petits outils de texte : tout ce que le programme met dans une ligne
// d'événement passe par eux, et un seul octet mal échappé casse la ligne pour le parent.
//
// Propriétés vérifiées sur des octets quelconques :
//   json       : une chaîne entre guillemets sans octet de contrôle brut ; pour un texte
//                UTF-8 valide, nlohmann-json la lit et rend exactement les octets d'entrée.
//   texte      : au plus 511 octets ; un texte court revient entier ; un texte long revient
//                coupé en un début du texte, et reste de l'UTF-8 valide s'il l'était.
//   versQuatre : 0 pour tout texte qui n'a pas quatre octets ; quatre(versQuatre(t)) == t
//                pour quatre octets sans zéro ; versQuatre(quatre(c)) == c sans octet nul.
//   formater   : rend le texte entier même quand le tampon est trop petit.
#include "sortie.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void echec(const char* quoi, const std::string& detail) {
    std::fprintf(stderr, "propriété violée : %s (%zu octets)\n", quoi, detail.size());
    std::abort();
}

bool utf8Valide(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();  // la bibliothèque refuse l'UTF-8 invalide (type_error 316)
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void verifierJson(const std::string& s) {
    const std::string q = json(s);
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') echec("json : guillemets", s);
    for (unsigned char o : q)
        if (o < 0x20) echec("json : octet de contrôle brut", s);
    // Entre les guillemets, un guillemet n'apparaît qu'échappé.
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '\\') {
            ++i;
            continue;
        }
        if (q[i] == '"') echec("json : guillemet non échappé", s);
    }
    if (!utf8Valide(s)) return;
    auto lu = nlohmann::json::parse(q, nullptr, false);
    if (lu.is_discarded() || !lu.is_string()) echec("json : illisible pour nlohmann-json", s);
    if (lu.get<std::string>() != s) echec("json : ne rend pas les octets d'entrée", s);
    // Dans un objet, comme le font les lignes d'événement.
    auto ligne = nlohmann::json::parse("{\"ev\":\"erreur\",\"quoi\":" + q + "}", nullptr, false);
    if (ligne.is_discarded() || ligne["quoi"] != s) echec("json : ligne d'erreur illisible", s);
}

void verifierTexte(const std::string& s) {
    // Une chaîne du pilote est un texte C : coupée au premier octet nul.
    const std::string source(s.c_str());
    const std::string r = texte(CFStringCreateWithCString(nullptr, source.c_str(), kCFStringEncodingUTF8));
    if (r.size() > 511) echec("texte : plus de 511 octets", s);
    if (source.size() <= 511 && r != source) echec("texte : texte court altéré", s);
    if (source.compare(0, r.size(), r) != 0) echec("texte : pas un début du texte", s);
    if (utf8Valide(source) && !utf8Valide(r)) echec("texte : coupé au milieu d'un caractère", s);
}

void verifierQuatre(const std::string& s, uint32_t code) {
    const uint32_t v = versQuatre(s.c_str());
    const std::string c(s.c_str());
    if (c.size() != 4 && v != 0) echec("versQuatre : texte de longueur autre que 4", s);
    if (c.size() == 4) {
        if (quatre(v) != c) echec("quatre(versQuatre(t)) != t", s);
        if (v >> 24 != static_cast<unsigned char>(c[0])) echec("versQuatre : premier octet pas en tête", s);
    }
    const std::string t = quatre(code);
    if (t.size() > 4 || t.find('\0') != std::string::npos) echec("quatre : plus de quatre octets ou octet nul", t);
    bool sansZero = true;
    for (int d = 0; d < 32; d += 8) sansZero = sansZero && ((code >> d) & 0xFF) != 0;
    if (sansZero && versQuatre(t.c_str()) != code) echec("versQuatre(quatre(c)) != c", t);
    if (code == 0 && !t.empty()) echec("quatre(0) non vide", t);
}

void verifierFormater(const std::string& s, size_t taille) {
    const std::string c(s.c_str());
    const std::string r = formater(taille, "{\"n\":%zu,\"t\":%s}", c.size(), json(c).c_str());
    const std::string attendu = "{\"n\":" + std::to_string(c.size()) + ",\"t\":" + json(c) + "}";
    if (r != attendu) echec("formater : ligne coupée ou altérée", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* donnees, size_t taille) {
    FuzzedDataProvider fournisseur(donnees, taille);
    const uint32_t code = fournisseur.ConsumeIntegral<uint32_t>();
    const size_t tampon = fournisseur.ConsumeIntegralInRange<size_t>(1, 600);
    const std::string s = fournisseur.ConsumeRemainingBytesAsString();
    verifierJson(s);
    verifierTexte(s);
    verifierQuatre(s, code);
    verifierFormater(s, tampon);
    return 0;
}
