#!/usr/bin/env python3
"""Essais de la plate-forme choisie à la configuration.

  choix           le choix de la plate-forme et ses refus, pour chaque système et réglage
  configuration   une vraie configuration : la ligne de la plate-forme, et un refus
  sdk preparer    la construction que les deux essais suivants partagent : le dossier
                  de SDK (travail/sdk) et sa configuration (travail/construction)
  sdk decls       un dossier de SDK de doublure fait des déclarations du projet (et de sa
                  doublure de CoreFoundation) sous les noms du constructeur
  sdk chaines     les mêmes interfaces, chaînes en const char* et booléen à lui, sans
                  CoreFoundation, et une source de répartition qui porte un petit pilote

Pour les deux dossiers de SDK, le dossier travail/sdk est refait, la construction partagée
reconfigurée (elle dit sa plate-forme), le programme seul construit contre le dossier (ninja
ne recompile que ce que le changement de dossier touche), puis l'essai montre par les
dépendances réelles de la compilation des objets du programme (ninja -t deps) et les lignes
de commande que rien de decklink/ n'y est entré, et le fait tourner. Les deux essais ne
tournent pas en même temps (ctest : RESOURCE_LOCK).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys


def echec(message):
    print("ÉCHEC : " + message, file=sys.stderr)
    sys.exit(1)


def lancer(commande, **options):
    return subprocess.run(commande, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)


def aplati(texte):
    """Les messages de CMake sont coupés en lignes : on compare sans les blancs."""
    return " ".join(texte.split())


def dossier_neuf(chemin):
    shutil.rmtree(chemin, ignore_errors=True)
    os.makedirs(chemin)
    return chemin


# --- Dossiers de SDK de doublure ---

def sdk_decls(a, dossier):
    """Les déclarations du projet et sa doublure de CoreFoundation, sa source de répartition."""
    source = os.path.join(a.source, "decklink")
    os.makedirs(os.path.join(dossier, "CoreFoundation"))
    os.makedirs(os.path.join(dossier, "commun"))
    shutil.copy(os.path.join(source, "include", "DeckLinkAPI.h"), dossier)
    shutil.copy(os.path.join(source, "include", "autre", "CoreFoundation", "CoreFoundation.h"),
                os.path.join(dossier, "CoreFoundation"))
    shutil.copy(os.path.join(source, "dispatch.cpp"), os.path.join(dossier, "DeckLinkAPIDispatch.cpp"))
    shutil.copy(os.path.join(source, "pilote.h"), dossier)
    shutil.copy(os.path.join(source, "commun", "dossier_executable.hpp"), os.path.join(dossier, "commun"))


def sdk_chaines(a, dossier):
    """Les interfaces du projet réécrites : const char* pour les chaînes, BOOL pour les booléens."""
    with open(os.path.join(a.source, "decklink", "include", "DeckLinkAPI.h"), encoding="utf-8") as f:
        entete = f.read()
    inclusion = "#include <CoreFoundation/CoreFoundation.h>"
    if inclusion not in entete or "CFStringRef*" not in entete or "bool*" not in entete:
        echec("les déclarations du projet ne sont plus celles que cet essai sait réécrire")
    entete = entete.replace(inclusion, '#include "com_sans_corefoundation.h"')
    entete = re.sub(r"#if defined\(__APPLE__\)\n#include <CoreFoundation/CFPlugInCOM.h>\n#endif\n", "", entete)
    entete = entete.replace("CFStringRef", "const char*").replace("bool*", "BOOL*")
    if "CFString" in entete or "CFUUID" in entete:
        echec("il reste du CoreFoundation dans l'en-tête réécrit")
    with open(os.path.join(dossier, "DeckLinkAPI.h"), "w", encoding="utf-8") as f:
        f.write(entete)
    ici = os.path.dirname(os.path.abspath(__file__))
    shutil.copy(os.path.join(ici, "com_sans_corefoundation.h"), dossier)
    shutil.copy(os.path.join(ici, "repartition_chaines.cpp"), os.path.join(dossier, "DeckLinkAPIDispatch.cpp"))


# --- Les essais ---

def essai_choix(a):
    travail = dossier_neuf(a.travail)
    complet = os.path.join(travail, "complet")
    sans_entete = os.path.join(travail, "sans-entete")
    sans_repartition = os.path.join(travail, "sans-repartition")
    for d, fichiers in ((complet, ["DeckLinkAPI.h", "DeckLinkAPIDispatch.cpp"]),
                        (sans_entete, ["DeckLinkAPIDispatch.cpp"]), (sans_repartition, ["DeckLinkAPI.h"])):
        os.makedirs(d)
        for nom in fichiers:
            open(os.path.join(d, nom), "w").close()
    attendu_sdk = "celui qui contient DeckLinkAPI.h et DeckLinkAPIDispatch.cpp"
    # (système Apple, VORMEL_PLATEFORME, VORMEL_SDK_DECKLINK, plate-forme attendue, textes du message)
    cas = [
        ("", "", "", "virtuelle", []),
        ("1", "", "", "erreur", ["sur macOS", "-DVORMEL_SDK_DECKLINK=<dossier>", attendu_sdk,
                                 "-DVORMEL_PLATEFORME=virtuelle"]),
        ("1", "virtuelle", "", "virtuelle", []),
        ("", "", complet, "constructeur", [complet]),
        ("1", "", complet, "constructeur", [complet]),
        ("", "constructeur", complet, "constructeur", [complet]),
        ("", "constructeur", "", "erreur", ["-DVORMEL_SDK_DECKLINK=<dossier>", attendu_sdk]),
        ("", "virtuelle", complet, "erreur", ["s'excluent"]),
        ("", "vraie", "", "erreur", ["VORMEL_PLATEFORME=vraie", "virtuelle ou constructeur"]),
        ("", "", os.path.join(travail, "absent"), "erreur", ["n'est pas un dossier", attendu_sdk]),
        ("", "", sans_entete, "erreur", ["DeckLinkAPI.h manque", attendu_sdk]),
        ("", "", sans_repartition, "erreur", ["DeckLinkAPIDispatch.cpp manque", attendu_sdk]),
    ]
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "choisir.cmake")
    fautes = []
    for apple, demandee, sdk, attendue, textes in cas:
        r = lancer([a.cmake, "-DAPPLE_ESSAI=" + apple, "-DDEMANDEE=" + demandee, "-DSDK=" + sdk, "-P", script])
        ligne = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
        plateforme, _, reste = ligne.partition("|")
        cas_texte = f"apple={apple!r} plateforme={demandee!r} sdk={sdk!r}"
        if r.returncode != 0 or plateforme != attendue:
            fautes.append(f"{cas_texte} : {ligne!r} au lieu de {attendue}")
        for t in textes:
            if t not in reste:
                fautes.append(f"{cas_texte} : {t!r} manque dans {reste!r}")
    if fautes:
        echec("\n".join(fautes))
    print(f"{len(cas)} cas de choix conformes")


def configurer(a, construction, *options):
    # Le lanceur de compilation de la construction principale (ccache), s'il y en a un.
    lanceur = [f"-DCMAKE_{langage}_COMPILER_LAUNCHER={a.lanceur}" for langage in ("CXX", "C")] if a.lanceur else []
    return lancer([a.cmake, "-S", a.source, "-B", construction, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + a.ninja,
                   "-DCMAKE_CXX_COMPILER=" + a.cxx, "-DCMAKE_C_COMPILER=" + a.cc, *lanceur, *options])


def essai_configuration(a):
    travail = dossier_neuf(a.travail)
    r = configurer(a, os.path.join(travail, "defaut"), "-DVORMEL_TESTS=OFF")
    if r.returncode != 0:
        echec("la configuration par défaut échoue :\n" + r.stdout)
    lignes = [l for l in r.stdout.splitlines() if "plate-forme" in l]
    if lignes != ["-- vormel-sdi : plate-forme virtuelle (déclarations du projet, carte virtuelle)"]:
        echec(f"la plate-forme n'est pas dite en une ligne : {lignes}")

    incomplet = os.path.join(travail, "sdk-incomplet")
    os.makedirs(incomplet)
    open(os.path.join(incomplet, "DeckLinkAPI.h"), "w").close()
    r = configurer(a, os.path.join(travail, "refus"), "-DVORMEL_SDK_DECKLINK=" + incomplet)
    texte = aplati(r.stdout)
    attendu = (f"VORMEL_SDK_DECKLINK={incomplet} : DeckLinkAPIDispatch.cpp manque dans ce dossier ; donnez le "
               "dossier d'en-têtes du SDK DeckLink pour ce système, celui qui contient DeckLinkAPI.h et "
               "DeckLinkAPIDispatch.cpp")
    if r.returncode == 0 or "CMake Error" not in texte or attendu not in texte:
        echec("un dossier de SDK incomplet n'est pas refusé comme il faut :\n" + r.stdout)
    print("configuration par défaut et refus conformes")


def configurer_sdk(a, construction, sdk):
    # Sous les sanitiseurs, le programme construit contre le SDK n'est que lancé (son inventaire,
    # jamais une lecture) : sans optimisation, ses deux constructions coûtent deux à trois fois
    # moins, et elles tournent pendant les autres essais.
    type_ = a.type.upper()
    sans_optimisation = [f"-DCMAKE_{l}_FLAGS_{type_}=-O0 -DNDEBUG" for l in ("CXX", "C")] if a.sanitiseurs and type_ else []
    return configurer(a, construction, "-DVORMEL_SDK_DECKLINK=" + sdk, "-DCMAKE_BUILD_TYPE=" + a.type,
                      "-DVORMEL_SANITISEURS=" + a.sanitiseurs, "-DVORMEL_WERROR=" + a.werror,
                      "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *sans_optimisation)


def essai_sdk_preparer(a):
    """La configuration partagée, faite une fois, sur le premier dossier de SDK de doublure."""
    travail = dossier_neuf(a.travail)
    sdk = os.path.join(travail, "sdk")
    os.makedirs(sdk)
    sdk_decls(a, sdk)
    r = configurer_sdk(a, os.path.join(travail, "construction"), sdk)
    if r.returncode != 0:
        echec("configuration refusée :\n" + r.stdout)
    print("construction partagée configurée contre " + sdk)


def deps_du_programme(sortie):
    """Les dépendances lues (ninja -t deps) par les seuls objets du programme : la construction
    partagée garde aussi celles de la démonstration, construite par l'un des essais."""
    lus, garder = set(), False
    for ligne in sortie.splitlines():
        if not ligne.startswith(" ") and ligne.strip():
            garder = any(cible in ligne for cible in ("vormel_sdi.dir", "vormel-sdi.dir", "decklink_dispatch.dir"))
        elif garder and ligne.startswith("    "):
            lus.add(ligne.strip())
    return lus


