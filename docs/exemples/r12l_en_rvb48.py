#!/usr/bin/env python3
"""Déplie des images R12L (la disposition de la carte) en RVB 16 bits (le rgb48le de ffmpeg).

ffmpeg ne lit pas R12L : ce petit outil (bibliothèque standard seule) lit des images R12L
à la suite sur son entrée et écrit les mêmes images en rgb48le sur sa sortie, que ffmpeg
lit ensuite avec `-f rawvideo -pix_fmt rgb48le -s LARGEURxHAUTEUR`.

    python3 docs/exemples/r12l_en_rvb48.py 1920 1080 < antenne.brut > antenne.rgb48

R12L : chaque rangée (⌊36 × largeur / 8⌋ octets) est un flux de valeurs de 12 bits R, V, B,
R, V, B…, bit de poids faible d'abord ; deux valeurs u puis t tiennent dans trois octets
b0 b1 b2 : u = b0 | (b1 & 0x0F) << 8, t = b1 >> 4 | b2 << 4. Chaque valeur devient 16 bits
en répétant ses 4 bits forts en bas (4095 donne 65535). Avec une largeur impaire, le dernier
octet d'une rangée ne garde que les 8 bits faibles de la dernière valeur : ses 4 bits forts
sont perdus à l'empaquetage, ils sont lus ici comme 0.
"""
import sys


def table(f):
    return bytes(f(x) & 0xFF for x in range(256))


BAS_EN_HAUT = table(lambda x: x << 4)        # x & 0x0F, à la place des bits 7..4
HAUT_EN_BAS = table(lambda x: x >> 4)        # x & 0xF0, à la place des bits 3..0
BAS = table(lambda x: x & 0x0F)
HAUT = table(lambda x: x & 0xF0)


def ou(a, b):
    """Le ou octet par octet de deux suites de même longueur (sans retenue : les bits ne se
    chevauchent pas d'un octet à l'autre)."""
    n = len(a)
    return (int.from_bytes(a, "little") | int.from_bytes(b, "little")).to_bytes(n, "little")


def paires(serre):
    """Trois octets par paire de valeurs → quatre octets (deux valeurs de 16 bits LE)."""
    b0, b1, b2 = serre[0::3], serre[1::3], serre[2::3]
    sortie = bytearray(len(b0) * 4)
    # u16 = u << 4 | u >> 8 ; t16 = t << 4 | t >> 8, avec u et t comme ci-dessus.
    sortie[0::4] = ou(b0.translate(BAS_EN_HAUT), b1.translate(BAS))        # u : bits 3..0 en 7..4, 11..8 en 3..0
    sortie[1::4] = ou(b0.translate(HAUT_EN_BAS), b1.translate(BAS_EN_HAUT))  # u : bits 11..4
    sortie[2::4] = ou(b1.translate(HAUT), b2.translate(HAUT_EN_BAS))       # t : bits 3..0 en 7..4, 11..8 en 3..0
    sortie[3::4] = b2                                                     # t : bits 11..4
    return sortie


def image(paquet, largeur, hauteur):
    rangee = largeur * 36 // 8
    valeurs = largeur * 3
    if valeurs % 2 == 0:  # les rangées sont des paires entières, bout à bout
        return paires(paquet)
    serre = 3 * (valeurs // 2)
    sortie = bytearray()
    for y in range(hauteur):
        r = paquet[y * rangee:(y + 1) * rangee]
        sortie += paires(r[:serre])
        b = r[serre]
        sortie += bytes([b << 4 & 0xFF, b >> 4])
    return sortie


def principal():
    if len(sys.argv) != 3:
        sys.exit("usage : r12l_en_rvb48.py LARGEUR HAUTEUR < images.r12l > images.rgb48")
    largeur, hauteur = int(sys.argv[1]), int(sys.argv[2])
    taille = largeur * 36 // 8 * hauteur
    entree, sortie = sys.stdin.buffer, sys.stdout.buffer
    while True:
        paquet = entree.read(taille)
        if len(paquet) < taille:
            if paquet:
                sys.exit("image incomplète à la fin de l'entrée (%d octets sur %d)" % (len(paquet), taille))
            break
        sortie.write(image(paquet, largeur, hauteur))


if __name__ == "__main__":
    principal()
