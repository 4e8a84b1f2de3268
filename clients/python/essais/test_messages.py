"""Les messages tels qu'ils arrivent à l'enfant : un faux programme note chaque en-tête et sa charge."""
from __future__ import annotations

import json
import os
import struct
import threading
import time
import unittest

import vormel
from essais.soutien import SANS_VERSION, faux_programme

# Lit les messages un à un et les note, un objet JSON par ligne, jusqu'à FIN ou la fin de l'entrée.
ENREGISTREUR = SANS_VERSION + '''
pret = dict(PRET)
if os.environ.get("FAUX_SANS_COUL"):
    del pret["coul"]
dire(**pret)
note = open(os.environ["FAUX_NOTES"], "w")
entree = sys.stdin.buffer
while True:
    entete = entree.read(16)
    if len(entete) < 16:
        break
    etiquette, taille, valeur = struct.unpack("<4sIq", entete)
    charge = entree.read(taille)
    note.write(json.dumps({"etiquette": etiquette.decode(), "taille": taille, "valeur": valeur,
                           "charge": charge.hex() if taille <= 112 else len(charge)}) + "\\n")
    note.flush()
    if etiquette == b"FIN ":
        break
dire(ev="fin")
'''


class Messages(unittest.TestCase):
    def lancer(self, **env: str) -> "vormel.Seance":
        faux = faux_programme(self, ENREGISTREUR)
        self.notes = os.path.join(os.path.dirname(faux), "notes.jsonl")
        seance = vormel.joue(mode="lent", programme=faux, env=dict(FAUX_NOTES=self.notes, **env))
        self.addCleanup(seance.fermer)
        return seance

    def recus(self):
        with open(self.notes) as f:
            return [json.loads(l) for l in f]

    def test_chaque_message_en_tete_et_charge(self):
        s = self.lancer()
        s.part(7)
        s.part(8, 500_000)
        s.part(9, heure=time.time() + 2)
        s.img(3, bytes(range(256)) * 2)
        s.son(3, b"\x01" * 64)
        s.fixe(bytearray(512))
        s.vide()
        s.coul(vormel.Couleur.pq_2020())
        s.saut(4)
        s.rept(5)
        self.assertEqual(s.fin(), 0)
        r = self.recus()
        self.assertEqual([(x["etiquette"], x["taille"], x["valeur"]) for x in r], [
            ("PART", 0, 7), ("PART", 8, 8), ("PART", 8, 9), ("IMG ", 512, 3), ("SON ", 64, 3), ("FIXE", 512, 0),
            ("VIDE", 0, 0), ("COUL", 112, 0), ("SAUT", 0, 4), ("REPT", 0, 5), ("FIN ", 0, 0)])
        self.assertEqual(struct.unpack("<q", bytes.fromhex(r[1]["charge"]))[0], 500_000)
        delai = struct.unpack("<q", bytes.fromhex(r[2]["charge"]))[0]
        self.assertTrue(0 < delai <= 2_000_000, delai)  # compté au moment d'écrire, vers l'heure visée
        # L'enregistrement du guide : BT.2020, PQ, les deux groupes de valeurs valides.
        self.assertEqual(bytes.fromhex(r[7]["charge"]), struct.pack(
            "<IIII12d", 2020, 2, 3, 0, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290,
            1000.0, 0.0001, 1000.0, 400.0))

    def test_refus_avant_envoi_le_flux_reste_en_phase(self):
        s = self.lancer()
        for envoi in (lambda: s.img(0, bytes(511)), lambda: s.son(0, bytes(12)), lambda: s.fixe(bytes(1000)),
                      lambda: s.part(1 << 63), lambda: s.saut(-(1 << 63) - 1)):
            with self.assertRaises(ValueError):
                envoi()
        with self.assertRaises(vormel.ErreurVormel):
            s.case(0, 0)  # pas de mémoire partagée sans entree="memoire"
        with self.assertRaises(vormel.ErreurVormel):
            s.tcp()       # pas de porte
        s.vide()
        self.assertEqual(s.fin(), 0)
        self.assertEqual([x["etiquette"] for x in self.recus()], ["VIDE", "FIN "])

    def test_coul_refuse_par_une_revision_sans_couleur(self):
        s = self.lancer(FAUX_SANS_COUL="1")
        self.assertIsNone(s.pret.coul)
        self.assertEqual(s.revision, 1)
        with self.assertRaises(vormel.ErreurVormel):
            s.coul(vormel.Couleur.pq_2020())

    def test_deux_fils_n_entrelacent_jamais_leurs_messages(self):
        s = self.lancer()
        nombre = 300

        def images():
            for n in range(nombre):
                s.img(n, bytes([n % 256]) * 512)

        fil = threading.Thread(target=images)
        fil.start()
        for n in range(nombre):
            s.son(n, struct.pack("<16i", *([n] * 16)))
        fil.join()
        self.assertEqual(s.fin(), 0)
        r = self.recus()
        self.assertEqual([x["valeur"] for x in r if x["etiquette"] == "IMG "], list(range(nombre)))
        sons = [x for x in r if x["etiquette"] == "SON "]
        self.assertEqual([x["valeur"] for x in sons], list(range(nombre)))
        self.assertTrue(all(struct.unpack("<16i", bytes.fromhex(x["charge"]))[0] == x["valeur"] for x in sons))
        self.assertEqual(len(r), 2 * nombre + 1)


