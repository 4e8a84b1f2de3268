"""Une séance entière par chaque entrée (standard, TCP, mémoire partagée), jugée au journal de la carte.

Le mode « lent » (64 × 4 à 50 images/s) ; les empreintes du journal disent quelle image est
passée à l'antenne à chaque numéro. Une image en retard compte comme passée : seul le compte
et le contenu des images importent ici, pas la ponctualité d'une machine chargée.
"""
from __future__ import annotations

import struct
import unittest
import zlib
from typing import Dict, List

import vormel
from essais.soutien import exige_programme, installation

IMAGES = 12


def image(n: int, octets: int) -> bytes:
    return bytes((n * 31 + i) % 256 for i in range(octets))


def crc(octets: bytes) -> str:
    """L'empreinte du journal de la carte : le CRC-32 de zlib, en hexadécimal sur huit chiffres."""
    return "%08x" % zlib.crc32(octets)


def son(pret: vormel.Pret, n: int) -> bytes:
    trames = pret.trames_son(n)
    return struct.pack("<%di" % (trames * pret.voies), *([n * 1000] * (trames * pret.voies)))


class Seances(unittest.TestCase):
    def lancer(self, **options) -> "vormel.Seance":
        self.inst = installation(self)
        s = vormel.joue(mode="lent", programme=exige_programme(self), env=self.inst.env, **options)
        self.addCleanup(s.fermer)
        return s

    def antenne(self) -> Dict[int, List[dict]]:
        """Les lignes `image` du journal par numéro d'image (temps / duree)."""
        r: Dict[int, List[dict]] = {}
        for l in self.inst.journal("image"):
            r.setdefault(l["temps"] // l["duree"], []).append(l)
        return r

    def verifier_antenne(self, numeros: List[int], contenus: Dict[int, bytes]) -> None:
        lignes = self.antenne()
        self.assertEqual(sorted(lignes), numeros, self.inst.journal())
        for n in numeros:
            (l,) = lignes[n]
            if l["resultat"] in ("completee", "retard"):
                self.assertEqual(l["crc"], crc(contenus[n]), "image %d" % n)
            else:
                self.assertEqual(l["resultat"], "perdue", "image %d" % n)

    def verifier_son(self, s: "vormel.Seance", numeros: List[int]) -> None:
        blocs = {l["temps"] // s.pret.duree: l for l in self.inst.journal("echantillons")}
        self.assertEqual(sorted(blocs), numeros, self.inst.journal("echantillons"))
        self.assertTrue(all(blocs[n]["nombre"] == s.pret.trames_son(n) for n in numeros))


class Standard(Seances):
    def test_seance_entiere(self):
        s = self.lancer(pixel="2vuy")
        etats: List[vormel.Etat] = []
        lectures: List[vormel.Lecture] = []
        s.sur(vormel.Etat, etats.append)
        retirer = s.sur("lecture", lectures.append)
        images = {n: image(n, s.pret.octets) for n in range(IMAGES)}
        s.part(0, delai_us=200_000)
        for n in range(IMAGES):
            s.son(n, son(s.pret, n))
            s.img(n, images[n])
        etat = s.attendre_rendues(IMAGES)
        self.assertEqual((etat.rendues, etat.envoyees), (IMAGES, IMAGES))
        retirer()
        s.coul(vormel.Couleur.pq_2020())
        c = s.attendre(vormel.CouleurAppliquee)
        self.assertEqual((c.espace, c.eotf, c.annonce), (2020, vormel.EOTF_PQ, True))
        s.fixe(images[3])
        s.attendre(vormel.Fixe)
        self.assertEqual(s.fin(), 0)
        noms = [e.ev for e in s.evenements()]
        self.assertEqual((noms[0], noms[-1]), ("pret", "fin"))
        for nom in ("lecture", "etat", "couleur", "fixe"):
            self.assertIn(nom, noms)
        self.assertEqual(len(lectures), 1)
        self.assertTrue(etats)
        self.assertEqual(s.pertes, self.antenne_perdues())
        self.verifier_antenne(list(range(IMAGES)), images)
        self.verifier_son(s, list(range(IMAGES)))
        (fixe,) = self.inst.journal("fixe")
        self.assertEqual((fixe["crc"], fixe["meta"]["espace"]), (crc(images[3]), "2020"))

    def antenne_perdues(self) -> int:
        return sum(1 for l in self.inst.journal("image") if l["resultat"] == "perdue")


class Tcp(Seances):
    def test_seance_entiere_saut_et_repetition(self):
        s = self.lancer(pixel="R12L")
        self.assertGreater(s.pret.port or 0, 0)
        octets = s.pret.octets_entree
        with s.tcp() as prise:
            s.coul(vormel.Couleur.pq_2020())
            s.saut(3)
            s.rept(5)
            s.part(100, delai_us=200_000)
            for k in range(IMAGES):  # 12 reçues − 1 sautée + 1 répétée : les numéros 100 à 111
                s.son(100 + k, son(s.pret, 100 + k))
                prise.envoyer(image(k, octets))
            etat = s.attendre_rendues(IMAGES)
            self.assertEqual((prise.envoyees, etat.lu), (IMAGES, IMAGES), etat)
            self.assertEqual(s.attendre(vormel.Saut, depuis=0).n, 3)
            self.assertEqual(s.attendre(vormel.Repetition, depuis=0).n, 5)
            with self.assertRaises(ValueError):
                prise.envoyer(bytes(octets - 1))
            s.vide()
            s.attendre(vormel.Vide)
        # Une séance suivante : une nouvelle connexion, un nouveau PART.
        with s.tcp() as prise:
            s.part(200)
            for k in range(4):
                prise.envoyer(image(k, octets))
            s.attendre_rendues(IMAGES + 4)
        self.assertEqual(s.fin(), 0)
        lignes = self.antenne()
        self.assertEqual(sorted(lignes), list(range(100, 112)) + list(range(200, 204)), self.inst.journal())
        # Une image jetée par une machine chargée n'a pas été montrée, donc pas de métadonnées :
        # la couleur se juge sur les images montrées, et il y en a.
        montrees = [l[0] for l in lignes.values() if l[0]["resultat"] != "perdue"]
        self.assertTrue(montrees, lignes)
        self.assertTrue(all(l["meta"]["espace"] == "2020" for l in montrees), lignes)
        self.verifier_son(s, list(range(100, 112)))


class Memoire(Seances):
    def test_seance_entiere_cases_reprises(self):
        s = self.lancer(pixel="2vuy", entree="memoire")
        cases = s.memoire()
        self.assertEqual((cases.nombre, cases.octets_case), (s.pret.cases, s.pret.octets))
        libres: List[vormel.Libre] = []
        s.sur(vormel.Libre, libres.append)
        images = {n: image(n, s.pret.octets) for n in range(IMAGES)}
        vues = []
        s.part(0, delai_us=200_000)
        for n in range(IMAGES):  # plus d'images que de cases : chacune revient par son libre
            i = cases.prendre()
            vue = cases.case(i)
            vue[:] = images[n]   # écrite dans la case même
            vues.append(vue)
            s.case(n, i)
            s.son(n, son(s.pret, n))
        s.attendre_rendues(IMAGES)
        self.assertEqual(sorted(l.n for l in libres), list(range(IMAGES)))
        self.assertTrue(all(cases.libre(i) for i in range(cases.nombre)))
        with self.assertRaises(IndexError):
            cases.case(cases.nombre)
        self.assertEqual(s.fin(), 0)
        s.fermer()
        with self.assertRaises(ValueError):  # les vues sont rendues avec l'objet
            vues[0][0]
        self.verifier_antenne(list(range(IMAGES)), images)
        self.verifier_son(s, list(range(IMAGES)))


del Seances  # la base n'a pas d'essai à elle

if __name__ == "__main__":
    unittest.main()
