#!/usr/bin/env python3
"""Images sur la porte TCP, en R12L, avec métadonnées HDR, un saut et une répétition.

  1. `vormel-sdi joue --pixel R12L` (R12L impose l'entrée TCP) ; `pret` donne la porte
     et `octetsEntree`, la taille d'une image RVB 16 bits (largeur × hauteur × 6) ;
  2. connexion à 127.0.0.1:porte ;
  3. `COUL` : BT.2020, PQ (ST 2084), valeurs du moniteur de matriçage ;
  4. `SAUT` pour la 4e image reçue (ordinal 3), `REPT` pour la 6e (ordinal 5) ;
  5. `PART` à l'image 100, puis les images à la suite sur la prise, sans en-tête ;
  6. attente de l'antenne, `VIDE`, `FIN `.

Lancement, depuis la racine du dépôt après la construction :
    python3 docs/exemples/client_tcp.py --programme construction/vormel-sdi
Statut 0 si la carte a rendu exactement les images attendues (20 reçues − 1 sautée
+ 1 répétée = 20) et si le saut et la répétition ont été annoncés.
"""
import argparse
import json
import queue
import socket
import struct
import subprocess
import sys
import threading
import time


def message(etiquette, valeur, charge=b""):
    return struct.pack("<4sIq", etiquette, len(charge), valeur) + charge


def couleur_hdr():
    """L'enregistrement COUL de 112 octets : espace, eotf, drapeaux, réservé, douze réels."""
    return struct.pack("<IIII12d", 2020, 2, 3, 0,
                       0.708, 0.292, 0.170, 0.797, 0.131, 0.046,  # primaires rouge, vert, bleu (x, y)
                       0.3127, 0.3290,                            # point blanc D65
                       1000.0, 0.0001,                            # luminance maxi, mini (cd/m²)
                       1000.0, 400.0)                             # MaxCLL, MaxFALL


def image_rvb16(largeur, hauteur, n):
    """RVB 16 bits petit-boutiste, rangées serrées : une teinte unie qui change à chaque image."""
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

    def lire():
        for ligne in enfant.stdout:
            evenements.put(json.loads(ligne))
        evenements.put(None)

    threading.Thread(target=lire, daemon=True).start()

    def attendre(quoi, delai=20):
        limite = time.monotonic() + delai
        while True:
            ev = evenements.get(timeout=max(0.1, limite - time.monotonic()))
            if ev is None:
                sys.exit("vormel-sdi s'est arrêté (statut %s)" % enfant.wait())
            vus.append(ev)
            if ev["ev"] in ("erreur", "couleur", "saut", "repetition", "lecture"):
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
    entree.write(message(b"PART", 100))   # sans charge : départ dès que la file est prête
    entree.flush()
    attendre(lambda e: e["ev"] == "couleur")

    for n in range(a.images):
        prise.sendall(image_rvb16(largeur, hauteur, n))

    attendu = a.images                    # une sautée, une montrée deux fois
    dernier = attendre(lambda e: e["ev"] == "etat" and e["affichees"] + e["perdues"] >= attendu, delai=30)
    entree.write(message(b"VIDE", 0))
    entree.write(message(b"FIN ", 0))
    entree.close()
    attendre(lambda e: e["ev"] == "fin")
    prise.close()
    statut = enfant.wait()
    sauts = [e["n"] for e in vus if e["ev"] == "saut"]
    repetitions = [e["n"] for e in vus if e["ev"] == "repetition"]
    print("bilan : %d reçues, %d affichées, sauts %s, répétitions %s ; statut %d"
          % (dernier["lu"], dernier["affichees"], sauts, repetitions, statut))
    rendues = dernier["affichees"] + dernier["perdues"]
    sys.exit(0 if statut == 0 and rendues == attendu and sauts == [3] and repetitions == [5] else 1)


if __name__ == "__main__":
    principal()
