#!/usr/bin/env python3
"""Joue un film par la mémoire partagée (`--entree memoire`) : chaque image dans une case, remise par `CASE`.

    python3 clients/python/exemples/film_memoire.py [--programme construction/vormel-sdi] film.mp4
Statut 0 si toutes les images sont passées, 3 si des images ont été perdues.
"""
import argparse, sys, vormel

a = argparse.ArgumentParser(); a.add_argument("fichier"); a.add_argument("--programme")
a.add_argument("--mode", default="Hp25"); a.add_argument("--pixel", default="R12L"); a = a.parse_args()
with vormel.joue(mode=a.mode, pixel=a.pixel, entree="memoire", programme=a.programme) as seance, \
        vormel.Film(a.fichier, seance) as film:
    cases = seance.memoire()                    # ouverte avant le premier CASE
    seance.part(0, delai_us=1_000_000)
    for morceau in film:
        if morceau.son:
            seance.son(morceau.n, morceau.donnees)
        else:
            cases.envoyer(morceau.n, morceau.donnees)  # une case rendue par libre, CASE
    etat = seance.attendre_rendues(film.images)
    statut = seance.fin()
print("%d images, %d affichées, %d en retard, %d perdues ; statut %d"
      % (film.images, etat.affichees, etat.en_retard, seance.pertes, statut))
if seance.pertes:
    print("images perdues : %d" % seance.pertes, file=sys.stderr)
    sys.exit(3)
