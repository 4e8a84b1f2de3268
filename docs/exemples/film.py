#!/usr/bin/env python3
"""Plays a film through ffmpeg, picture and sound, in v210, 2vuy or R12L (standard library only).

One ffmpeg decodes the film and writes two pipes: the pictures (in the card's layout, at the
mode's size and rate) on its standard output, the sound (48 kHz, 32-bit integers) on a second
pipe. Each pipe has a thread of its own that empties it all the time: a single thread reading
the two in turn would sooner or later block (ffmpeg waits for the pipe nobody reads to be
emptied, while the reader waits on the other one).

  - v210 and 2vuy: each picture goes as an `IMG ` on standard input;
  - R12L: ffmpeg writes 16-bit RGB (rgb48le), copied by this program to the TCP port;
  - the sound goes as `SON `, one block per picture, with the number of the picture where it
    starts. A card takes only so much audio ahead of what it plays (2 s on the virtual card;
    beyond that a block is cut, and an `erreur` says so): the blocks are held here and sent at
    most AVANCE_SON_MS ahead of the pictures sent, themselves at most a few frames ahead of
    the card.

Run it from the repository root after the build:
    python3 docs/exemples/film.py --programme construction/vormel-sdi --pixel v210 film.mp4

Exit status: 0 when the card gave back every picture sent, all shown (a picture shown late
was shown: it is counted, not a loss); 3 when pictures were lost (dropped by the card,
`etat`'s `perdues`, or refused, an `erreur` "image refusée ..." or "image TCP refusée ..."),
said on standard error; 1 when the session failed.
"""
import argparse
import collections
import json
import os
import queue
import re
import socket
import struct
import subprocess
import sys
import threading
import time

PERTES = 3            # exit status: the session went through, but pictures were lost
AVANCE_SON_MS = 1000  # how far audio is sent ahead of the pictures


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


def lire_exactement(flux, n):
    """n bytes, or fewer at the end of the stream."""
    morceaux, reste = [], n
    while reste:
        m = flux.read(reste)
        if not m:
            break
        morceaux.append(m)
        reste -= len(m)
    return b"".join(morceaux)


# What ffmpeg writes for each format: the pixel format (given by -pix_fmt, which ffmpeg
# converts to last, after every filter), and the codec. ffmpeg's v210 encoder makes the
# card's layout itself.
SORTIES = {
    "v210": ("yuv422p10le", ["-c:v", "v210"]),
    "2vuy": ("uyvy422", ["-c:v", "rawvideo"]),
    "R12L": ("rgb48le", ["-c:v", "rawvideo"]),
}


def commande_ffmpeg(fichier, pret, pixel, champs, fd_son):
    l, h = pret["largeur"], pret["hauteur"]
    format_pixel, codec = SORTIES[pixel]
    # At the mode's rate and size (black bars if the aspect ratio differs); in YUV, the BT.709
    # matrix in narrow range above 576 lines, BT.601 below. Interlaced: two pictures at the
    # field rate, woven into one, the first on the even lines (top field first) or the odd
    # lines (bottom field first).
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


class CadenceSon:
    """Audio held back against the pictures: the reader puts each block here as soon as ffmpeg
    gives it (ffmpeg must never wait on the sound pipe), and the sender takes block n only once
    picture n - avance has been sent. When the pictures are over, blocks within `avance` of the
    last one still go; later ones would play after the last picture, which VIDE cuts anyway."""

    def __init__(self, avance):
        self.avance = avance
        self.condition = threading.Condition()
        self.blocs = collections.deque()  # (n, block) read, not yet sent
        self.images = 0                   # pictures sent
        self.fin_images = self.fin_son = False

    def ajouter(self, n, bloc):
        with self.condition:
            self.blocs.append((n, bloc))
            self.condition.notify_all()

    def image_envoyee(self, images):
        with self.condition:
            self.images = images
            self.condition.notify_all()

    def finir(self, images=False, son=False):
        with self.condition:
            self.fin_images |= images
            self.fin_son |= son
            self.condition.notify_all()

    def prochain(self):
        """The next block to send, waiting for its turn; None when there is nothing more."""
        with self.condition:
            while True:
                if self.blocs and self.blocs[0][0] < self.images + self.avance:
                    return self.blocs.popleft()
                if self.blocs and self.fin_images:
                    self.blocs.clear()  # past the last picture by more than `avance`
                    continue
                if self.fin_son and not self.blocs:
                    return None
                self.condition.wait()