def essai_sdk(a, variante):
    travail = a.travail
    construction = os.path.join(travail, "construction")
    if not os.path.isfile(os.path.join(construction, "CMakeCache.txt")):
        echec(f"la construction partagée manque dans {construction} (essai sdk preparer d'abord)")
    sdk = dossier_neuf(os.path.join(travail, "sdk"))
    (sdk_decls if variante == "decls" else sdk_chaines)(a, sdk)
    # Le pilote que l'essai decls pose à côté du programme n'est pas celui de l'autre essai.
    pilote = os.path.join(construction, os.path.basename(a.pilote))
    if os.path.lexists(pilote):
        os.remove(pilote)
    r = configurer_sdk(a, construction, sdk)
    if r.returncode != 0:
        echec("configuration refusée :\n" + r.stdout)
    if f"-- vormel-sdi : plate-forme constructeur (SDK DeckLink de {sdk})" not in r.stdout.splitlines():
        echec("la ligne de la plate-forme manque :\n" + r.stdout)
    r = lancer([a.cmake, "--build", construction, "--target", "vormel-sdi", "-j", "2"])
    if r.returncode != 0:
        echec("construction ratée :\n" + r.stdout)

    # Ce que la compilation a réellement lu : les en-têtes de chaque objet, et les sources.
    r = lancer([a.ninja, "-C", construction, "-t", "deps"])
    if r.returncode != 0:
        echec("ninja -t deps : " + r.stdout)
    projet = os.path.join(os.path.realpath(a.source), "decklink") + os.sep
    lus = {os.path.realpath(os.path.join(construction, l)) for l in deps_du_programme(r.stdout)}
    if not lus:
        echec("ninja -t deps ne dit rien des objets du programme :\n" + r.stdout)
    with open(os.path.join(construction, "compile_commands.json"), encoding="utf-8") as f:
        commandes = json.load(f)
    # Les objets du programme seuls (la vitrine est configurée, pas construite ici).
    commandes = [c for c in commandes
                 if any(cible in c["command"] for cible in ("vormel_sdi.dir", "vormel-sdi.dir", "decklink_dispatch.dir"))]
    lus |= {os.path.realpath(c["file"]) for c in commandes}
    venus_du_projet = sorted(p for p in lus if p.startswith(projet))
    if venus_du_projet:
        echec("des fichiers de decklink/ sont entrés dans la construction : " + ", ".join(venus_du_projet))
    for nom in ("DeckLinkAPI.h", "DeckLinkAPIDispatch.cpp"):
        if os.path.realpath(os.path.join(sdk, nom)) not in lus:
            echec(f"{nom} du dossier du SDK n'a pas servi")
    if any(os.path.basename(p) == "DeckLinkAPI.h" and not p.startswith(os.path.realpath(sdk)) for p in lus):
        echec("un autre DeckLinkAPI.h que celui du dossier a servi")
    for c in commandes:
        if any(os.path.join(racine, "decklink") + os.sep in c["command"] for racine in (a.source, os.path.realpath(a.source))):
            echec("decklink/ est sur une ligne de compilation : " + c["command"])

    programme = os.path.join(construction, "vormel-sdi")
    if variante == "decls":
        # La carte virtuelle de la construction principale, à côté du programme : il doit en
        # donner exactement l'inventaire que donne le programme de la construction principale.
        os.symlink(a.pilote, pilote)
        attendu = lancer([a.programme, "liste"])
        obtenu = lancer([programme, "liste"])
        if obtenu.returncode != 0 or attendu.returncode != 0 or obtenu.stdout != attendu.stdout:
            echec(f"inventaire différent :\n{obtenu.stdout}\nau lieu de\n{attendu.stdout}")
        if '"pilote":true' not in obtenu.stdout or '"cartes":[{' not in obtenu.stdout:
            echec("la carte virtuelle n'est pas vue : " + obtenu.stdout)
    else:
        obtenu = lancer([programme, "liste"])
        # Le nom de modèle de 600 octets est coupé à 511 octets, entre deux caractères.
        attendu = {"pilote": True, "version": "14.2.1-doublure", "cartes": [{
            "index": 0, "persistant": 0, "modele": "é" * 255, "nom": "Carte de doublure « C »", "sortie": False,
            "interface": False, "hdr": False, "annonceEspace": False, "branchements": [], "modes": []}]}
        try:
            document = json.loads(obtenu.stdout)
        except ValueError:
            document = None
        if obtenu.returncode != 0 or document != attendu or len(obtenu.stdout.splitlines()) != 1:
            echec(f"inventaire inattendu (statut {obtenu.returncode}) :\n{obtenu.stdout}")
    essai_carte(a, sdk, construction, variante)
    print(f"SDK {variante} : construit depuis {sdk}, rien de decklink/, inventaire conforme, essai-carte conforme")


