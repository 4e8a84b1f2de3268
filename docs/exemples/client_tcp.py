#!/usr/bin/env python3
"""Pictures on the TCP port, in R12L, with HDR metadata, one skip and one repeat.

  1. `vormel-sdi joue --pixel R12L` (R12L forces TCP input); `pret` gives the port and
     `octetsEntree`, the size of one 16-bit RGB picture (largeur × hauteur × 6);
  2. connect to 127.0.0.1:port;
  3. `COUL`: BT.2020, PQ (ST 2084), the mastering display's values;
  4. `SAUT` for the 4th picture received (ordinal 3), `REPT` for the 6th (ordinal 5);
  5. `PART` at picture 100, then the pictures one after the other on the socket, no header;
  6. wait until the card has given them back, `VIDE`, `FIN `.

Run it from the repository root after the build:
    python3 docs/exemples/client_tcp.py --programme construction/vormel-sdi

Exit status: 0 when the card gave back exactly the pictures expected (20 received − 1 skipped
+ 1 repeated = 20), all shown (late counts as shown), and the skip and the repeat were
announced; 3 when pictures were lost (dropped by the card, `etat`'s `perdues`, or refused,
an `erreur` "image TCP refusée ..."), said on standard error; 1 otherwise.
"""
import argparse
import json
import queue
import re
import socket
import struct
import subprocess
import sys
import threading
import time

PERTES = 3  # exit status: the session went through, but pictures were lost


def message(etiquette, valeur, charge=b""):
    return struct.pack("<4sIq", etiquette, len(charge), valeur) + charge


def images_refusees(ev):
    """How many pictures an `erreur` line says were refused: 1, plus those a rate-limited line
    reports as silenced since the previous one; 0 for any other error."""
    quoi = ev["quoi"]
    if not quoi.startswith(("image refusée", "image TCP refusée")):
        return 0
    tues = re.search(r"\(et (\d+) de plus, tues", quoi)
    return 1 + (int(tues.group(1)) if tues else 0)


def couleur_hdr():
    """The 112-byte COUL record: space, eotf, flags, reserved, twelve doubles."""
    return struct.pack("<IIII12d", 2020, 2, 3, 0,
                       0.708, 0.292, 0.170, 0.797, 0.131, 0.046,  # red, green, blue primaries (x, y)
                       0.3127, 0.3290,                            # D65 white point
                       1000.0, 0.0001,                            # max, min luminance (cd/m²)
                       1000.0, 400.0)                             # MaxCLL, MaxFALL


def image_rvb16(largeur, hauteur, n):
    """16-bit little-endian RGB, tight rows: one flat colour that changes on each picture."""
    r, v, b = (n * 9000) % 65536, (n * 4000 + 20000) % 65536, 30000
    return struct.pack("<3H", r, v, b) * (largeur * hauteur)


def principal():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--programme", default="vormel-sdi")
    p.add_argument("--mode", default="Hp25")
    p.add_argument("--images", type=int, default=20)
    a = p.parse_args()

    enfant = subprocess.Popen([a.programme, "joue", "--mode", a.mode, "--pixel", "R12L", "--voies", "0"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    evenements = queue.Queue()
    vus = []
    refusees = 0  # pictures refused, from the `erreur` lines

    def lire():
        for ligne in enfant.stdout:
            evenements.put(json.loads(ligne))
        evenements.put(None)

    threading.Thread(target=lire, daemon=True).start()

    def attendre(quoi, delai=20):
        nonlocal refusees
        limite = time.monotonic() + delai
        while True:
            try:
                ev = evenements.get(timeout=max(0.1, limite - time.monotonic()))
            except queue.Empty:
                sys.exit("rien d'attendu de vormel-sdi en %d s" % delai)
            if ev is None:
                sys.exit("vormel-sdi s'est arrêté (statut %s)" % enfant.wait())
            vus.append(ev)
            if ev["ev"] in ("erreur", "note"):
                print(json.dumps(ev, ensure_ascii=False), file=sys.stderr)
                refusees += images_refusees(ev) if ev["ev"] == "erreur" else 0
            elif ev["ev"] in ("couleur", "saut", "repetition", "lecture"):
                print(json.dumps(ev, ensure_ascii=False))
            if quoi(ev):
                return ev

    pret = attendre(lambda e: e["ev"] == "pret")
    largeur, hauteur = pret["largeur"], pret["hauteur"]
    assert pret["octetsEntree"] == largeur * hauteur * 6
    prise = socket.create_connection(("127.0.0.1", pret["port"]))

    entree = enfant.stdin
    entree.write(message(b"COUL", 0, couleur_hdr()))
    entree.write(message(b"SAUT", 3))
    entree.write(message(b"REPT", 5))
    entree.write(message(b"PART", 100))   # no payload: start as soon as the queue is ready
    entree.flush()
    attendre(lambda e: e["ev"] == "couleur")

    for n in range(a.images):
        prise.sendall(image_rvb16(largeur, hauteur, n))

    # The pictures handed to the card: one skipped, one shown twice. Wait until each was taken
    # by the card (`envoyees`) or refused, and each taken was given back, before VIDE.
    attendu = a.images
    calmes = 0

    def fini(e):
        nonlocal calmes
        if e["ev"] != "etat":
            return False
        rendues = e["affichees"] + e["perdues"] >= e["envoyees"]
        if e["envoyees"] + refusees >= attendu and rendues:
            return True
        # Refusals close together are told later in one rate-limited line: once every picture
        # was received and the card has held nothing for three status lines, it is done too.
        calmes = calmes + 1 if e["lu"] >= a.images and e["tampon"] == 0 and rendues else 0
        return calmes >= 3

    dernier = attendre(fini, delai=30)
    entree.write(message(b"VIDE", 0))
    entree.write(message(b"FIN ", 0))
    entree.close()
    attendre(lambda e: e["ev"] == "fin")
    prise.close()
    statut = enfant.wait()
    sauts = [e["n"] for e in vus if e["ev"] == "saut"]
    repetitions = [e["n"] for e in vus if e["ev"] == "repetition"]
    print("bilan : %d reçues, %d affichées, %d perdues, %d refusées, sauts %s, répétitions %s ; statut %d"
          % (dernier["lu"], dernier["affichees"], dernier["perdues"], refusees, sauts, repetitions, statut))
    if statut != 0 or sauts != [3] or repetitions != [5]:
        sys.exit(1)
    if dernier["perdues"] or refusees:
        print("images perdues : %d jetées par la carte (leur heure était passée), %d refusées"
              % (dernier["perdues"], refusees), file=sys.stderr)
        sys.exit(PERTES)
    if dernier["affichees"] != attendu:
        sys.exit(1)


if __name__ == "__main__":
    principal()
