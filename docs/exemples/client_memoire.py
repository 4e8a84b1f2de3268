#!/usr/bin/env python3
"""Images par la mémoire partagée (`--entree memoire`), en R12L : le chemin des images 8K.

  1. `vormel-sdi joue --pixel R12L --entree memoire` ; `pret` donne en plus, à la fin,
     `memoire` (le nom de l'objet de mémoire partagée POSIX), `cases` (combien d'images il
     tient) et `octetsCase` (la taille d'une case : `octetsEntree`, ici du RVB 16 bits) ;
  2. ouverture de l'objet par son nom, avant tout `CASE` (le programme retire le nom au
     premier `CASE` : l'objet reste à qui l'a ouvert) ;
  3. `PART` à l'image 0 ;
  4. pour chaque image : une case rendue (au début toutes le sont), l'image écrite dedans,
     puis `CASE` (valeur : le numéro d'image ; charge : l'index de la case, 4 octets
     petit-boutistes) ; le programme la copie dans une image de la carte et la rend par
     `{"ev":"libre","case":s,"n":n}` : la case peut alors resservir, pas avant ;
  5. attente de l'antenne, `FIN `.

Lancement, depuis la racine du dépôt après la construction :
    python3 docs/exemples/client_memoire.py --programme construction/vormel-sdi
Statut 0 si la carte a rendu toutes les images et si chaque case est revenue.
"""
import argparse
import json
import queue
import struct
import subprocess
import sys
import threading
import time
from multiprocessing import resource_tracker, shared_memory


def message(etiquette, valeur, charge=b""):
    return struct.pack("<4sIq", etiquette, len(charge), valeur) + charge


def image_rvb16(largeur, hauteur, n):
    """RVB 16 bits petit-boutiste, rangées serrées : une teinte unie qui change à chaque image."""
    r, v, b = (n * 9000) % 65536, (n * 4000 + 20000) % 65536, 30000
    return struct.pack("<3H", r, v, b) * (largeur * hauteur)


def ouvrir_cases(nom, taille):
    """L'objet du programme, ouvert par son nom (sans la barre de tête pour SharedMemory).

    Python suivrait l'objet et voudrait le retirer à sa sortie : c'est au programme de le faire.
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
    libres = []       # cases rendues, dans l'ordre
    dernier_etat = {}

    def attendre(quoi, delai=20):
        limite = time.monotonic() + delai
        while True:
            ev = evenements.get(timeout=max(0.1, limite - time.monotonic()))
            if ev is None:
                sys.exit("vormel-sdi s'est arrêté (statut %s)" % enfant.wait())
            if ev["ev"] == "libre":
                libres.append(ev["case"])
            elif ev["ev"] == "etat":
                dernier_etat.update(ev)
            elif ev["ev"] in ("erreur", "lecture"):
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

    attendre(lambda e: e["ev"] == "etat" and e["affichees"] + e["perdues"] >= a.images, delai=30)
    entree.write(message(b"FIN ", 0))
    entree.close()
    attendre(lambda e: e["ev"] == "fin")
    cases.close()
    statut = enfant.wait()
    print("bilan : %d images, %d cases rendues, %d affichées ; statut %d"
          % (a.images, len(libres), dernier_etat.get("affichees", 0), statut))
    sys.exit(0 if statut == 0 and len(libres) == a.images else 1)


if __name__ == "__main__":
    principal()
