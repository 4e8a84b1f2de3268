#!/usr/bin/env python3
"""Unfolds R12L pictures (the card's layout) into 16-bit RGB (ffmpeg's rgb48le).

ffmpeg does not read R12L: this small tool (standard library only) reads R12L pictures one
after the other on its input and writes the same pictures in rgb48le on its output, which
ffmpeg then reads with `-f rawvideo -pix_fmt rgb48le -s WIDTHxHEIGHT`.

    python3 docs/exemples/r12l_en_rvb48.py 1920 1080 < antenne.brut > antenne.rgb48

R12L: each row (⌊36 × width / 8⌋ bytes) is a stream of 12-bit values R, G, B, R, G, B…,
least significant bit first; two values u then t fit in three bytes b0 b1 b2:
u = b0 | (b1 & 0x0F) << 8, t = b1 >> 4 | b2 << 4. Each value becomes 16 bits by repeating
its 4 high bits at the bottom (4095 gives 65535). With an odd width, the last byte of a row
keeps only the 8 low bits of the last value: its 4 high bits are lost in the packing, and are
read here as 0.
"""
import sys


def table(f):
    return bytes(f(x) & 0xFF for x in range(256))


BAS_EN_HAUT = table(lambda x: x << 4)        # x & 0x0F, in place of bits 7..4
HAUT_EN_BAS = table(lambda x: x >> 4)        # x & 0xF0, in place of bits 3..0
BAS = table(lambda x: x & 0x0F)
HAUT = table(lambda x: x & 0xF0)


def ou(a, b):
    """The bytewise or of two sequences of the same length (no carry: the bits do not
    overlap from one byte to the next)."""
    n = len(a)
    return (int.from_bytes(a, "little") | int.from_bytes(b, "little")).to_bytes(n, "little")


def paires(serre):
    """Three bytes per pair of values → four bytes (two 16-bit LE values)."""
    b0, b1, b2 = serre[0::3], serre[1::3], serre[2::3]
    sortie = bytearray(len(b0) * 4)
    # u16 = u << 4 | u >> 8; t16 = t << 4 | t >> 8, with u and t as above.
    sortie[0::4] = ou(b0.translate(BAS_EN_HAUT), b1.translate(BAS))        # u: bits 3..0 into 7..4, 11..8 into 3..0
    sortie[1::4] = ou(b0.translate(HAUT_EN_BAS), b1.translate(BAS_EN_HAUT))  # u: bits 11..4
    sortie[2::4] = ou(b1.translate(HAUT), b2.translate(HAUT_EN_BAS))       # t: bits 3..0 into 7..4, 11..8 into 3..0
    sortie[3::4] = b2                                                     # t: bits 11..4
    return sortie


def image(paquet, largeur, hauteur):
    rangee = largeur * 36 // 8
    valeurs = largeur * 3
    if valeurs % 2 == 0:  # the rows are whole pairs, end to end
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
