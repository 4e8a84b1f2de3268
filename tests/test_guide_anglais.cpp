// Le guide en anglais (docs/en/protocol.md) et le guide en français (docs/protocole.md) ne
// peuvent pas dériver l'un de l'autre : mêmes titres (niveau, numéro de section et noms entre
// accents graves), mêmes blocs de code (commentaires de fin de ligne mis à part, seuls
// traduits), mêmes tableaux avec, rangée par rangée, la même première colonne (ce qui est
// entre accents graves et les nombres ; tout le reste d'une cellule se traduit). Et le
// tableau des modes de la carte virtuelle par défaut, dans les deux guides, est celui de
// decklink/virtuelle/modes.tsv, que la carte inclut à la construction. Les commandes du
// guide en anglais sont lancées par test_guide.cpp, comme celles du guide en français.
#include "soutien/guide.hpp"
#include "soutien/processus.hpp"
#include "soutien/vitrine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <cctype>
#include <sstream>

namespace {

using namespace soutien;
namespace fs = std::filesystem;

std::string francais() { return lireFichier(vitrine::racineDepot() / "docs" / "protocole.md"); }
std::string anglais() { return lireFichier(vitrine::racineDepot() / "docs" / "en" / "protocol.md"); }

// Ce qui ne se traduit pas dans un texte : ses passages entre accents graves et les nombres
// hors d'eux (un nombre décimal compte pour ses chiffres, virgule ou point à part).
std::string signature(const std::string& s) {
    std::string r;
    bool code = false;
    std::string nombre;
    const auto finirNombre = [&] {
        if (!nombre.empty()) r += "#" + nombre + " ";
        nombre.clear();
    };
    for (char c : s) {
        if (c == '`') {
            finirNombre();
            code = !code;
            r += code ? "`" : "` ";
            continue;
        }
        if (code) r += c;
        else if (c >= '0' && c <= '9') nombre += c;
        else finirNombre();
    }
    finirNombre();
    return r;
}

// Le niveau, le numéro de section (« 9 bis. », « 11. ») et les noms entre accents graves.
std::string signatureDeTitre(const std::string& titre) {
    const size_t niveau = titre.find_first_not_of('#');
    std::string numero;
    size_t k = niveau + 1;
    while (k < titre.size() && std::isdigit(static_cast<unsigned char>(titre[k]))) numero += titre[k++];
    if (!numero.empty() && titre.compare(k, 4, " bis") == 0) numero += " bis", k += 4;
    if (!numero.empty() && k < titre.size() && titre[k] == '.') numero += '.';
    else numero.clear();
    std::string codes;
    for (size_t i = titre.find('`'); i != std::string::npos; i = titre.find('`', i)) {
        const size_t fin = titre.find('`', i + 1);
        if (fin == std::string::npos) break;
        codes += " " + titre.substr(i, fin - i + 1);
        i = fin + 1;
    }
    return titre.substr(0, niveau) + " " + numero + codes;
}

// Un bloc sans ses commentaires de fin de ligne (« # … », « // … » après un blanc) : eux
// seuls se traduisent.
std::string sansCommentaires(const std::string& bloc) {
    std::istringstream lignes(bloc);
    std::string r;
    for (std::string l; std::getline(lignes, l);) {
        for (const char* marque : {"  # ", "  // "})
            if (const size_t i = l.find(marque); i != std::string::npos) l.erase(i);
        while (!l.empty() && l.back() == ' ') l.pop_back();
        r += l + "\n";
    }
    return r;
}

TEST(GuideAnglais, MemesTitresMemesBlocsDeCodeEtMemePremiereColonneDeChaqueTableau) {
    const std::string fr = francais(), en = anglais();
    ASSERT_FALSE(en.empty()) << "docs/en/protocol.md absent";

    const auto titresFr = guide::titres(fr), titresEn = guide::titres(en);
    ASSERT_EQ(titresFr.size(), titresEn.size());
    ASSERT_GE(titresFr.size(), 20u);
    for (size_t i = 0; i < titresFr.size(); ++i)
        EXPECT_EQ(signatureDeTitre(titresFr[i]), signatureDeTitre(titresEn[i])) << titresFr[i] << "\n" << titresEn[i];

    const auto blocsFr = guide::blocsDeCode(fr), blocsEn = guide::blocsDeCode(en);
    ASSERT_EQ(blocsFr.size(), blocsEn.size());
    ASSERT_GE(blocsFr.size(), 10u);
    for (size_t i = 0; i < blocsFr.size(); ++i) EXPECT_EQ(sansCommentaires(blocsFr[i]), sansCommentaires(blocsEn[i])) << "bloc " << i;

    const auto tableauxFr = guide::tableaux(fr), tableauxEn = guide::tableaux(en);
    ASSERT_EQ(tableauxFr.size(), tableauxEn.size());
    ASSERT_GE(tableauxFr.size(), 20u);
    for (size_t t = 0; t < tableauxFr.size(); ++t) {
        const auto &a = tableauxFr[t], &b = tableauxEn[t];
        SCOPED_TRACE("tableau de la ligne " + std::to_string(a.ligne) + " (" + std::to_string(b.ligne) + " en anglais)");
        EXPECT_EQ(a.entete.size(), b.entete.size());
        EXPECT_EQ(signature(a.entete.at(0)), signature(b.entete.at(0)));
        ASSERT_EQ(a.rangees.size(), b.rangees.size());
        for (size_t r = 0; r < a.rangees.size(); ++r) {
            EXPECT_EQ(a.rangees[r].size(), b.rangees[r].size()) << a.rangees[r][0];
            EXPECT_EQ(signature(a.rangees[r].at(0)), signature(b.rangees[r].at(0))) << a.rangees[r][0] << "\n" << b.rangees[r][0];
        }
    }
    // Le tableau des textes : la première colonne est le texte du programme, mot pour mot.
    const auto textesFr = guide::tableauDesTextes(fr), textesEn = guide::tableauDesTextes(en);
    ASSERT_EQ(textesFr.rangees.size(), textesEn.rangees.size());
    for (size_t r = 0; r < textesFr.rangees.size(); ++r) EXPECT_EQ(textesFr.rangees[r][0], textesEn.rangees[r][0]);
}

// La rangée attendue d'un mode de modes.tsv : `id`, nom, géométrie, duree/echelle, images/s
// (deux décimales au plus, virgule en français), ordre des trames, formats.
std::vector<std::string> rangeeDuMode(const std::vector<std::string>& champs, bool enFrancais) {
    char cadence[32];
    std::snprintf(cadence, sizeof cadence, "%.2f", std::stod(champs[5]) / std::stod(champs[4]));
    std::string images = cadence;
    while (images.back() == '0') images.pop_back();
    if (images.back() == '.') images.pop_back();
    if (enFrancais)
        for (auto& c : images)
            if (c == '.') c = ',';
    const std::map<std::string, std::string> trames =
        enFrancais ? std::map<std::string, std::string>{{"prog", "progressif"}, {"uppr", "entrelacé, haute d'abord"}, {"lowr", "entrelacé, basse d'abord"}}
                   : std::map<std::string, std::string>{{"prog", "progressive"}, {"uppr", "interlaced, upper first"}, {"lowr", "interlaced, lower first"}};
    std::string pixels = champs[7];
    for (size_t i = pixels.find(','); i != std::string::npos; i = pixels.find(',', i + 2)) pixels.replace(i, 1, ", ");
    return {"`" + champs[0] + "`", champs[1], champs[2] + " × " + champs[3], champs[4] + "/" + champs[5], images, trames.at(champs[6]), pixels};
}

TEST(Guide, LeTableauDesModesEstCeluiDeLaCarteVirtuelleParDefaut) {
    std::vector<std::vector<std::string>> modes;
    std::istringstream tsv(lireFichier(vitrine::racineDepot() / "decklink" / "virtuelle" / "modes.tsv"));
    for (std::string l; std::getline(tsv, l);) {
        if (l.empty() || l[0] == '#' || l.rfind("id\t", 0) == 0) continue;
        std::vector<std::string> champs;
        std::istringstream ligne(l);
        for (std::string c; std::getline(ligne, c, '\t');) champs.push_back(c);
        ASSERT_EQ(champs.size(), 8u) << l;
        modes.push_back(champs);
    }
    ASSERT_GE(modes.size(), 40u);
    for (const bool enFrancais : {true, false}) {
        SCOPED_TRACE(enFrancais ? "français" : "anglais");
        guide::Tableau tableau;
        for (auto& t : guide::tableaux(enFrancais ? francais() : anglais()))
            if (!t.entete.empty() && t.entete[0] == "`id`") tableau = t;
        ASSERT_EQ(tableau.rangees.size(), modes.size()) << "le tableau des modes n'a pas un mode par ligne de modes.tsv";
        for (size_t i = 0; i < modes.size(); ++i) EXPECT_EQ(tableau.rangees[i], rangeeDuMode(modes[i], enFrancais));
    }
}

}  // namespace
