#!/usr/bin/env python3
"""Joue un film par ffmpeg, image et son, en v210, 2vuy ou R12L (bibliothèque standard seule).

Un seul ffmpeg décode le film et écrit deux tuyaux : les images (au format de la carte, à la
taille et à la cadence du mode) sur sa sortie standard, le son (48 kHz, entiers de 32 bits)
sur un second tuyau. Chaque tuyau a son propre fil qui le vide sans cesse et envoie ses
messages à vormel-sdi : un fil qui lirait les deux tour à tour se bloquerait tôt ou tard
(ffmpeg attend qu'on vide le tuyau qu'on ne lit pas, pendant qu'on attend l'autre).

  - v210 et 2vuy : chaque image part en `IMG ` sur l'entrée standard ;
  - R12L : ffmpeg écrit du RVB 16 bits (rgb48le), que ce programme recopie sur la porte TCP ;
  - le son part en `SON `, un bloc par image, avec le numéro de l'image où il commence.

Lancement, depuis la racine du dépôt après la construction :
    python3 docs/exemples/film.py --programme construction/vormel-sdi --pixel v210 film.mp4
Statut 0 si la carte a rendu chaque image envoyée.
"""
import argparse
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time


def message(etiquette, valeur, charge=b""):
    return struct.pack("<4sIq", etiquette, len(charge), valeur) + charge


def lire_exactement(flux, n):
    """n octets, ou moins à la fin du flux."""
    morceaux, reste = [], n
    while reste:
        m = flux.read(reste)
        if not m:
            break
        morceaux.append(m)
        reste -= len(m)
    return b"".join(morceaux)


# Ce que ffmpeg écrit pour chaque format : le format de pixel (donné par -pix_fmt, que ffmpeg
# convertit en dernier, après tous les filtres), et le codec. L'encodeur v210 de ffmpeg fait
# lui-même la disposition de la carte.
SORTIES = {
    "v210": ("yuv422p10le", ["-c:v", "v210"]),
    "2vuy": ("uyvy422", ["-c:v", "rawvideo"]),
    "R12L": ("rgb48le", ["-c:v", "rawvideo"]),
}


def commande_ffmpeg(fichier, pret, pixel, champs, fd_son):
    l, h = pret["largeur"], pret["hauteur"]
    format_pixel, codec = SORTIES[pixel]
    # À la cadence du mode, à sa taille (bandes noires si le rapport diffère) ; en YUV, la
    # matrice BT.709 en plage limitée au-delà de 576 lignes, BT.601 en dessous. Entrelacé :
    # deux images à la cadence des trames, tissées en une, la première sur les lignes paires
    # (champ haut d'abord) ou impaires (champ bas d'abord).
    matrice = "" if pixel == "R12L" else ":out_color_matrix=%s:out_range=tv" % ("bt709" if h > 576 else "bt601")
    cadence = "%d/%d" % (pret["echelle"] * (2 if champs else 1), pret["duree"])
    tissage = {"haut": ",interlace=scan=tff", "bas": ",interlace=scan=bff"}.get(champs, "")
    filtres = ("fps=%s,scale=%d:%d:force_original_aspect_ratio=decrease%s,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,"
               "setsar=1%s" % (cadence, l, h, matrice, l, h, tissage))
    c = ["ffmpeg", "-nostdin", "-v", "error", "-i", fichier, "-map", "0:v:0", "-vf", filtres,
         "-pix_fmt", format_pixel] + codec + ["-f", "rawvideo", "pipe:1"]
    if fd_son is not None:
        c += ["-map", "0:a:0", "-ac", str(pret["voies"]), "-ar", "48000", "-c:a", "pcm_s32le", "-f", "s32le",
              "pipe:%d" % fd_son]
    return c


