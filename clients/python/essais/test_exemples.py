"""Les exemples de la bibliothèque, tels qu'un auteur les lance : un film avec son, par chaque entrée.

Un film d'essai d'une demi-seconde (ffmpeg), joué en mode « lent » ; le journal de la carte
doit montrer chaque image annoncée par l'exemple, et chaque bloc de son. Une image refusée
par la carte fait sortir l'exemple avec le statut 3, qu'il explique sur sa sortie d'erreur.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import unittest

from essais.soutien import exige_programme, installation

RACINE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Exemples(unittest.TestCase):
    def jouer(self, exemple: str, carte=None, *options: str) -> "tuple[subprocess.CompletedProcess[str], object]":
        programme = exige_programme(self)
        if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
            self.skipTest("ffmpeg absent")
        inst = installation(self, carte)
        film = inst.chemin("film.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=50:duration=0.5",
                        "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.5", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", film], check=True, timeout=60)
        r = subprocess.run([sys.executable, os.path.join(RACINE, "exemples", exemple), "--programme", programme,
                            "--mode", "lent", *options, film], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONPATH=RACINE, **inst.env))
        return r, inst

    def verifier(self, exemple: str, *options: str) -> None:
        """Chaque image annoncée arrive à la carte avec son numéro ; une image perdue (un parent
        en retard sur une machine chargée) fait le statut 3, et seulement elle."""
        r, inst = self.jouer(exemple, None, *options)
        bilan = re.match(r"(\d+) images, (\d+) affichées, \d+ en retard, (\d+) perdues ; statut 0$", r.stdout)
        self.assertIsNotNone(bilan, r.stdout + r.stderr)
        images, affichees, perdues = (int(x) for x in bilan.groups())
        self.assertGreaterEqual(images, 20)
        lignes = inst.journal("image")
        self.assertEqual(sorted(l["temps"] // l["duree"] for l in lignes), list(range(images)))
        self.assertEqual(sum(1 for l in lignes if l["resultat"] in ("completee", "retard")), affichees)
        self.assertEqual(sum(1 for l in lignes if l["resultat"] == "perdue"), perdues)
        self.assertEqual(affichees + perdues, images)
        self.assertEqual(r.returncode, 3 if perdues else 0, r.stdout + r.stderr)
        self.assertGreaterEqual(len(inst.journal("echantillons")), images)

    def test_standard(self):
        self.verifier("film_standard.py", "--pixel", "v210")

    def test_tcp(self):
        self.verifier("film_tcp.py")

    def test_memoire(self):
        self.verifier("film_memoire.py")

    def test_perte_statut_3(self):
        r, _ = self.jouer("film_standard.py", {"pannes": {"refuse": [2]}}, "--pixel", "2vuy")
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn("images perdues : 1", r.stderr)


if __name__ == "__main__":
    unittest.main()
