"""`liste()` : l'inventaire des cartes, en enregistrements typés.

Lance `vormel-sdi liste` (borné par `delai`), lit son document d'une ligne et le rend comme
un `Inventaire`. Sans pilote, `pilote` est faux et `cartes` vide : ce n'est pas une erreur
(le programme sort avec le statut 0) ; ce que le pilote ou la carte virtuelle ont écrit sur
la sortie d'erreur (un fichier `VORMEL_CARTES` faux, par exemple) est dans `sortie_erreur`
et passe aussi au journal `vormel`. Appelable de n'importe quel fil.
"""
from __future__ import annotations

import json
import logging
import subprocess
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple

from .erreurs import DelaiDepasse, ErreurMiseEnPlace, ErreurVormel
from .version import lire_version, programme as trouver_programme
from .environnement import environnement

journal = logging.getLogger("vormel")


@dataclass(frozen=True)
class Mode:
    """Un mode d'affichage ; `pixels` : les valeurs de `pixel` que la carte accepte avec lui."""

    id: str
    nom: str
    largeur: int
    hauteur: int
    duree: int
    echelle: int
    entrelace: bool
    pixels: Tuple[str, ...]

    @property
    def images_par_seconde(self) -> float:
        return self.echelle / self.duree


@dataclass(frozen=True)
class Carte:
    index: int
    persistant: int
    modele: str
    nom: str
    sortie: bool
    interface: bool
    branchements: Tuple[str, ...]
    modes: Tuple[Mode, ...]
    hdr: Optional[bool] = None            # None : la révision 1 ne le dit pas
    annonce_espace: Optional[bool] = None
    brut: Dict[str, Any] = field(default_factory=dict, repr=False, compare=False)

    def mode(self, ident: str) -> Optional[Mode]:
        """Le mode de cet `id` (quatre caractères), ou None."""
        return next((m for m in self.modes if m.id == ident), None)


@dataclass(frozen=True)
class Inventaire:
    pilote: bool
    version: Optional[str]
    cartes: Tuple[Carte, ...]
    sortie_erreur: str = ""

    def carte(self, index: int = 0) -> Optional[Carte]:
        return next((c for c in self.cartes if c.index == index), None)


def _mode(m: Dict[str, Any]) -> Mode:
    pixels = tuple(p for p, cle in (("v210", "v210"), ("2vuy", "2vuy"), ("R12L", "r12l")) if m.get(cle))
    return Mode(m["id"], m.get("nom", ""), m["largeur"], m["hauteur"], m["duree"], m["echelle"],
                bool(m.get("entrelace", False)), pixels)


def _carte(c: Dict[str, Any]) -> Carte:
    return Carte(c["index"], c.get("persistant", 0), c.get("modele", ""), c.get("nom", ""),
                 bool(c.get("sortie", False)), bool(c.get("interface", False)),
                 tuple(c.get("branchements", [])), tuple(_mode(m) for m in c.get("modes", [])),
                 c.get("hdr"), c.get("annonceEspace"), c)


def liste(programme: Optional[str] = None, delai: float = 10.0,
          env: Optional[Dict[str, Optional[str]]] = None) -> Inventaire:
    """L'inventaire des cartes. `env` s'ajoute à l'environnement (une valeur None retire la variable)."""
    chemin = trouver_programme(programme)
    environ = environnement(env)
    lire_version(chemin, environ)
    try:
        r = subprocess.run([chemin, "liste"], stdin=subprocess.DEVNULL, capture_output=True, timeout=delai,
                           env=environ)
    except subprocess.TimeoutExpired:
        raise DelaiDepasse("vormel-sdi liste n'a pas répondu en %g s" % delai) from None
    except OSError as e:
        raise ErreurVormel("vormel-sdi ne peut pas être lancé : %s (%s)" % (chemin, e)) from None
    erreurs = r.stderr.decode("utf-8", "replace")
    if erreurs.strip():
        journal.warning("vormel-sdi liste, sortie d'erreur : %s", erreurs.strip())
    if r.returncode != 0:
        raise ErreurMiseEnPlace(r.returncode, None, erreurs)
    try:
        doc = json.loads(r.stdout)
        return Inventaire(bool(doc["pilote"]), doc.get("version"), tuple(_carte(c) for c in doc["cartes"]),
                          erreurs)
    except (ValueError, KeyError, TypeError) as e:
        raise ErreurVormel("document de liste illisible (%s) : %r" % (e, r.stdout[:200])) from None