def principal():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("fichier")
    p.add_argument("--programme", default="vormel-sdi")
    p.add_argument("--carte", type=int, default=0)
    p.add_argument("--mode", default="Hp25")
    p.add_argument("--pixel", default="v210", choices=sorted(SORTIES))
    p.add_argument("--voies", type=int, default=2)
    p.add_argument("--delai", type=int, default=500, help="start of the first picture, in ms after PART")
    p.add_argument("--champs", choices=["haut", "bas"], help="interlaced mode: the field shown first")
    a = p.parse_args()

    voies = a.voies if a_du_son(a.fichier) else 0
    enfant = subprocess.Popen([a.programme, "joue", "--carte", str(a.carte), "--mode", a.mode, "--pixel", a.pixel,
                               "--voies", str(voies)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    evenements = queue.Queue()
    refusees = 0  # pictures refused, from the `erreur` lines

    def lire_evenements():
        for ligne in enfant.stdout:
            evenements.put(json.loads(ligne))
        evenements.put(None)

    threading.Thread(target=lire_evenements, daemon=True).start()

    def attendre(quoi, delai=30):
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
    voies, duree, echelle = pret["voies"], pret["duree"], pret["echelle"]
    taille = pret["octetsEntree"] if a.pixel == "R12L" else pret["octets"]

    # vormel-sdi's standard input is shared by the threads: each message is written whole,
    # under this lock.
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
        os.close(ecriture_son)  # ffmpeg has its own: the end of the sound shows when it exits

    # At least one picture's worth: the audio of the next picture always goes before it.
    cadence = CadenceSon(max(1, AVANCE_SON_MS * echelle // (1000 * duree)))

    def lire_son():
        # The block of picture n: from sample ⌊48000 × n × duree / echelle⌋ to the start of the next.
        with os.fdopen(lecture_son, "rb") as son:
            n = 0
            while True:
                trames = (48000 * (n + 1) * duree) // echelle - (48000 * n * duree) // echelle
                bloc = lire_exactement(son, trames * 4 * voies)
                if not bloc:
                    break
                cadence.ajouter(n, bloc)
                n += 1
        cadence.finir(son=True)

    def envoyer_son():
        while (suivant := cadence.prochain()) is not None:
            n, bloc = suivant
            envoyer(message(b"SON ", premiere + n, bloc))

    fils_son = [threading.Thread(target=lire_son), threading.Thread(target=envoyer_son)] if voies else []
    for fil in fils_son:
        fil.start()

    # The pictures go as fast as vormel-sdi takes them: its writes (IMG or the TCP port) wait
    # while every card frame is queued, so they stay a few frames ahead of the card.
    images = 0
    while True:
        image = lire_exactement(ffmpeg.stdout, taille)
        if len(image) < taille:
            break
        if prise:
            prise.sendall(image)  # no header: the port numbers the pictures one after the other
        else:
            envoyer(message(b"IMG ", premiere + images, image))
        images += 1
        cadence.image_envoyee(images)
    cadence.finir(images=True)
    ffmpeg.wait()
    for fil in fils_son:
        fil.join()

    # Every picture taken by the card (`envoyees`) or refused, and every one taken given back,
    # shown or dropped, before VIDE, which would empty the card's queue.
    dernier = attendre(lambda e: e["ev"] == "etat" and e["envoyees"] + refusees >= images
                       and e["affichees"] + e["perdues"] >= e["envoyees"], delai=images * duree / echelle + 20)
    envoyer(message(b"VIDE", 0) + message(b"FIN ", 0))
    enfant.stdin.close()
    attendre(lambda e: e["ev"] == "fin")
    if prise:
        prise.close()
    statut = enfant.wait()
    print("%s : %d images envoyées, %d affichées, %d en retard, %d perdues ; statut %d"
          % (a.pixel, images, dernier["affichees"], dernier["enRetard"], dernier["perdues"], statut))
    if statut != 0 or ffmpeg.returncode != 0 or images == 0:
        sys.exit(1)
    if dernier["perdues"] or refusees:
        print("images perdues : %d jetées par la carte (leur heure était passée), %d refusées"
              % (dernier["perdues"], refusees), file=sys.stderr)
        sys.exit(PERTES)


if __name__ == "__main__":
    principal()
