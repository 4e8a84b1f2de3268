"""L'écriture sur l'entrée standard de l'enfant : des messages entiers, bornée, annulable.

Un seul `Ecrivain` par séance tient le bout d'écriture du tuyau. `ecrire` est appelé de
n'importe quel fil : chaque appel écrit ses morceaux d'un seul tenant sous un verrou, de
sorte que deux fils (l'image et le son, par exemple) n'entrelacent jamais leurs messages.
L'écriture suit le rythme du programme (le tuyau plein, elle attend) ; `annuler`, appelé
d'un autre fil, interrompt l'attente d'une écriture bloquée par un enfant qui ne lit plus :
elle lève `SeanceFermee`. Un message coupé en route laisse le flux hors de phase
(`en_phase` faux) : plus rien ne peut y être écrit utilement, seule la fermeture reste.
"""
from __future__ import annotations

import os
import selectors
import threading
import time
from typing import Callable, Optional, Sequence, Union

from .erreurs import ErreurVormel

Octets = Union[bytes, bytearray, memoryview]


class SeanceFermee(ErreurVormel):
    """La séance a été fermée : l'écriture en cours ou demandée n'a pas eu lieu (ou pas en entier)."""


class TuyauCasse(ErreurVormel):
    """L'enfant ne lit plus son entrée (il est sorti) ; la séance en fait une `EnfantMort`."""


class Ecrivain:
    def __init__(self, fd: int) -> None:
        self._fd = fd
        os.set_blocking(fd, False)
        self._reveil_lecture, self._reveil_ecriture = os.pipe()
        os.set_blocking(self._reveil_lecture, False)
        # Les deux descripteurs restent inscrits : le sélecteur n'est interrogé qu'après un
        # EAGAIN, quand le tuyau est plein, ou pour voir venir l'annulation.
        self._selecteur = selectors.DefaultSelector()
        self._selecteur.register(self._reveil_lecture, selectors.EVENT_READ)
        self._selecteur.register(fd, selectors.EVENT_WRITE)
        self._verrou = threading.Lock()
        self._annule = False
        self._ferme = False
        self._entame = False  # le message en cours a déjà des octets dans le tuyau
        self.en_phase = True

    def ecrire(self, morceaux: Union[Sequence[Octets], Callable[[], Sequence[Octets]]]) -> None:
        """Écrit les morceaux bout à bout, en entier, ou lève `SeanceFermee` / `TuyauCasse`.

        Une fonction à la place des morceaux est appelée sous le verrou, juste avant d'écrire :
        ce qui dépend de l'heure (le délai d'un `PART`) se calcule ainsi au dernier moment.
        """
        with self._verrou:
            if self._annule or self._ferme:
                raise SeanceFermee("la séance est fermée")
            if not self.en_phase:
                raise SeanceFermee("le flux est hors de phase (une écriture a été coupée)")
            if callable(morceaux):
                morceaux = morceaux()
            self._entame = False
            try:
                for morceau in morceaux:
                    self._ecrire_tout(memoryview(morceau).cast("B"), None)
            except BaseException:
                if self._entame:  # le message est coupé : le programme lirait la suite comme sa charge
                    self.en_phase = False
                raise

    def ecrire_final(self, morceau: bytes, delai: float) -> bool:
        """Écrit un dernier message (le `FIN `) malgré l'annulation, en `delai` secondes au plus.

        Rend faux s'il n'a pas pu partir (tuyau fermé ou plein, flux hors de phase, écriture en
        cours dans un autre fil qui ne rend pas la main).
        """
        if not self._verrou.acquire(timeout=delai):
            return False
        try:
            if self._ferme or not self.en_phase:
                return False
            try:  # le réveil des écritures annulées, déjà servi : il ne doit plus réveiller celle-ci
                while os.read(self._reveil_lecture, 64):
                    pass
            except BlockingIOError:
                pass
            self._entame = False
            self._ecrire_tout(memoryview(morceau), time.monotonic() + delai)
            return True
        except (SeanceFermee, TuyauCasse):
            if self._entame:
                self.en_phase = False
            return False
        finally:
            self._verrou.release()

    def _ecrire_tout(self, vue: memoryview, limite: Optional[float]) -> None:
        fait = 0
        while fait < len(vue):
            try:
                fait += os.write(self._fd, vue[fait:])
                self._entame = True
                continue
            except BlockingIOError:
                pass
            except BrokenPipeError:
                raise TuyauCasse("l'enfant ne lit plus son entrée") from None
            self._attendre(limite)

    def _attendre(self, limite: Optional[float]) -> None:
        """Attend que le tuyau accepte des octets ; lève si la séance est fermée entre-temps."""
        reste = None if limite is None else limite - time.monotonic()
        if reste is not None and reste <= 0:
            raise SeanceFermee("délai d'écriture dépassé")
        prets = self._selecteur.select(reste)
        if limite is None and (self._annule or any(c.fd == self._reveil_lecture for c, _ in prets)):
            raise SeanceFermee("écriture annulée : la séance est fermée")

    def annuler(self) -> None:
        """Interrompt l'écriture en attente (de n'importe quel fil) et refuse les suivantes."""
        self._annule = True
        try:
            os.write(self._reveil_ecriture, b"x")
        except OSError:
            pass

    def fermer(self) -> None:
        """Ferme l'entrée de l'enfant (pour lui, la fin de l'entrée), une fois l'écriture en cours finie."""
        self.annuler()
        with self._verrou:
            if self._ferme:
                return
            self._ferme = True
            self._selecteur.close()
            try:
                os.close(self._fd)
            except OSError:
                pass
            for fd in (self._reveil_lecture, self._reveil_ecriture):
                os.close(fd)