# Des refus de toutes sortes, une ligne limitée qui en dit d'autres tus, puis un etat avec des pertes.
REFUS = SANS_VERSION + '''
dire(**PRET)
for quoi in ("image refusée par la carte", "image refusée : aucune image libre",
             "image TCP refusée par la carte (numéro 5) (et 3 de plus, tues depuis la ligne précédente)",
             "image fixe refusée par la carte", "son refusé : bloc trop grand", "image de mauvaise taille"):
    dire(ev="erreur", quoi=quoi)
dire(ev="etat", seance=1, lecture=True, image=9, lu=0, tampon=0, tamponSon=0, envoyees=10, affichees=8,
     enRetard=1, perdues=2, position=900)
sys.stdin.buffer.read()
dire(ev="fin")
'''


class Comptes(unittest.TestCase):
    def test_pertes_refus_et_fin_normale(self):
        with vormel.joue(programme=faux_programme(self, REFUS)) as s:
            etat = s.attendre_rendues(16)  # 8 montrées + 2 perdues + 6 refusées (dont 3 tues)
            self.assertEqual((etat.affichees, etat.en_retard, etat.perdues), (8, 1, 2))
            self.assertEqual((s.images_refusees, s.pertes), (6, 8))
            with self.assertRaises(vormel.DelaiDepasse):
                s.attendre_rendues(17, delai=0.3)
            self.assertEqual(len(s.erreurs), 6)
            self.assertEqual(s.fin(), 0)
            with self.assertRaises(vormel.ErreurVormel) as e:
                s.attendre("lecture")  # fini normalement : pas une mort
            self.assertNotIsInstance(e.exception, vormel.EnfantMort)


class Couleurs(unittest.TestCase):
    def test_validite_des_valeurs(self):
        espace, eotf, drapeaux = struct.unpack_from("<III", vormel.Couleur().octets())
        self.assertEqual((espace, eotf, drapeaux), (709, 0, 0))
        self.assertEqual(struct.unpack_from("<III", vormel.Couleur.hlg_2020().octets()), (2020, 3, 0))
        with self.assertRaises(ValueError):
            vormel.Couleur(2020, 2, maxi=1000.0).octets()            # moniteur incomplet
        with self.assertRaises(ValueError):
            vormel.Couleur(2020, 2, max_cll=1000.0).octets()         # max_fall manque
        self.assertEqual(len(vormel.Couleur(2020, 2, max_cll=1.0, max_fall=2.0).octets()), 112)


if __name__ == "__main__":
    unittest.main()