def a_du_son(fichier):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                        "-of", "csv=p=0", fichier], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def principal():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("fichier")
    p.add_argument("--programme", default="vormel-sdi")
    p.add_argument("--carte", type=int, default=0)
    p.add_argument("--mode", default="Hp25")
    p.add_argument("--pixel", default="v210", choices=sorted(SORTIES))
    p.add_argument("--voies", type=int, default=2)
    p.add_argument("--delai", type=int, default=500, help="départ de la première image, en ms après PART")
    p.add_argument("--champs", choices=["haut", "bas"], help="mode entrelacé : le champ qui passe le premier")
    a = p.parse_args()

    voies = a.voies if a_du_son(a.fichier) else 0
    enfant = subprocess.Popen([a.programme, "joue", "--carte", str(a.carte), "--mode", a.mode, "--pixel", a.pixel,
                               "--voies", str(voies)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    evenements = queue.Queue()

    def lire_evenements():
        for ligne in enfant.stdout:
            evenements.put(json.loads(ligne))
        evenements.put(None)

    threading.Thread(target=lire_evenements, daemon=True).start()

    def attendre(quoi, delai=30):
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
    voies, duree, echelle = pret["voies"], pret["duree"], pret["echelle"]
    taille = pret["octetsEntree"] if a.pixel == "R12L" else pret["octets"]

    # L'entrée standard de vormel-sdi est partagée par les deux fils : chaque message y est
    # écrit entier, sous ce verrou.
    verrou = threading.Lock()

    def envoyer(octets):
        with verrou:
            enfant.stdin.write(octets)
            enfant.stdin.flush()

    premiere = 0
    envoyer(message(b"PART", premiere, struct.pack("<q", a.delai * 1000)))
    prise = socket.create_connection(("127.0.0.1", pret["port"])) if a.pixel == "R12L" else None

    lecture_son, ecriture_son = os.pipe() if voies else (None, None)
    ffmpeg = subprocess.Popen(commande_ffmpeg(a.fichier, pret, a.pixel, a.champs, ecriture_son), stdout=subprocess.PIPE,
                              pass_fds=(ecriture_son,) if voies else ())
    if voies:
        os.close(ecriture_son)  # ffmpeg a le sien : la fin du son se verra à sa sortie

    def fil_son():
        # Le bloc de l'image n : de l'échantillon ⌊48000 × n × duree / echelle⌋ au début du suivant.
        with os.fdopen(lecture_son, "rb") as son:
            n = 0
            while True:
                trames = (48000 * (n + 1) * duree) // echelle - (48000 * n * duree) // echelle
                bloc = lire_exactement(son, trames * 4 * voies)
                if not bloc:
                    return
                envoyer(message(b"SON ", premiere + n, bloc))
                n += 1

    son = threading.Thread(target=fil_son) if voies else None
    if son:
        son.start()

    images = 0
    while True:
        image = lire_exactement(ffmpeg.stdout, taille)
        if len(image) < taille:
            break
        if prise:
            prise.sendall(image)  # sans en-tête : la porte numérote les images à la suite
        else:
            envoyer(message(b"IMG ", premiere + images, image))
        images += 1
    ffmpeg.wait()
    if son:
        son.join()

    # Chaque image rendue (montrée ou perdue) avant VIDE, qui viderait la file de la carte.
    dernier = attendre(lambda e: e["ev"] == "etat" and e["affichees"] + e["perdues"] >= images,
                       delai=images * duree / echelle + 20)
    envoyer(message(b"VIDE", 0) + message(b"FIN ", 0))
    enfant.stdin.close()
    attendre(lambda e: e["ev"] == "fin")
    if prise:
        prise.close()
    statut = enfant.wait()
    print("%s : %d images envoyées, %d affichées, %d en retard, %d perdues ; statut %d"
          % (a.pixel, images, dernier["affichees"], dernier["enRetard"], dernier["perdues"], statut))
    sys.exit(0 if statut == 0 and ffmpeg.returncode == 0 and images > 0 else 1)


if __name__ == "__main__":
    principal()
