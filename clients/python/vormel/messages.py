"""Les en-têtes des messages de l'entrée standard de vormel-sdi (fonctions pures).

Un message : étiquette de quatre caractères, taille de la charge (32 bits non signés) et
valeur (64 bits signés), petit-boutistes, puis la charge.
"""
from __future__ import annotations

import struct

IMG = b"IMG "
SON = b"SON "
PART = b"PART"
SAUT = b"SAUT"
REPT = b"REPT"
FIXE = b"FIXE"
VIDE = b"VIDE"
COUL = b"COUL"
CASE = b"CASE"
FIN = b"FIN "

_ENTETE = struct.Struct("<4sIq")
TAILLE_ENTETE = _ENTETE.size


def entete(etiquette: bytes, taille: int, valeur: int = 0) -> bytes:
    """Les 16 octets d'en-tête ; refuse une valeur ou une taille hors de leurs champs."""
    if not -(1 << 63) <= valeur < (1 << 63):
        raise ValueError("valeur hors des entiers signés de 64 bits : %d" % valeur)
    if not 0 <= taille < (1 << 32):
        raise ValueError("charge trop grande pour un message : %d octets" % taille)
    return _ENTETE.pack(etiquette, taille, valeur)


def entier64(v: int) -> bytes:
    return struct.pack("<q", v)


def entier32(v: int) -> bytes:
    return struct.pack("<I", v)
