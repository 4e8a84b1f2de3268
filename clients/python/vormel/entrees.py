"""Les entrées d'images à côté de l'entrée standard : la porte TCP et la mémoire partagée.

`EntreeTcp` : une connexion à la porte locale annoncée par `pret` ; les images y partent
sans en-tête, `octets_entree` chacune, et prennent les numéros à la suite de celui de
`PART`. Un fil à la fois envoie ; `fermer()` (de tout fil, et de la séance qui la possède)
coupe une écriture bloquée.

`EntreeMemoire` : l'objet de mémoire partagée du programme, ouvert par son nom. Ses cases
sont rendues comme `memoryview` inscriptibles sur l'objet lui-même (aucune copie). Une case
passe au programme par `Seance.case()` et revient au parent à son `libre` ; l'état des cases
est tenu sous la condition de la séance, que le fil lecteur met à jour. `fermer()` rend les
vues avant de fermer l'objet.
"""
from __future__ import annotations

import logging
import socket
import sys
import time
from multiprocessing import shared_memory
from typing import TYPE_CHECKING, Dict, Optional, Set

from .ecrivain import Octets
from .erreurs import DelaiDepasse, EnfantMort, ErreurVormel

if TYPE_CHECKING:
    from .seance import Seance

journal = logging.getLogger("vormel")


class EntreeTcp:
    """Une connexion à la porte TCP d'une séance."""

    def __init__(self, seance: "Seance", port: int, octets: int, delai: float) -> None:
        self._seance = seance
        self.octets = octets
        self.envoyees = 0  # images envoyées sur cette connexion
        try:
            self._prise: Optional[socket.socket] = socket.create_connection(("127.0.0.1", port), timeout=delai)
        except OSError as e:
            raise ErreurVormel("connexion à la porte TCP %d impossible : %s" % (port, e)) from None
        self._prise.settimeout(None)

    def envoyer(self, image: Octets) -> None:
        """Une image de `octets_entree` octets (RVB 16 bits en R12L), sans en-tête."""
        taille = memoryview(image).nbytes
        if taille != self.octets:
            raise ValueError("image TCP de %d octets ; pret en demande %d" % (taille, self.octets))
        prise = self._prise
        if prise is None:
            raise ErreurVormel("connexion TCP fermée")
        try:
            prise.sendall(image)
        except OSError as e:
            if self._seance.statut is not None:
                raise EnfantMort(self._seance.statut, self._seance.sortie_erreur, "envoi TCP") from None
            raise ErreurVormel("connexion TCP coupée (VIDE, FIXE et FIN la ferment ; rouvrez-en une) : %s"
                               % e) from None
        self.envoyees += 1

    def fermer(self) -> None:
        """Ferme la connexion ; une écriture bloquée dans un autre fil échoue aussitôt."""
        prise, self._prise = self._prise, None
        if prise is None:
            return
        try:
            prise.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        prise.close()

    def __enter__(self) -> "EntreeTcp":
        return self

    def __exit__(self, *exc: object) -> None:
        self.fermer()


def _ouvrir(nom: str) -> shared_memory.SharedMemory:
    """L'objet du programme, sans que Python le suive : c'est au programme de le retirer."""
    if sys.version_info >= (3, 13):
        return shared_memory.SharedMemory(name=nom, track=False)  # type: ignore[call-arg]
    from multiprocessing import resource_tracker
    objet = shared_memory.SharedMemory(name=nom)
    resource_tracker.unregister(objet._name, "shared_memory")  # type: ignore[attr-defined]
    return objet


class EntreeMemoire:
    """La mémoire partagée d'une séance `entree="memoire"` : `nombre` cases de `octets_case` octets."""

    def __init__(self, seance: "Seance", nom: str, nombre: int, octets_case: int) -> None:
        self._seance = seance
        self.nombre = nombre
        self.octets_case = octets_case
        try:
            self._objet: Optional[shared_memory.SharedMemory] = _ouvrir(nom.lstrip("/"))
        except OSError as e:
            raise ErreurVormel("mémoire partagée %s impossible à ouvrir : %s" % (nom, e)) from None
        if self._objet.size < nombre * octets_case:
            self._objet.close()
            raise ErreurVormel("mémoire partagée %s trop petite : %d octets pour %d cases de %d"
                               % (nom, self._objet.size, nombre, octets_case))
        self._vues: Dict[int, memoryview] = {}
        self._libres: Set[int] = set(range(nombre))
        self._condition = seance._condition

    def case(self, index: int) -> memoryview:
        """La case `index`, inscriptible, sur l'objet même ; à ne pas écrire entre son `CASE` et son `libre`."""
        if not 0 <= index < self.nombre:
            raise IndexError("case %d : il y en a %d" % (index, self.nombre))
        with self._condition:
            if self._objet is None:
                raise ErreurVormel("mémoire partagée fermée")
            vue = self._vues.get(index)
            if vue is None:
                assert self._objet.buf is not None
                vue = self._objet.buf[index * self.octets_case:(index + 1) * self.octets_case]
                self._vues[index] = vue
            return vue

    def libre(self, index: int) -> bool:
        """La case est au parent (jamais remise, ou revenue par son `libre`)."""
        with self._condition:
            return index in self._libres

    def prendre(self, delai: Optional[float] = 10.0) -> int:
        """L'index d'une case au parent, en attendant au besoin le `libre` d'une case remise."""
        limite = None if delai is None else time.monotonic() + delai
        with self._condition:
            while not self._libres:
                if self._seance._termine:
                    raise EnfantMort(self._seance.statut, self._seance.sortie_erreur, "attente d'une case")
                reste = None if limite is None else limite - time.monotonic()
                if reste is not None and reste <= 0:
                    raise DelaiDepasse("aucune case rendue en %g s" % delai)
                self._condition.wait(reste)
            return min(self._libres)

    def envoyer(self, image: int, donnees: Octets, delai: Optional[float] = 10.0) -> int:
        """Recopie `donnees` dans une case libre et la remet (`CASE`) ; rend l'index de la case.

        Une copie de plus : pour les grandes images, écrivez plutôt dans `case(prendre())`.
        """
        taille = memoryview(donnees).nbytes
        if taille != self.octets_case:
            raise ValueError("image de %d octets ; une case en fait %d" % (taille, self.octets_case))
        index = self.prendre(delai)
        self.case(index)[:] = memoryview(donnees).cast("B")
        self._seance.case(image, index)
        return index

    def _remettre(self, index: int) -> None:
        if not 0 <= index < self.nombre:
            raise IndexError("case %d : il y en a %d" % (index, self.nombre))
        with self._condition:
            if index not in self._libres:
                raise ErreurVormel("case %d déjà remise : attendez son libre" % index)
            self._libres.discard(index)

    def _rendre(self, index: int) -> None:
        with self._condition:
            self._libres.add(index)
            self._condition.notify_all()

    def fermer(self) -> None:
        """Rend les vues des cases, puis ferme l'objet (le programme, lui, l'a déjà retiré)."""
        with self._condition:
            objet, self._objet = self._objet, None
            vues, self._vues = list(self._vues.values()), {}
        if objet is None:
            return
        for vue in vues:
            vue.release()
        try:
            objet.close()
        except BufferError:
            journal.warning("mémoire partagée : une vue tirée d'une case vit encore ; l'objet sera fermé avec elle")
