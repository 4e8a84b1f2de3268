"""`liste` et la mise en place de `joue` : inventaire typé, statuts et leur sens, sortie d'erreur, délais."""
from __future__ import annotations

import os
import time
import unittest

import vormel
from essais.soutien import SANS_VERSION, exige_programme, faux_programme, installation, revision, vivant


class Liste(unittest.TestCase):
    def test_inventaire_type(self):
        inst = installation(self, {"nom": "Régie B", "pannes": {}})
        inv = vormel.liste(programme=exige_programme(self), env=inst.env)
        self.assertTrue(inv.pilote)
        carte = inv.carte(0)
        assert carte is not None
        self.assertEqual((carte.index, carte.nom, carte.sortie, carte.hdr), (0, "Régie B", True, True))
        self.assertEqual([m.id for m in carte.modes], ["rapi", "lent"])
        lent = carte.mode("lent")
        assert lent is not None
        self.assertEqual((lent.largeur, lent.hauteur, lent.duree, lent.echelle, lent.images_par_seconde),
                         (64, 4, 100, 5000, 50.0))
        self.assertEqual(lent.pixels, ("v210", "2vuy", "R12L"))
        self.assertIsNone(inv.carte(1))

    def test_revision_1_sans_hdr(self):
        if not revision(1):
            self.skipTest("révision 1 non donnée")
        carte = vormel.liste(programme=revision(1), env=installation(self).env).carte(0)
        assert carte is not None
        self.assertIsNone(carte.hdr)
        self.assertIsNone(carte.annonce_espace)

    def test_installation_fausse_dite_par_la_sortie_d_erreur(self):
        inst = installation(self, contenu="pas du json")
        with self.assertLogs("vormel", "WARNING"):
            inv = vormel.liste(programme=exige_programme(self), env=inst.env)
        self.assertFalse(inv.pilote)
        self.assertEqual(inv.cartes, ())
        self.assertIn(inst.fichier, inv.sortie_erreur)

    def test_delai(self):
        faux = faux_programme(self, SANS_VERSION + "time.sleep(60)")
        debut = time.monotonic()
        with self.assertRaises(vormel.DelaiDepasse):
            vormel.liste(programme=faux, delai=1)
        self.assertLess(time.monotonic() - debut, 30)


class MiseEnPlace(unittest.TestCase):
    def test_statuts_et_leur_sens(self):
        programme = exige_programme(self)
        cas = [
            # options de joue, ce qu'ajoute la carte, statut, texte d'erreur
            (dict(), {"pannes": {"sortiePrise": True}}, 8, "la sortie est déjà prise (un autre logiciel ?)"),
            (dict(carte=3), {}, 4, "carte introuvable"),
            (dict(mode="zzzz"), {}, 6, "format inconnu de la carte : zzzz"),
            (dict(journal_diffusion="/nulle/part/journal"), {}, 10,
             "journal de diffusion impossible à ouvrir : dossier absent (/nulle/part/journal)"),
        ]
        for options, carte, statut, texte in cas:
            with self.subTest(statut=statut):
                inst = installation(self, carte)
                arguments = dict(mode="lent", programme=programme, env=inst.env)
                arguments.update(options)
                with self.assertRaises(vormel.ErreurMiseEnPlace) as e:
                    vormel.joue(**arguments)
                self.assertEqual((e.exception.statut, e.exception.erreur), (statut, texte))
                self.assertEqual(e.exception.sens, vormel.SENS_DES_STATUTS[statut])
                self.assertIn(texte, str(e.exception))

    def test_sortie_d_erreur_de_la_carte_jointe(self):
        inst = installation(self, contenu="pas du json")
        with self.assertRaises(vormel.ErreurMiseEnPlace) as e:
            vormel.joue(programme=exige_programme(self), env=inst.env)
        self.assertEqual((e.exception.statut, e.exception.erreur), (3, "pilote Desktop Video absent"))
        self.assertIn(inst.fichier, e.exception.sortie_erreur)
        self.assertIn(inst.fichier, str(e.exception))

    def test_usage_joint(self):
        faux = faux_programme(self, SANS_VERSION + '''
sys.stderr.write("usage : vormel-sdi liste | joue ...\\n"); sys.exit(2)''')
        with self.assertRaises(vormel.ErreurMiseEnPlace) as e:
            vormel.joue(programme=faux)
        self.assertEqual(e.exception.statut, 2)
        self.assertIsNone(e.exception.erreur)
        self.assertIn("usage : vormel-sdi", e.exception.sortie_erreur)

    def test_notes_avant_pret(self):
        # Autant de notes qu'il en vient avant pret : elles sont gardées, pret est lu après elles.
        inst = installation(self, {"pannes": {"son": True}})
        with vormel.joue(mode="lent", programme=exige_programme(self), env=inst.env) as s:
            self.assertEqual(s.pret.voies, 0)
            self.assertIn("son embarqué refusé par la carte", [n.quoi for n in s.notes])
            self.assertEqual(s.fin(), 0)
        faux = faux_programme(self, SANS_VERSION + '''
for i in range(50):
    dire(ev="note", quoi="option %d prise autrement" % i)
dire(**PRET); sys.stdin.buffer.read(); dire(ev="fin")''')
        with vormel.joue(programme=faux) as s:
            self.assertEqual(len(s.notes), 50)
            self.assertEqual(s.pret.octets, 512)
            self.assertEqual(s.fin(), 0)

    def test_options_refusees_avant_lancement(self):
        for options in (dict(mode="pal"), dict(pixel="rgb"), dict(voies=3), dict(avance=1), dict(avance=17),
                        dict(entree="udp")):
            with self.subTest(**options):
                with self.assertRaises(ValueError):
                    vormel.joue(programme="/nulle/part", **options)

    def test_pret_qui_ne_vient_pas(self):
        pid = os.path.join(installation(self).dossier, "pid")
        faux = faux_programme(self, SANS_VERSION + '''
open(%r, "w").write(str(os.getpid()))
dire(ev="note", quoi="je réfléchis")
time.sleep(120)''' % pid)
        with self.assertRaises(vormel.DelaiDepasse):
            vormel.joue(programme=faux, delai_pret=1)
        with open(pid) as f:
            self.assertFalse(vivant(int(f.read())))  # l'enfant a été tué


if __name__ == "__main__":
    unittest.main()
