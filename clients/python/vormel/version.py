"""Trouver vormel-sdi, et savoir à quelle version et quelle révision on parle.

`programme()` choisit l'exécutable : celui qu'on donne, sinon la variable d'environnement
`VORMEL_SDI`, sinon `vormel-sdi` dans le PATH. `lire_version()` lance `programme --version`
(une ligne `vormel-sdi 0.1 révision 4`, statut 0) et retient la réponse par exécutable ; un
programme qui ne connaît pas `--version` (usage, statut 2) rend None, et la révision se
déduit alors de la séance : `coul` dans `pret` (révision 2 ou plus), `position` dans la
première ligne `etat` (révision 4). Toute fonction ici peut être appelée de n'importe quel
fil ; la mémoire des réponses est gardée sous un verrou.
"""
from __future__ import annotations

import logging
import os
import re
import shutil
import subprocess
import threading
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

from .erreurs import ErreurVormel

journal = logging.getLogger("vormel")

# La version du programme que cette bibliothèque accompagne, et sa révision.
VERSION_ATTENDUE = "0.1"
REVISION_ATTENDUE = 4

_LIGNE = re.compile(r"^vormel-sdi (\S+) révision (\d+)$")


@dataclass(frozen=True)
class Version:
    """Ce que dit `--version` : la version du projet et la révision du protocole."""

    version: str
    revision: int


def programme(chemin: Optional[str] = None) -> str:
    """Le chemin de vormel-sdi à lancer."""
    choisi = chemin or os.environ.get("VORMEL_SDI") or shutil.which("vormel-sdi")
    if not choisi:
        raise ErreurVormel("vormel-sdi introuvable : donnez programme=, la variable VORMEL_SDI, "
                           "ou mettez vormel-sdi dans le PATH")
    return choisi


_connues: Dict[Tuple[str, float], Optional[Version]] = {}
_verrou = threading.Lock()


def lire_version(chemin: str, env: Optional[Dict[str, str]] = None, delai: float = 10.0) -> Optional[Version]:
    """La version dite par `chemin --version`, ou None si le programme ne la dit pas.

    Avertit par le journal `vormel` quand elle n'est pas celle qu'attend la bibliothèque.
    """
    try:
        cle = (os.path.realpath(chemin), os.stat(chemin).st_mtime)
    except OSError:
        cle = (chemin, 0.0)
    with _verrou:
        if cle in _connues:
            return _connues[cle]
    try:
        r = subprocess.run([chemin, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=delai, env=env)
    except FileNotFoundError:
        raise ErreurVormel("vormel-sdi introuvable : %s" % chemin) from None
    except PermissionError:
        raise ErreurVormel("vormel-sdi ne peut pas être lancé : %s" % chemin) from None
    except subprocess.TimeoutExpired:
        journal.warning("%s --version n'a pas répondu en %.0f s", chemin, delai)
        return None
    lignes = r.stdout.decode("utf-8", "replace").splitlines()
    trouvee = _LIGNE.match(lignes[0].strip()) if r.returncode == 0 and len(lignes) == 1 else None
    version = Version(trouvee.group(1), int(trouvee.group(2))) if trouvee else None
    if version is None:
        journal.debug("%s ne connaît pas --version (statut %d) : la révision se lira dans la séance",
                      chemin, r.returncode)
    elif (version.version, version.revision) != (VERSION_ATTENDUE, REVISION_ATTENDUE):
        journal.warning("%s est la version %s révision %d ; cette bibliothèque attend la version %s "
                        "révision %d", chemin, version.version, version.revision, VERSION_ATTENDUE,
                        REVISION_ATTENDUE)
    with _verrou:
        _connues[cle] = version
    return version


def revision_de_pret(coul: Optional[bool]) -> Optional[int]:
    """Ce que `pret` dit de la révision : 1 sans `coul`, sinon au moins 2 (None : pas encore sûr)."""
    return 1 if not coul else None


def revision_d_etat(coul: Optional[bool], position_presente: bool) -> int:
    """La révision une fois la première ligne `etat` lue (les révisions 2 et 3 ne se distinguent pas : 3)."""
    if not coul:
        return 1
    return 4 if position_presente else 3


def avertir_revision(chemin: str, revision: int) -> None:
    if revision != REVISION_ATTENDUE:
        journal.warning("%s parle la révision %d du protocole ; cette bibliothèque attend la révision %d",
                        chemin, revision, REVISION_ATTENDUE)