def essai_carte(a, sdk, construction, variante):
    """outils/essai-carte sur la même construction : sans carte qui sorte des images, il saute
    (77, une ligne) ; avec la carte virtuelle à la place d'une vraie, il joue et dit ce que la
    carte a répondu."""
    environnement = dict(os.environ, ESSAI_CARTE_CONSTRUCTION=construction)
    r = lancer([os.path.join(a.source, "outils", "essai-carte"), sdk, "0"], env=environnement)
    lignes = r.stdout.splitlines()
    if variante == "chaines":
        attendu = ["essai-carte : sauté : pilote 14.2.1-doublure, mais aucune carte qui sorte des images"]
        if r.returncode != 77 or lignes != attendu:
            echec(f"essai-carte sans carte : statut {r.returncode} au lieu de 77 :\n{r.stdout}")
        return
    if a.sanitiseurs:
        # Sous les sanitiseurs, le programme et la démonstration ont leurs propres essais ;
        # la construction de la démonstration seule prendrait ici plus d'une minute.
        print("essai-carte sur la carte virtuelle : pas sous les sanitiseurs")
        return
    # 4 s à 25 images par seconde ; une image perdue (machine chargée) fait échouer l'essai,
    # et il doit le dire par son statut.
    bilan = [l for l in lignes if re.fullmatch(r"essai-carte : carte 0 : \d+ envoyées, \d+ complétées, \d+ en retard, "
                                                r"\d+ perdues ; statut de la démonstration \d+", l)]
    if len(bilan) != 1 or lignes[-1] != bilan[0]:
        echec(f"essai-carte n'a pas fini par son bilan (statut {r.returncode}) :\n{r.stdout}")
    envoyees, _, _, perdues, statut = (int(n) for n in re.findall(r"\d+", bilan[0])[1:])
    if envoyees != 100 or r.returncode != (0 if perdues == 0 and statut == 0 else 1):
        echec(f"essai-carte : bilan {bilan[0]!r} et statut {r.returncode} ne s'accordent pas")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--travail", required=True)
    p.add_argument("--cmake", required=True)
    p.add_argument("--ninja", default="ninja")
    p.add_argument("--cxx", default="c++")
    p.add_argument("--cc", default="cc")
    p.add_argument("--type", default="RelWithDebInfo")
    p.add_argument("--sanitiseurs", default="")
    p.add_argument("--werror", default="OFF")
    p.add_argument("--programme", default="")
    p.add_argument("--pilote", default="")
    p.add_argument("--lanceur", default="")
    p.add_argument("essai", choices=["choix", "configuration", "sdk"])
    p.add_argument("variante", nargs="?", choices=["preparer", "decls", "chaines"])
    a = p.parse_args()
    if a.essai == "choix":
        essai_choix(a)
    elif a.essai == "configuration":
        essai_configuration(a)
    elif a.variante == "preparer":
        essai_sdk_preparer(a)
    else:
        essai_sdk(a, a.variante)


if __name__ == "__main__":
    main()
