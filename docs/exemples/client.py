#!/usr/bin/env python3
"""A minimal vormel-sdi client, in Python 3 (standard library only).

It does what every parent application does:
  1. `vormel-sdi liste`: find the card and the mode;
  2. `vormel-sdi joue`: read `pret`, which gives the exact size of a picture;
  3. `PART` with a start delay, then for each picture its `SON ` block and its `IMG `;
  4. follow the `etat` lines until the card has given back every picture it took;
  5. `VIDE`, `FIN `, and the `fin` line.

Run it from the repository root after the build (outils/construire):
    python3 docs/exemples/client.py --programme construction/vormel-sdi
Without a DeckLink card, vormel-sdi plays on the virtual card.

Exit status: 0 when vormel-sdi ended normally and every picture was shown (a picture shown
late was shown: it is counted in the summary, not as a loss); 3 when pictures were lost
(dropped by the card because their time had passed, `etat`'s `perdues`, or refused, an
`erreur` "image refusée ..."), said on standard error; 1 when the session itself failed.
"""
import argparse
import json
import math
import queue
import re
import struct
import subprocess
import sys
import threading
import time

PERTES = 3  # exit status: the session went through, but pictures were lost


def message(etiquette, valeur, charge=b""):
    """16-byte header (tag, LE 32-bit size, LE signed 64-bit value) + payload."""
    return struct.pack("<4sIq", etiquette, len(charge), valeur) + charge


def images_refusees(ev):
    """How many pictures an `erreur` line says were refused: 1, plus those a rate-limited line
    reports as silenced since the previous one; 0 for any other error."""
    quoi = ev["quoi"]
    if not quoi.startswith(("image refusée", "image TCP refusée")):
        return 0
    tues = re.search(r"\(et (\d+) de plus, tues", quoi)
    return 1 + (int(tues.group(1)) if tues else 0)


def image_2vuy(largeur, hauteur, n):
    """A 2vuy picture (8-bit UYVY): grey background, a white bar that moves on each picture."""
    gris = bytes([128, 110, 128, 110]) * (largeur // 2)   # Cb, Y, Cr, Y
    blanc = bytes([128, 235, 128, 235])
    x = (n * 16) % (largeur - 64) // 2 * 2                 # even position: shared chroma
    rangee = gris[: x * 2] + blanc * 32 + gris[(x + 64) * 2:]
    return gris * (hauteur // 2) + rangee * (hauteur - hauteur // 2)


def bloc_son(n, duree, echelle, voies):
    """1 kHz, signed 32-bit LE, 48 kHz; the block of picture n starts at n × duree."""
    debut = n * duree * 48000 // echelle
    fin = (n + 1) * duree * 48000 // echelle
    valeurs = []
    for s in range(debut, fin):
        v = int(0.25 * 2147483647 * math.sin(2 * math.pi * 1000 * s / 48000))
        valeurs.extend([v] * voies)
    return struct.pack("<%di" % len(valeurs), *valeurs)


def principal():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--programme", default="vormel-sdi", help="path of vormel-sdi")
    p.add_argument("--carte", type=int, default=0)
    p.add_argument("--mode", default="Hp25")
    p.add_argument("--images", type=int, default=50)
    p.add_argument("--voies", type=int, default=2)
    a = p.parse_args()

    # 1. The inventory.
    inventaire = json.loads(subprocess.run([a.programme, "liste"], capture_output=True, check=True).stdout)
    if not inventaire["pilote"]:
        sys.exit("pilote absent")
    carte = next(c for c in inventaire["cartes"] if c["index"] == a.carte)
    mode = next(m for m in carte["modes"] if m["id"] == a.mode)
    print("carte %d : %s, mode %s (%s)" % (carte["index"], carte["nom"], mode["id"], mode["nom"]))
    if not mode["2vuy"]:
        sys.exit("ce mode ne sort pas en 2vuy")

    # 2. joue, and a thread that reads every event line (the output must always be read: a
    # full pipe would block the program).
    enfant = subprocess.Popen([a.programme, "joue", "--carte", str(a.carte), "--mode", a.mode, "--pixel", "2vuy",
                               "--voies", str(a.voies), "--avance", "4"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    evenements = queue.Queue()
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
            if ev["ev"] in ("erreur", "note"):
                print(ev["ev"], ":", ev["quoi"], file=sys.stderr)
            if ev["ev"] == "erreur":
                refusees += images_refusees(ev)
            if quoi(ev):
                return ev

    pret = attendre(lambda e: e["ev"] == "pret")
    largeur, hauteur, octets = pret["largeur"], pret["hauteur"], pret["octets"]
    duree, echelle, voies = pret["duree"], pret["echelle"], pret["voies"]
    assert octets == largeur * 2 * hauteur  # 2vuy: rangee = largeur × 2

    # 3. PART: the run starts at picture 0, on air in 500 ms (delay in µs).
    entree = enfant.stdin
    entree.write(message(b"PART", 0, struct.pack("<q", 500_000)))
    for n in range(a.images):
        if voies:
            entree.write(message(b"SON ", n, bloc_son(n, duree, echelle, voies)))
        entree.write(message(b"IMG ", n, image_2vuy(largeur, hauteur, n)))
    entree.flush()

    # 4. Wait until every picture was either refused or taken by the card (`envoyees`), and
    # every picture taken was given back, shown or dropped, before VIDE: VIDE and FIN stop the
    # card and throw away what is still in its queue.
    def etat(e):
        if e["ev"] != "etat":
            return False
        print("image %(image)d, tampon %(tampon)d, affichées %(affichees)d, en retard %(enRetard)d, perdues %(perdues)d" % e)
        return e["envoyees"] + refusees >= a.images and e["affichees"] + e["perdues"] >= e["envoyees"]

    dernier = attendre(etat, delai=a.images * duree / echelle + 10)

    # 5. VIDE then FIN; the program answers vide, then fin, and exits with status 0.
    entree.write(message(b"VIDE", 0))
    entree.write(message(b"FIN ", 0))
    entree.close()
    attendre(lambda e: e["ev"] == "fin")
    statut = enfant.wait()
    print("bilan : %d envoyées, %d affichées, %d en retard, %d perdues, %d refusées ; statut %d"
          % (a.images, dernier["affichees"], dernier["enRetard"], dernier["perdues"], refusees, statut))
    if statut != 0:
        sys.exit(1)
    if dernier["perdues"] or refusees:
        print("images perdues : %d jetées par la carte (leur heure était passée), %d refusées"
              % (dernier["perdues"], refusees), file=sys.stderr)
        sys.exit(PERTES)


if __name__ == "__main__":
    principal()
