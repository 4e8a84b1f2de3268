"""La description colorimétrique d'un message `COUL` : un enregistrement de 112 octets.

`Couleur` est un enregistrement figé ; `octets()` en fait la charge du message. Les valeurs
du moniteur de matriçage (primaires, point blanc, luminances) ne sont marquées valides que
si elles sont toutes données, `max_cll` et `max_fall` que s'ils le sont tous les deux.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Optional, Tuple

# Les fonctions de transfert (CTA-861.3).
EOTF_SDR = 0
EOTF_HDR = 1
EOTF_PQ = 2
EOTF_HLG = 3

PRIMAIRES_2020: Tuple[float, float, float, float, float, float] = (0.708, 0.292, 0.170, 0.797, 0.131, 0.046)
PRIMAIRES_709: Tuple[float, float, float, float, float, float] = (0.640, 0.330, 0.300, 0.600, 0.150, 0.060)
BLANC_D65: Tuple[float, float] = (0.3127, 0.3290)


@dataclass(frozen=True)
class Couleur:
    """Espace (601, 709, 2020), EOTF, et les valeurs HDR facultatives.

    `primaires` : rouge x, y, vert x, y, bleu x, y ; `blanc` : x, y ; `maxi`, `mini` :
    luminances du moniteur (cd/m²) ; `max_cll`, `max_fall` : niveaux du contenu.
    """

    espace: int = 709
    eotf: int = EOTF_SDR
    primaires: Optional[Tuple[float, float, float, float, float, float]] = None
    blanc: Optional[Tuple[float, float]] = None
    maxi: Optional[float] = None
    mini: Optional[float] = None
    max_cll: Optional[float] = None
    max_fall: Optional[float] = None

    @classmethod
    def pq_2020(cls, maxi: float = 1000.0, mini: float = 0.0001, max_cll: float = 1000.0,
                max_fall: float = 400.0) -> "Couleur":
        """BT.2020 et PQ (ST 2084), primaires BT.2020 et point blanc D65."""
        return cls(2020, EOTF_PQ, PRIMAIRES_2020, BLANC_D65, maxi, mini, max_cll, max_fall)

    @classmethod
    def hlg_2020(cls) -> "Couleur":
        """BT.2020 et HLG, sans valeurs de moniteur."""
        return cls(2020, EOTF_HLG)

    def octets(self) -> bytes:
        """La charge de 112 octets de `COUL`, petit-boutiste."""
        moniteur = (self.primaires, self.blanc, self.maxi, self.mini)
        contenu = (self.max_cll, self.max_fall)
        if any(v is not None for v in moniteur) and any(v is None for v in moniteur):
            raise ValueError("couleur : primaires, blanc, maxi et mini se donnent ensemble")
        if (self.max_cll is None) != (self.max_fall is None):
            raise ValueError("couleur : max_cll et max_fall se donnent ensemble")
        drapeaux = (1 if self.primaires is not None else 0) | (2 if self.max_cll is not None else 0)
        primaires = self.primaires or (0.0,) * 6
        blanc = self.blanc or (0.0, 0.0)
        if len(primaires) != 6 or len(blanc) != 2:
            raise ValueError("couleur : six valeurs de primaires, deux de point blanc")
        return struct.pack("<IIII12d", self.espace, self.eotf, drapeaux, 0, *primaires, *blanc,
                           self.maxi or 0.0, self.mini or 0.0, self.max_cll or 0.0, self.max_fall or 0.0)
