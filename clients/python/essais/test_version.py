"""La version et la révision du programme : `--version` quand il le connaît, `pret` et `etat` sinon."""
from __future__ import annotations

import logging
import os
import unittest

import vormel
from vormel import version as v
from essais.soutien import exige_programme, faux_programme, installation, revision

# Répond à --version par FAUX_VERSION (ou l'usage et le statut 2 sans elle) ; en joue, un pret
# avec ou sans coul, une ligne etat avec ou sans position, puis fin à la fin de l'entrée.
FAUX = '''
if sys.argv[1:2] == ["--version"]:
    if "FAUX_VERSION" not in os.environ:
        sys.stderr.write("usage : vormel-sdi liste | joue ...\\n"); sys.exit(2)
    print(os.environ["FAUX_VERSION"]); sys.exit(0)
pret = dict(PRET)
if os.environ.get("FAUX_SANS_COUL"):
    del pret["coul"]
dire(**pret)
etat = dict(ev="etat", seance=0, lecture=False, image=-1, lu=0, tampon=0, tamponSon=0, envoyees=0,
            affichees=0, enRetard=0, perdues=0)
if not os.environ.get("FAUX_SANS_POSITION"):
    etat["position"] = -1
dire(**etat)
sys.stdin.buffer.read()
dire(ev="fin")
'''


class Version(unittest.TestCase):
    def avertissements(self, faire):
        """Ce que la bibliothèque dit au niveau WARNING pendant `faire()`, et son résultat."""
        with self.assertLogs("vormel", logging.DEBUG) as journal:
            resultat = faire()
        return [r.getMessage() for r in journal.records if r.levelno >= logging.WARNING], resultat

    def test_revision_de_chaque_reponse(self):
        cas = [
            # FAUX_VERSION, sans coul, sans position → version lue, révision, un avertissement
            ("vormel-sdi 0.1 révision 4", False, False, v.Version("0.1", 4), 4, False),
            ("vormel-sdi 0.1 révision 3", True, True, v.Version("0.1", 3), 3, True),
            ("vormel-sdi 0.2 révision 4", False, False, v.Version("0.2", 4), 4, True),
            (None, False, False, None, 4, False),
            (None, False, True, None, 3, True),
            (None, True, True, None, 1, True),
            ("vormel-sdi sans révision", False, False, None, 4, False),  # une ligne inconnue : comme absente
        ]
        for ligne, sans_coul, sans_position, version, rev, averti in cas:
            with self.subTest(ligne=ligne, sans_coul=sans_coul, sans_position=sans_position):
                env = {"FAUX_VERSION": ligne, "FAUX_SANS_COUL": "1" if sans_coul else None,
                       "FAUX_SANS_POSITION": "1" if sans_position else None}
                faux = faux_programme(self, FAUX)

                def seance():
                    with vormel.joue(mode="lent", programme=faux, env=env) as s:
                        s.attendre(vormel.Etat, depuis=0)
                        return s.version, s.revision, s.fin()

                messages, (lue, deduite, statut) = self.avertissements(seance)
                self.assertEqual((lue, deduite, statut), (version, rev, 0))
                self.assertEqual(bool(messages), averti, messages)

    def test_version_du_projet(self):
        attendue = os.environ.get("VORMEL_VERSION_PROJET")
        if not attendue:
            self.skipTest("VORMEL_VERSION_PROJET absente")
        self.assertEqual(vormel.VERSION_ATTENDUE, attendue)

    def test_programme_introuvable(self):
        with self.assertRaises(vormel.ErreurVormel):
            vormel.joue(programme="/nulle/part/vormel-sdi")


class Revisions(unittest.TestCase):
    """Les vraies révisions construites : avec ou sans --version, la révision est dite juste."""

    def test_chaque_revision(self):
        exige_programme(self)
        for chemin, attendue in ((os.environ["VORMEL_SDI"], 4), (revision(3), 3), (revision(1), 1)):
            with self.subTest(revision=attendue):
                if not chemin:
                    self.skipTest("révision %d non donnée" % attendue)
                inst = installation(self)
                with self.assertLogs("vormel", logging.DEBUG) as journal:
                    with vormel.joue(mode="rapi", pixel="2vuy", programme=chemin, env=inst.env) as s:
                        s.attendre(vormel.Etat, depuis=0)
                        self.assertEqual(s.revision, attendue)
                        self.assertEqual(s.fin(), 0)
                if s.version is not None:
                    self.assertEqual(s.version, v.Version(vormel.VERSION_ATTENDUE, attendue))
                averti = any(r.levelno >= logging.WARNING for r in journal.records)
                self.assertEqual(averti, attendue != 4)


if __name__ == "__main__":
    unittest.main()
