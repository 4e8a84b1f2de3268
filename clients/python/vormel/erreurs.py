"""Les erreurs de la bibliothèque, et le sens des statuts de sortie de vormel-sdi.

Toutes dérivent d'`ErreurVormel` : un parent qui ne veut pas distinguer les cas n'attrape
que celle-là. Les erreurs de message (lignes `erreur` après `pret`) ne sont pas des
exceptions : le programme continue, la bibliothèque les rend comme événements `Erreur`.
"""
from __future__ import annotations

from typing import Dict, Optional

# Le sens de chaque statut de sortie, tel que le dit le guide du protocole.
SENS_DES_STATUTS: Dict[int, str] = {
    0: "fin normale",
    2: "ligne de commande refusée (usage sur la sortie d'erreur)",
    3: "pas de pilote",
    4: "pas de carte à cet index",
    5: "la carte ne sort pas d'image",
    6: "mode inconnu de la carte",
    7: "mode et format de pixel incompatibles",
    8: "sortie déjà prise",
    9: "mémoire insuffisante (carte ou programme)",
    10: "ressource impossible à ouvrir (porte TCP, journal de diffusion ou mémoire partagée)",
}


def sens_du_statut(statut: Optional[int]) -> str:
    """Le sens d'un statut de sortie ; un statut négatif est la mort par un signal."""
    if statut is None:
        return "pas encore sorti"
    if statut < 0:
        return "tué par le signal %d" % -statut
    return SENS_DES_STATUTS.get(statut, "statut inconnu")


class ErreurVormel(Exception):
    """L'erreur de base de la bibliothèque."""


class ErreurMiseEnPlace(ErreurVormel):
    """`joue` (ou `liste`) a fini avant d'être prêt.

    `statut` : le statut de sortie ; `sens` : son sens selon le guide ; `erreur` : le texte
    de la ligne `erreur` (None s'il n'y en a pas) ; `sortie_erreur` : ce que le programme
    (ou la carte virtuelle) a écrit sur sa sortie d'erreur.
    """

    def __init__(self, statut: int, erreur: Optional[str], sortie_erreur: str) -> None:
        self.statut = statut
        self.sens = sens_du_statut(statut)
        self.erreur = erreur
        self.sortie_erreur = sortie_erreur
        texte = "vormel-sdi a fini avec le statut %d (%s)" % (statut, self.sens)
        if erreur:
            texte += " : " + erreur
        if sortie_erreur.strip():
            texte += "\nsortie d'erreur :\n" + sortie_erreur.rstrip()
        super().__init__(texte)


class DelaiDepasse(ErreurVormel, TimeoutError):
    """Une attente bornée (`liste`, `pret`, `fin`, un événement) n'a pas abouti à temps."""


class EnfantMort(ErreurVormel):
    """Le programme a fini sans `fin` (tué, ou sorti sans prévenir) pendant la séance.

    `statut` : son statut de sortie (négatif : le signal), None s'il n'est pas encore connu ;
    `sortie_erreur` : sa sortie d'erreur capturée.
    """

    def __init__(self, statut: Optional[int], sortie_erreur: str, quoi: str = "") -> None:
        self.statut = statut
        self.sortie_erreur = sortie_erreur
        texte = "vormel-sdi s'est arrêté sans fin de séance (%s)" % sens_du_statut(statut)
        if quoi:
            texte = quoi + " : " + texte
        if sortie_erreur.strip():
            texte += "\nsortie d'erreur :\n" + sortie_erreur.rstrip()
        super().__init__(texte)
