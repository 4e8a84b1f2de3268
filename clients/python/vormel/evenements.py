"""Les lignes d'événement de vormel-sdi en enregistrements typés.

Chaque ligne JSON de la sortie standard devient un enregistrement figé, choisi par sa clé
`ev` : `Pret`, `Etat`, `Lecture`, `Erreur`, `Note`, `Fixe`, `Vide`, `Saut`, `Repetition`,
`CouleurAppliquee` (la ligne `couleur`), `Libre`, `Fin` ; toute autre ligne (`omises`, ou
une ligne qu'une révision future ajouterait) reste un `Evenement` avec son dictionnaire.
Tous dérivent d'`Evenement` et gardent la ligne entière dans `brut`. Une ligne connue à
laquelle manque une clé attendue reste aussi un simple `Evenement` : rien n'est perdu.

Les noms des clés passent de la casse du protocole à celle de Python (`octetsEntree` →
`octets_entree`, `enRetard` → `en_retard`). Fonctions pures, sans état : tout fil peut s'en
servir.
"""
from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import Any, Dict, Optional, Type


@dataclass(frozen=True)
class Evenement:
    """Une ligne d'événement : son nom (`ev`) et la ligne entière (`brut`)."""

    ev: str
    brut: Dict[str, Any] = field(repr=False, compare=False)


@dataclass(frozen=True)
class Pret(Evenement):
    """La ligne `pret` : la géométrie et les tailles exactes à envoyer.

    `port` vaut 0 sans entrée TCP ; `coul` est None pour une révision qui ne le dit pas
    (révision 1) ; `memoire`, `cases` et `octets_case` ne sont là qu'avec `--entree memoire`.
    """

    largeur: int
    hauteur: int
    rangee: int
    octets: int
    octets_entree: int
    duree: int
    echelle: int
    voies: int
    avance: int
    port: Optional[int] = None
    coul: Optional[bool] = None
    memoire: Optional[str] = None
    cases: Optional[int] = None
    octets_case: Optional[int] = None

    def trames_son(self, n: int) -> int:
        """Trames d'échantillons du bloc de l'image n : les blocs s'enchaînent sans trou."""
        return (48000 * (n + 1) * self.duree) // self.echelle - (48000 * n * self.duree) // self.echelle

    def octets_son(self, n: int) -> int:
        """Octets du bloc `SON ` de l'image n (4 octets par échantillon et par voie)."""
        return self.trames_son(n) * 4 * self.voies


@dataclass(frozen=True)
class Etat(Evenement):
    """La ligne `etat`, deux fois par seconde ; `position` est None avant la révision 4."""

    seance: int
    lecture: bool
    image: int
    lu: int
    tampon: int
    tampon_son: int
    envoyees: int
    affichees: int
    en_retard: int
    perdues: int
    position: Optional[int] = None

    @property
    def rendues(self) -> int:
        """Images que la carte a rendues, montrées ou perdues, depuis le lancement."""
        return self.affichees + self.perdues


@dataclass(frozen=True)
class Lecture(Evenement):
    seance: int


@dataclass(frozen=True)
class Erreur(Evenement):
    quoi: str


@dataclass(frozen=True)
class Note(Evenement):
    quoi: str


@dataclass(frozen=True)
class Fixe(Evenement):
    pass


@dataclass(frozen=True)
class Vide(Evenement):
    pass


@dataclass(frozen=True)
class Saut(Evenement):
    n: int


@dataclass(frozen=True)
class Repetition(Evenement):
    n: int


@dataclass(frozen=True)
class CouleurAppliquee(Evenement):
    """La ligne `couleur` : ce que le programme a retenu d'un `COUL`."""

    espace: int
    eotf: int
    maxi: float
    annonce: bool


@dataclass(frozen=True)
class Libre(Evenement):
    """Une case de mémoire partagée rendue : elle est de nouveau au parent."""

    case: int
    n: int


@dataclass(frozen=True)
class Fin(Evenement):
    pass


_TYPES: Dict[str, Type[Evenement]] = {
    "pret": Pret, "etat": Etat, "lecture": Lecture, "erreur": Erreur, "note": Note, "fixe": Fixe,
    "vide": Vide, "saut": Saut, "repetition": Repetition, "couleur": CouleurAppliquee, "libre": Libre,
    "fin": Fin,
}


def _cle(nom: str) -> str:
    """Le nom d'un champ Python dans la casse du protocole : octets_entree → octetsEntree."""
    morceaux = nom.split("_")
    return morceaux[0] + "".join(m.capitalize() for m in morceaux[1:])


def evenement(ligne: Dict[str, Any]) -> Evenement:
    """L'enregistrement d'une ligne déjà lue en JSON."""
    ev = str(ligne.get("ev", ""))
    genre = _TYPES.get(ev, Evenement)
    valeurs: Dict[str, Any] = {"ev": ev, "brut": ligne}
    if genre is not Evenement:
        for f in fields(genre):
            if f.name in ("ev", "brut"):
                continue
            cle = _cle(f.name)
            if cle in ligne:  # absente : la valeur par défaut d'un champ facultatif
                valeurs[f.name] = ligne[cle]
    try:
        return genre(**valeurs)
    except TypeError:  # une clé attendue manque : la ligne reste entière, sans type
        return Evenement(ev=ev, brut=ligne)
