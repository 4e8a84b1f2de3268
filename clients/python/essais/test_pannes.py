"""Ce qui tourne mal : un enfant qui meurt, un enfant qui ne lit plus, un parent qui s'arrête tôt, un délai."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import vormel
from essais.soutien import SANS_VERSION, exige_programme, faux_programme, installation, vivant

# Écrit pret (des images de 1 Mo) puis ne lit plus jamais son entrée, ni ne sort de lui-même.
SOURD = SANS_VERSION + '''
pret = dict(PRET, octets=1 << 20, octetsEntree=1 << 20)
signal = __import__("signal"); signal.signal(signal.SIGTERM, signal.SIG_IGN)
dire(**pret)
time.sleep(300)
'''


class Pannes(unittest.TestCase):
    def test_enfant_tue_pendant_la_seance(self):
        inst = installation(self)
        s = vormel.joue(mode="lent", pixel="2vuy", programme=exige_programme(self), env=inst.env)
        self.addCleanup(s.fermer)
        s.part(0)
        os.kill(s.pid, signal.SIGKILL)
        with self.assertRaises(vormel.EnfantMort) as e:
            s.attendre_rendues(1000, delai=30)
        self.assertEqual(e.exception.statut, -signal.SIGKILL)
        with self.assertRaises(vormel.EnfantMort):  # l'écriture aussi le dit, dès que le tuyau est cassé
            for n in range(1000):
                s.img(n, bytes(s.pret.octets))
        s.fermer()

    def test_ecriture_bloquee_annulee_par_la_fermeture(self):
        s = vormel.joue(programme=faux_programme(self, SOURD))
        self.addCleanup(s.fermer)
        issue = []

        def ecrire():
            try:
                for n in range(100):  # bien plus que le tuyau n'en tient
                    s.img(n, bytes(s.pret.octets))
                issue.append("fini")
            except vormel.SeanceFermee as e:
                issue.append(e)

        fil = threading.Thread(target=ecrire)
        fil.start()
        time.sleep(0.5)
        self.assertTrue(fil.is_alive())
        pid = s.pid
        s.fermer(grace=1.0)
        fil.join(20)
        self.assertFalse(fil.is_alive())
        self.assertIsInstance(issue[0], vormel.SeanceFermee)
        self.assertFalse(vivant(pid))  # sourd au FIN et à SIGTERM : tué après la grâce
        with self.assertRaises(vormel.SeanceFermee):
            s.vide()

    def test_fin_qui_ne_vient_pas(self):
        s = vormel.joue(programme=faux_programme(self, SOURD))
        self.addCleanup(s.fermer)
        with self.assertRaises(vormel.DelaiDepasse):
            s.fin(delai=1)
        s.fermer(grace=0.5)
        self.assertFalse(vivant(s.pid))

    def test_evenements_bornes(self):
        s = vormel.joue(programme=faux_programme(self, SOURD))
        self.addCleanup(s.fermer, 0.5)
        self.assertEqual(next(s.evenements()).ev, "pret")
        with self.assertRaises(vormel.DelaiDepasse):
            next(s.evenements(delai=0.5))
        with self.assertRaises(vormel.DelaiDepasse):
            s.attendre("lecture", delai=0.5)

    def test_fermer_depuis_un_rappel(self):
        inst = installation(self)
        fautes = []
        crochet, threading.excepthook = threading.excepthook, fautes.append
        self.addCleanup(setattr, threading, "excepthook", crochet)
        with vormel.joue(mode="lent", pixel="2vuy", programme=exige_programme(self), env=inst.env) as s:
            s.sur(vormel.Lecture, lambda e: s.fermer(grace=5.0))
            s.part(0)
            # Le rappel ferme la séance dès que la carte part, après les premières images : sur
            # une machine chargée, cela peut arriver pendant les envois, qui échouent alors de
            # même ; dans tous les cas, la séance finit fermée.
            with self.assertRaises(vormel.SeanceFermee):
                for n in range(20):
                    s.img(n, bytes(s.pret.octets))
                s.attendre_rendues(1000)
        self.assertEqual(s.statut, 0)  # FIN derrière les images envoyées : l'enfant les joue et sort de lui-même
        self.assertEqual(fautes, [])

    def test_parent_qui_s_arrete_tot(self):
        """Un parent qui sort sans fin (oubli, exception dans le with) : l'enfant finit avec lui."""
        programme = exige_programme(self)
        inst = installation(self)
        cas = {
            "oubli": "s = vormel.joue(mode='lent', programme=%r)\nprint(s.pid, flush=True)\nsys.exit(0)",
            "exception": "with vormel.joue(mode='lent', programme=%r) as s:\n"
                         "    print(s.pid, flush=True)\n    raise RuntimeError('le parent échoue')",
        }
        racine = os.path.dirname(os.path.dirname(os.path.abspath(vormel.__file__)))
        for nom, corps in cas.items():
            with self.subTest(nom):
                script = "import sys, vormel\n" + corps % programme
                parent = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                                        env=dict(os.environ, PYTHONPATH=racine, **inst.env))
                self.assertNotEqual(parent.stdout.strip(), "", parent.stderr)
                pid = int(parent.stdout.split()[0])
                # Fini par le parent avant sa sortie (sans lui, il ne verrait la mort du parent qu'après).
                self.assertFalse(vivant(pid), "vormel-sdi %d survit à son parent" % pid)
        # Chaque enfant a rendu la carte proprement (FIN reçu, pas tué) : la sortie est rendue.
        self.assertEqual(len(inst.journal("finSortie")), len(cas))


if __name__ == "__main__":
    unittest.main()
