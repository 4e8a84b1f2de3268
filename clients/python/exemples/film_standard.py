#!/usr/bin/env python3
"""Joue un film, image et son, par l'entrée standard (`IMG ` et `SON `), en v210 ou 2vuy.

    python3 clients/python/exemples/film_standard.py [--programme construction/vormel-sdi] film.mp4
Statut 0 si toutes les images sont passées, 3 si des images ont été perdues.
"""
import argparse, sys, vormel

a = argparse.ArgumentParser(); a.add_argument("fichier"); a.add_argument("--programme")
a.add_argument("--mode", default="Hp25"); a.add_argument("--pixel", default="v210"); a = a.parse_args()
with vormel.joue(mode=a.mode, pixel=a.pixel, programme=a.programme) as seance, \
        vormel.Film(a.fichier, seance) as film:
    seance.part(0, delai_us=1_000_000)          # l'image 0 à l'antenne 1 s après PART
    for morceau in film:                        # images et blocs de son, dans l'ordre de ffmpeg
        if morceau.son:
            seance.son(morceau.n, morceau.donnees)
        else:
            seance.img(morceau.n, morceau.donnees)
    etat = seance.attendre_rendues(film.images)  # avant FIN, qui jetterait ce qui est en file
    statut = seance.fin()
print("%d images, %d affichées, %d en retard, %d perdues ; statut %d"
      % (film.images, etat.affichees, etat.en_retard, seance.pertes, statut))
if seance.pertes:
    print("images perdues : %d" % seance.pertes, file=sys.stderr)
    sys.exit(3)
