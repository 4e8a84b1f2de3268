"""vormel : piloter vormel-sdi depuis Python (bibliothèque standard seule, Python 3.9 ou plus).

    import vormel
    with vormel.joue(mode="Hp25", pixel="2vuy") as seance:
        seance.part(0, delai_us=500_000)
        for n, image in enumerate(images):
            seance.img(n, image)
        seance.attendre_rendues(len(images))
        seance.fin()

Le journal de la bibliothèque s'appelle `vormel` (module `logging`).
"""
from .couleur import EOTF_HDR, EOTF_HLG, EOTF_PQ, EOTF_SDR, Couleur
from .ecrivain import SeanceFermee
from .entrees import EntreeMemoire, EntreeTcp
from .erreurs import DelaiDepasse, EnfantMort, ErreurMiseEnPlace, ErreurVormel, SENS_DES_STATUTS, sens_du_statut
from .evenements import (CouleurAppliquee, Erreur, Etat, Evenement, Fin, Fixe, Lecture, Libre, Note, Pret,
                         Repetition, Saut, Vide)
from .film import Film, Morceau
from .inventaire import Carte, Inventaire, Mode, liste
from .lancement import joue
from .seance import Seance
from .version import REVISION_ATTENDUE, VERSION_ATTENDUE, Version

__version__ = VERSION_ATTENDUE

__all__ = [
    "joue", "liste", "Seance", "Film", "Morceau", "Inventaire", "Carte", "Mode", "Couleur", "EntreeTcp", "EntreeMemoire",
    "Evenement", "Pret", "Etat", "Lecture", "Erreur", "Note", "Fixe", "Vide", "Saut", "Repetition",
    "CouleurAppliquee", "Libre", "Fin", "ErreurVormel", "ErreurMiseEnPlace", "DelaiDepasse", "EnfantMort",
    "SeanceFermee", "SENS_DES_STATUTS", "sens_du_statut", "Version", "VERSION_ATTENDUE", "REVISION_ATTENDUE",
    "EOTF_SDR", "EOTF_HDR", "EOTF_PQ", "EOTF_HLG",
]
