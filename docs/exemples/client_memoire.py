#!/usr/bin/env python3
"""Pictures through shared memory (`--entree memoire`), in R12L: the road for 8K pictures.

  1. `vormel-sdi joue --pixel R12L --entree memoire`; `pret` also gives, at its end,
     `memoire` (the name of the POSIX shared-memory object), `cases` (how many pictures it
     holds) and `octetsCase` (the size of one slot: `octetsEntree`, here 16-bit RGB);
  2. open the object by its name, before any `CASE` (the program removes the name at the
     first `CASE`: the object stays with whoever opened it);
  3. `PART` at picture 0;
  4. for each picture: a slot given back (at first all of them are), the picture written
     into it, then `CASE` (value: the picture number; payload: the slot index, 4 bytes
     little-endian); the program copies it into a card frame and gives it back with
     `{"ev":"libre","case":s,"n":n}`: the slot may be used again then, not before;
  5. wait until the card has given the pictures back, `FIN `.

Run it from the repository root after the build:
    python3 docs/exemples/client_memoire.py --programme construction/vormel-sdi

Exit status: 0 when the card gave back every picture, all shown (late counts as shown), and
every slot came back; 3 when pictures were lost (dropped by the card, `etat`'s `perdues`, or
refused, an `erreur` "image refusée ..."), said on standard error; 1 otherwise.
"""
import argparse
import json
import queue
import re
import struct
import subprocess
import sys
import threading
import time
from multiprocessing import resource_tracker, shared_memory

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


def image_rvb16(largeur, hauteur, n):
    """16-bit little-endian RGB, tight rows: one flat colour that changes on each picture."""
    r, v, b = (n * 9000) % 65536, (n * 4000 + 20000) % 65536, 30000
    return struct.pack("<3H", r, v, b) * (largeur * hauteur)


def ouvrir_cases(nom, taille):
    """The program's object, opened by its name (without the leading slash, for SharedMemory).

    Python would track the object and remove it when it exits: that is the program's job.
    """
    cases = shared_memory.SharedMemory(name=nom.lstrip("/"))
    resource_tracker.unregister(cases._name, "shared_memory")
    assert cases.size >= taille
    return cases


def principal():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--programme", default="vormel-sdi")
    p.add_argument("--mode", default="Hp25")
    p.add_argument("--images", type=int, default=20)
    a = p.parse_args()

    enfant = subprocess.Popen([a.programme, "joue", "--mode", a.mode, "--pixel", "R12L", "--voies", "0",
                               "--entree", "memoire"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    evenements = queue.Queue()

    def lire():
        for ligne in enfant.stdout:
            evenements.put(json.loads(ligne))
        evenements.put(None)

    threading.Thread(target=lire, daemon=True).start()
    libres = []       # slots given back, in order
    dernier_etat = {}
    refusees = 0      # pictures refused, from the `erreur` lines (each comes before its `libre`)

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
            if ev["ev"] == "libre":
                libres.append(ev["case"])
            elif ev["ev"] == "etat":
                dernier_etat.update(ev)
            elif ev["ev"] in ("erreur", "note"):
                print(json.dumps(ev, ensure_ascii=False), file=sys.stderr)
                refusees += images_refusees(ev) if ev["ev"] == "erreur" else 0
            elif ev["ev"] == "lecture":
                print(json.dumps(ev, ensure_ascii=False))
            if quoi(ev):
                return ev

    pret = attendre(lambda e: e["ev"] == "pret")
    if "memoire" not in pret:
        sys.exit("ce vormel-sdi ne connaît pas --entree memoire")
    largeur, hauteur = pret["largeur"], pret["hauteur"]
    nombre, taille = pret["cases"], pret["octetsCase"]
    assert taille == pret["octetsEntree"] == largeur * hauteur * 6
    cases = ouvrir_cases(pret["memoire"], nombre * taille)

    entree = enfant.stdin
    entree.write(message(b"PART", 0))
    entree.flush()
    disponibles = list(range(nombre))
    rendues = 0
    for n in range(a.images):
        while not disponibles:
            attendre(lambda e: e["ev"] == "libre")
            disponibles.extend(libres[rendues:])
            rendues = len(libres)
        s = disponibles.pop(0)
        cases.buf[s * taille:(s + 1) * taille] = image_rvb16(largeur, hauteur, n)
        entree.write(message(b"CASE", n, struct.pack("<I", s)))
        entree.flush()

    # Every slot back means every picture was placed or refused; then wait until each picture
    # the card took (`envoyees`) was given back, shown or dropped, before FIN.
    while len(libres) < a.images:
        attendre(lambda e: e["ev"] == "libre")
    attendre(lambda e: e["ev"] == "etat" and e["envoyees"] + refusees >= a.images
             and e["affichees"] + e["perdues"] >= e["envoyees"], delai=30)
    entree.write(message(b"FIN ", 0))
    entree.close()
    attendre(lambda e: e["ev"] == "fin")
    cases.close()
    statut = enfant.wait()
    perdues = dernier_etat.get("perdues", 0)
    print("bilan : %d images, %d cases rendues, %d affichées, %d perdues, %d refusées ; statut %d"
          % (a.images, len(libres), dernier_etat.get("affichees", 0), perdues, refusees, statut))
    if statut != 0 or len(libres) != a.images:
        sys.exit(1)
    if perdues or refusees:
        print("images perdues : %d jetées par la carte (leur heure était passée), %d refusées"
              % (perdues, refusees), file=sys.stderr)
        sys.exit(PERTES)


if __name__ == "__main__":
    principal()
