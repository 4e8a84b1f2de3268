#!/usr/bin/env python3
"""Joue un film en R12L : les images (RVB 16 bits) sur la porte TCP, le son par `SON `.

    python3 clients/python/exemples/film_tcp.py [--programme construction/vormel-sdi] film.mp4
Statut 0 si toutes les images sont passées, 3 si des images ont été perdues.
"""
import argparse, sys, vormel

a = argparse.ArgumentParser(); a.add_argument("fichier"); a.add_argument("--programme")
a.add_argument("--mode", default="Hp25"); a = a.parse_args()
with vormel.joue(mode=a.mode, pixel="R12L", programme=a.programme) as seance, \
        vormel.Film(a.fichier, seance) as film, seance.tcp() as prise:
    seance.part(0, delai_us=1_000_000)          # les images TCP prennent les numéros 0, 1, 2…
    for morceau in film:
        if morceau.son:
            seance.son(morceau.n, morceau.donnees)
        else:
            prise.envoyer(morceau.donnees)      # sans en-tête : la porte numérote à la suite
    etat = seance.attendre_rendues(film.images)  # la prise reste ouverte jusque-là
    statut = seance.fin()
print("%d images, %d affichées, %d en retard, %d perdues ; statut %d"
      % (film.images, etat.affichees, etat.en_retard, seance.pertes, statut))
if seance.pertes:
    print("images perdues : %d" % seance.pertes, file=sys.stderr)
    sys.exit(3)
