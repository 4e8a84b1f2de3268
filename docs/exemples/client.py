#!/usr/bin/env python3
"""Un client minimal de vormel-sdi, en Python 3 (bibliothèque standard seule).

Il fait ce que fait toute application parente :
  1. `vormel-sdi liste` : trouver la carte et le mode ;
  2. `vormel-sdi joue` : lire `pret`, qui donne la taille exacte des images ;
  3. `PART` avec un délai de départ, puis pour chaque image son bloc `SON ` et son `IMG ` ;
  4. suivre les lignes `etat` jusqu'à ce que la carte ait montré chaque image ;
  5. `VIDE`, `FIN `, et la ligne `fin`.

Lancement, depuis la racine du dépôt après la construction (outils/construire) :
    python3 docs/exemples/client.py --programme construction/vormel-sdi
Sans carte DeckLink, vormel-sdi joue sur la carte virtuelle. Statut 0 si vormel-sdi a fini
normalement et que la carte a rendu chaque image (le bilan dit combien en retard ou perdues).
"""
import argparse
import json
import math
import queue
import struct
import subprocess
import sys
import threading
import time


def message(etiquette, valeur, charge=b""):
    """En-tête de 16 octets (étiquette, taille LE 32 bits, valeur LE 64 bits signée) + charge."""
    return struct.pack("<4sIq", etiquette, len(charge), valeur) + charge


def image_2vuy(largeur, hauteur, n):
    """Une image 2vuy (UYVY 8 bits) : fond gris, une barre blanche qui avance à chaque image."""
    gris = bytes([128, 110, 128, 110]) * (largeur // 2)   # Cb, Y, Cr, Y
    blanc = bytes([128, 235, 128, 235])
    x = (n * 16) % (largeur - 64) // 2 * 2                 # position paire : chrominance partagée
    rangee = gris[: x * 2] + blanc * 32 + gris[(x + 64) * 2:]
    return gris * (hauteur // 2) + rangee * (hauteur - hauteur // 2)


def bloc_son(n, duree, echelle, voies):
    """1 kHz, 32 bits signés LE, 48 kHz ; le bloc de l'image n commence à n × duree."""
    debut = n * duree * 48000 // echelle
    fin = (n + 1) * duree * 48000 // echelle
    valeurs = []
    for s in range(debut, fin):
        v = int(0.25 * 2147483647 * math.sin(2 * math.pi * 1000 * s / 48000))
        valeurs.extend([v] * voies)
    return struct.pack("<%di" % len(valeurs), *valeurs)


def principal():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--programme", default="vormel-sdi", help="chemin de vormel-sdi")
    p.add_argument("--carte", type=int, default=0)
    p.add_argument("--mode", default="Hp25")
    p.add_argument("--images", type=int, default=50)
    p.add_argument("--voies", type=int, default=2)
    a = p.parse_args()

    # 1. L'inventaire.
    inventaire = json.loads(subprocess.run([a.programme, "liste"], capture_output=True, check=True).stdout)
    if not inventaire["pilote"]:
        sys.exit("pilote absent")
    carte = next(c for c in inventaire["cartes"] if c["index"] == a.carte)
    mode = next(m for m in carte["modes"] if m["id"] == a.mode)
    print("carte %d : %s, mode %s (%s)" % (carte["index"], carte["nom"], mode["id"], mode["nom"]))
    if not mode["2vuy"]:
        sys.exit("ce mode ne sort pas en 2vuy")

    # 2. joue, et un fil qui lit chaque ligne d'événement (il faut toujours lire la sortie :
    # un tuyau plein bloquerait le programme).
    enfant = subprocess.Popen([a.programme, "joue", "--carte", str(a.carte), "--mode", a.mode, "--pixel", "2vuy",
                               "--voies", str(a.voies), "--avance", "4"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    evenements = queue.Queue()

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
            if ev["ev"] == "erreur":
                print("erreur :", ev["quoi"], file=sys.stderr)
            if quoi(ev):
                return ev

    pret = attendre(lambda e: e["ev"] == "pret")
    largeur, hauteur, octets = pret["largeur"], pret["hauteur"], pret["octets"]
    duree, echelle, voies = pret["duree"], pret["echelle"], pret["voies"]
    assert octets == largeur * 2 * hauteur  # 2vuy : rangee = largeur × 2

    # 3. PART : la séance commence à l'image 0, à l'antenne dans 500 ms (délai en µs).
    entree = enfant.stdin
    entree.write(message(b"PART", 0, struct.pack("<q", 500_000)))
    for n in range(a.images):
        if voies:
            entree.write(message(b"SON ", n, bloc_son(n, duree, echelle, voies)))
        entree.write(message(b"IMG ", n, image_2vuy(largeur, hauteur, n)))
    entree.flush()

    # 4. Attendre que chaque image ait été montrée (ou perdue) avant VIDE : VIDE et FIN
    # arrêtent la carte et jettent ce qui est encore dans sa file.
    def etat(e):
        if e["ev"] != "etat":
            return False
        print("image %(image)d, tampon %(tampon)d, affichées %(affichees)d, en retard %(enRetard)d, perdues %(perdues)d" % e)
        return e["affichees"] + e["perdues"] >= a.images

    dernier = attendre(etat, delai=a.images * duree / echelle + 10)

    # 5. VIDE puis FIN ; le programme répond vide, puis fin, et sort avec le statut 0.
    entree.write(message(b"VIDE", 0))
    entree.write(message(b"FIN ", 0))
    entree.close()
    attendre(lambda e: e["ev"] == "fin")
    statut = enfant.wait()
    print("bilan : %d envoyées, %d affichées, %d en retard, %d perdues ; statut %d"
          % (a.images, dernier["affichees"], dernier["enRetard"], dernier["perdues"], statut))
    sys.exit(0 if statut == 0 and dernier["affichees"] + dernier["perdues"] == a.images else 1)


if __name__ == "__main__":
    principal()
