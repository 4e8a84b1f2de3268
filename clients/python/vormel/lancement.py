"""`joue()` : lancer `vormel-sdi joue` avec ses options, et rendre la `Seance` une fois `pret` lu.

Les options sont vérifiées avant le lancement : une valeur que le programme ramènerait
ailleurs sans le dire (des voies à 3, une avance de 20, un mode de trois caractères) lève
`ValueError` plutôt que de jouer autre chose que ce qui était demandé. Appelable de tout fil.
"""
from __future__ import annotations

import logging
import subprocess
from typing import Dict, Optional

from .environnement import environnement
from .erreurs import ErreurVormel
from .seance import Seance
from .version import lire_version, programme as trouver_programme

journal = logging.getLogger("vormel")

PIXELS = {"v210": "v210", "2vuy": "2vuy", "R12L": "R12L", "r12l": "R12L"}
ENTREES = ("standard", "tcp", "memoire")
VOIES = (0, 2, 8, 16)


def joue(carte: int = 0, mode: str = "Hp25", pixel: str = "v210", voies: int = 2, avance: int = 4,
         entree: str = "standard", journal_diffusion: Optional[str] = None, programme: Optional[str] = None,
         env: Optional[Dict[str, Optional[str]]] = None, delai_pret: float = 10.0) -> "Seance":
    """Lance `vormel-sdi joue` et rend la séance une fois `pret` lu.

    `mode` : l'`id` de `liste`, exactement quatre caractères (`"pal "`) ; `pixel` : `v210`,
    `2vuy` ou `R12L` (qui impose l'entrée TCP) ; `voies` : 0, 2, 8 ou 16 ; `avance` : 2 à 16 ;
    `entree` : `"standard"`, `"tcp"` ou `"memoire"` ; `journal_diffusion` : le fichier où le
    programme ajoute le journal de diffusion ; `programme` : le chemin de vormel-sdi (défaut :
    `VORMEL_SDI`, puis le PATH) ; `env` : variables ajoutées à l'environnement (None retire).

    Lève `ErreurMiseEnPlace` si le programme finit avant `pret` (statut, son sens, le texte
    d'erreur, la sortie d'erreur), `DelaiDepasse` si `pret` n'est pas venu en `delai_pret`
    secondes (l'enfant est alors tué), `ValueError` pour une option que le programme
    n'accepterait pas telle quelle.
    """
    if len(mode) != 4:
        raise ValueError("mode : exactement quatre caractères (espaces compris, p. ex. 'pal '), pas %r" % mode)
    if pixel not in PIXELS:
        raise ValueError("pixel : v210, 2vuy ou R12L, pas %r" % pixel)
    if voies not in VOIES:
        raise ValueError("voies : 0, 2, 8 ou 16, pas %r" % voies)
    if not 2 <= avance <= 16:
        raise ValueError("avance : de 2 à 16 images, pas %r" % avance)
    if entree not in ENTREES:
        raise ValueError("entree : 'standard', 'tcp' ou 'memoire', pas %r" % entree)
    chemin = trouver_programme(programme)
    environ = environnement(env)
    version = lire_version(chemin, environ)
    arguments = [chemin, "joue", "--carte", str(carte), "--mode", mode, "--pixel", PIXELS[pixel],
                 "--voies", str(voies), "--avance", str(avance)]
    if entree != "standard":
        arguments += ["--entree", entree]
    if journal_diffusion is not None:
        arguments += ["--journal-diffusion", str(journal_diffusion)]
    journal.debug("lancement : %s", " ".join(arguments))
    try:
        enfant = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=environ)
    except OSError as e:
        raise ErreurVormel("vormel-sdi ne peut pas être lancé : %s (%s)" % (chemin, e)) from None
    seance = Seance(enfant, chemin, PIXELS[pixel], entree, version)
    try:
        seance._attendre_pret(delai_pret)
    except BaseException:
        seance.fermer(grace=1.0)
        raise
    return seance
