"""Soutien des essais de la bibliothèque : le programme construit, une installation de la carte
virtuelle à soi, et de faux programmes pour ce que le vrai ne sait pas provoquer.

Les chemins viennent de l'environnement, que l'essai CTest donne : `VORMEL_SDI` (le programme
construit), `VORMEL_SDI_R3`, `VORMEL_SDI_R1` (deux révisions antérieures) et
`VORMEL_VERSION_PROJET`. Chaque `Installation` a son dossier (journal, verrous de sortie), si
bien que les essais tournent en parallèle sans se disputer la carte.
"""
from __future__ import annotations

import json
import os
import shutil
import stat
import sys
import tempfile
import textwrap
import unittest
from typing import Any, Dict, List, Optional

PROGRAMME = os.environ.get("VORMEL_SDI", "")


def exige_programme(cas: unittest.TestCase) -> str:
    if not PROGRAMME or not os.path.exists(PROGRAMME):
        cas.skipTest("VORMEL_SDI ne désigne pas le programme construit")
    return PROGRAMME


def revision(n: int) -> str:
    return os.environ.get("VORMEL_SDI_R%d" % n, "")


def mode(ident: str, echelle: int) -> Dict[str, Any]:
    return {"id": ident, "nom": "Essai " + ident, "largeur": 64, "hauteur": 4, "duree": 100, "echelle": echelle,
            "champs": "prog", "pixels": ["v210", "2vuy", "R12L"]}


# Deux modes petits et rapides (64 × 4) : « rapi » à 250 images/s, « lent » à 50 images/s.
# 2vuy : 512 octets ; v210 : 1024 ; R12L : 1152, et 1536 en entrée (RVB 16 bits).
MODES = [mode("rapi", 25000), mode("lent", 5000)]


class Installation:
    """Un dossier temporaire, un fichier `VORMEL_CARTES` d'une carte avec journal et empreintes."""

    def __init__(self, carte: Optional[Dict[str, Any]] = None, contenu: Optional[str] = None) -> None:
        self.dossier = tempfile.mkdtemp(prefix="vormel-essai-py-")
        self.chemin_journal = os.path.join(self.dossier, "journal.jsonl")
        c = {"modes": MODES}
        c.update(carte or {})
        description = {"journal": self.chemin_journal, "empreintes": True,
                       "verrous": os.path.join(self.dossier, "verrous"), "cartes": [c]}
        self.fichier = os.path.join(self.dossier, "cartes.json")
        with open(self.fichier, "w") as f:
            f.write(contenu if contenu is not None else json.dumps(description))
        self.env = {"VORMEL_CARTES": self.fichier}

    def journal(self, ev: Optional[str] = None) -> List[Dict[str, Any]]:
        if not os.path.exists(self.chemin_journal):
            return []
        with open(self.chemin_journal) as f:
            # Une dernière ligne sans fin de ligne est en cours d'écriture par la carte.
            lignes = [json.loads(l) for l in f if l.endswith("\n") and l.strip()]
        return [l for l in lignes if ev is None or l["ev"] == ev]

    def chemin(self, nom: str) -> str:
        return os.path.join(self.dossier, nom)

    def nettoyer(self) -> None:
        shutil.rmtree(self.dossier, ignore_errors=True)


def installation(cas: unittest.TestCase, carte: Optional[Dict[str, Any]] = None,
                 contenu: Optional[str] = None) -> Installation:
    i = Installation(carte, contenu)
    cas.addCleanup(i.nettoyer)
    return i


# Le début commun des faux programmes : les lignes s'écrivent entières, le `pret` d'un mode 64 × 4.
_ENTETE_FAUX = '''
import json, os, struct, sys, time
def dire(**l):
    sys.stdout.write(json.dumps(l, ensure_ascii=False, separators=(",", ":")) + "\\n"); sys.stdout.flush()
PRET = dict(ev="pret", largeur=64, hauteur=4, rangee=128, octets=512, octetsEntree=512, port=0, duree=100,
            echelle=5000, voies=2, avance=4, coul=True)
'''


def faux_programme(cas: unittest.TestCase, corps: str) -> str:
    """Un exécutable Python qui joue le programme : `corps` voit `sys.argv`, `dire(...)` et `PRET`."""
    dossier = tempfile.mkdtemp(prefix="vormel-faux-")
    cas.addCleanup(shutil.rmtree, dossier, True)
    chemin = os.path.join(dossier, "vormel-sdi")
    with open(chemin, "w") as f:
        f.write("#!%s\n%s\n%s\n" % (sys.executable, _ENTETE_FAUX, textwrap.dedent(corps)))
    os.chmod(chemin, os.stat(chemin).st_mode | stat.S_IXUSR)
    return chemin


# Un programme sans --version : l'usage sur la sortie d'erreur et le statut 2, comme le vrai.
SANS_VERSION = '''
if sys.argv[1:2] == ["--version"]:
    sys.stderr.write("usage : vormel-sdi liste | joue ...\\n"); sys.exit(2)
'''


def vivant(pid: int) -> bool:
    """Le processus existe encore (un zombie non ramassé compte pour mort : voir /proc)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return True
