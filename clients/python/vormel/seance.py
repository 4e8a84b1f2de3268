"""La `Seance` : un `vormel-sdi joue` enfant, de son lancement (par `joue()`) à sa fin.

Propriété : la séance possède le processus enfant, ses trois tuyaux, ses deux fils de
lecture, la connexion TCP et la mémoire partagée qu'elle a ouvertes ; `fermer()` (appelé
aussi par `with` et, pour une séance oubliée, à la sortie de l'interpréteur) rend tout, et
l'enfant finit quoi qu'il arrive : `FIN `, fermeture de son entrée, un délai de grâce, puis
SIGKILL.

Fils : le fil « lecteur » lit la sortie standard sans jamais s'arrêter (un parent qui ne lit
plus bloquerait le programme) ; pour chaque ligne, il met à jour l'état de la séance sous
`_condition`, range l'événement pour `evenements()`, puis appelle les rappels de `sur()`,
hors verrou. Un second fil lit la sortie d'erreur. Les messages s'envoient de n'importe
quel fil, entiers (voir `Ecrivain`) ; `fermer()` aussi, et il débloque une écriture en
attente d'un enfant qui ne lit plus.
"""
from __future__ import annotations

import atexit
import collections
import datetime
import json
import logging
import os
import re
import subprocess
import threading
import time
import weakref
from typing import (TYPE_CHECKING, Any, Callable, Deque, Iterator, List, Optional, Tuple, Type, TypeVar,
                    Union, overload)

from . import messages as m
from .couleur import Couleur
from .ecrivain import Ecrivain, Octets, SeanceFermee, TuyauCasse
from .erreurs import DelaiDepasse, EnfantMort, ErreurMiseEnPlace, ErreurVormel
from .evenements import Erreur, Etat, Evenement, Fin, Libre, Note, Pret, evenement
from .version import Version, avertir_revision, revision_d_etat, revision_de_pret

if TYPE_CHECKING:
    from .entrees import EntreeMemoire, EntreeTcp

journal = logging.getLogger("vormel")

E = TypeVar("E", bound=Evenement)
Quoi = Union[str, Type[Evenement], Callable[[Evenement], bool], None]

_GARDES = 10000          # événements gardés pour evenements() tant que personne ne les prend
_SORTIE_ERREUR = 65536   # octets gardés du début de la sortie d'erreur
_REFUS = re.compile(r"^image (TCP )?refusée")
_TUES = re.compile(r"\(et (\d+) de plus")

_ouvertes: "weakref.WeakSet[Seance]" = weakref.WeakSet()


@atexit.register
def _fermer_les_oubliees() -> None:
    for s in list(_ouvertes):
        s.fermer(grace=2.0)


def _filtre(quoi: Quoi) -> Callable[[Evenement], bool]:
    if quoi is None or quoi == "*":
        return lambda e: True
    if isinstance(quoi, str):
        return lambda e: e.ev == quoi
    if isinstance(quoi, type):
        genre = quoi
        return lambda e: isinstance(e, genre)
    return quoi


class Seance:
    """Un `vormel-sdi joue` en cours. À employer dans un `with` : la sortie du bloc le finit."""

    def __init__(self, enfant: "subprocess.Popen[bytes]", programme: str, pixel: str, entree: str,
                 version: Optional[Version]) -> None:
        assert enfant.stdin and enfant.stdout and enfant.stderr
        self.programme = programme
        self.pixel = pixel
        self.entree = entree
        self.version = version
        self.revision: Optional[int] = version.revision if version else None
        self._enfant = enfant
        # Le bout d'écriture passe à l'écrivain, seul à le fermer (l'objet de Popen le fermerait aussi).
        self._ecrivain = Ecrivain(os.dup(enfant.stdin.fileno()))
        enfant.stdin.close()
        self._condition = threading.Condition()
        self._sequence = 0
        self._historique: Deque[Tuple[int, Evenement]] = collections.deque(maxlen=4096)
        self._file: Deque[Evenement] = collections.deque()
        self._perte_signalee = False
        self._rappels: List[Tuple[Callable[[Evenement], bool], Callable[[Any], None]]] = []
        self._pret: Optional[Pret] = None
        self._premier_etat_vu = False
        self._dernier_etat: Optional[Etat] = None
        self._erreur_avant_pret: Optional[str] = None
        self._refusees = 0
        self._derniere_erreur: Tuple[str, float] = ("", 0.0)
        self._fin_vue = False
        self._termine = False
        self._fin_envoyee = False
        self._ferme = False
        self._verrou_fermeture = threading.Lock()
        self._fermee = threading.Event()
        self._seq_envoi = 0
        self._sortie_erreur = bytearray()
        self._entrees: List["EntreeTcp"] = []
        self._memoire: Optional["EntreeMemoire"] = None
        self.notes: List[Note] = []
        self.erreurs: List[Erreur] = []
        self._lecteur = threading.Thread(target=self._lire, name="vormel-lecteur", daemon=True)
        self._lecteur_erreur = threading.Thread(target=self._lire_erreur, name="vormel-erreur", daemon=True)
        self._lecteur.start()
        self._lecteur_erreur.start()
        _ouvertes.add(self)

    # --- Ce que l'on sait de la séance ---

    @property
    def pret(self) -> Pret:
        assert self._pret is not None
        return self._pret

    @property
    def pid(self) -> int:
        return self._enfant.pid

    @property
    def statut(self) -> Optional[int]:
        """Le statut de sortie de l'enfant, None tant qu'il tourne."""
        return self._enfant.poll()

    @property
    def sortie_erreur(self) -> str:
        with self._condition:
            return self._sortie_erreur.decode("utf-8", "replace")

    @property
    def dernier_etat(self) -> Optional[Etat]:
        with self._condition:
            return self._dernier_etat

    @property
    def images_refusees(self) -> int:
        """Images refusées (lignes `erreur` « image refusée … », tues comprises), depuis le lancement."""
        with self._condition:
            return self._refusees

    @property
    def pertes(self) -> int:
        """Images perdues : jamais montrées (`perdues` du dernier `etat`) ou refusées. Le retard n'en est pas une."""
        with self._condition:
            return (self._dernier_etat.perdues if self._dernier_etat else 0) + self._refusees

    # --- La lecture des sorties de l'enfant (fils à eux) ---

    def _lire(self) -> None:
        assert self._enfant.stdout
        try:
            for ligne in self._enfant.stdout:
                try:
                    d = json.loads(ligne)
                    if not isinstance(d, dict):
                        raise ValueError("pas un objet")
                except ValueError:
                    journal.warning("ligne illisible de vormel-sdi : %r", ligne[:200])
                    continue
                self._recevoir(evenement(d))
        finally:
            with self._condition:
                self._termine = True
                self._condition.notify_all()
            self._enfant.stdout.close()

    def _recevoir(self, e: Evenement) -> None:
        with self._condition:
            self._sequence += 1
            self._historique.append((self._sequence, e))
            if len(self._file) >= _GARDES:
                self._file.popleft()
                if not self._perte_signalee:
                    journal.warning("%d événements non lus : les plus anciens sont jetés", _GARDES)
                    self._perte_signalee = True
            self._file.append(e)
            self._noter(e)
            self._condition.notify_all()
            rappels = [r for f, r in self._rappels if f(e)]
        for rappel in rappels:
            try:
                rappel(e)
            except Exception:
                journal.exception("rappel de %s", e.ev)

    def _noter(self, e: Evenement) -> None:
        """Met l'état de la séance à jour (sous `_condition`)."""
        if isinstance(e, Pret):
            self._pret = e
            if self.revision is None and revision_de_pret(e.coul) is not None:
                self.revision = 1
                avertir_revision(self.programme, 1)
        elif isinstance(e, Etat):
            self._dernier_etat = e
            if not self._premier_etat_vu:
                self._premier_etat_vu = True
                if self.version is None and self._pret is not None:
                    self.revision = revision_d_etat(self._pret.coul, "position" in e.brut)
                    if self.revision != 1:
                        avertir_revision(self.programme, self.revision)
        elif isinstance(e, Erreur):
            self.erreurs.append(e)
            if self._pret is None:
                self._erreur_avant_pret = e.quoi
            if _REFUS.match(e.quoi):
                tues = _TUES.search(e.quoi)
                self._refusees += 1 + (int(tues.group(1)) if tues else 0)
            # Une même erreur qui revient (une image refusée à chaque image) n'est dite qu'une fois par seconde.
            maintenant = time.monotonic()
            if e.quoi != self._derniere_erreur[0] or maintenant - self._derniere_erreur[1] >= 1.0:
                journal.warning("vormel-sdi : %s", e.quoi)
                self._derniere_erreur = (e.quoi, maintenant)
        elif isinstance(e, Note):
            self.notes.append(e)
            journal.info("vormel-sdi : %s", e.quoi)
        elif isinstance(e, Libre) and self._memoire is not None:
            self._memoire._rendre(e.case)
        elif isinstance(e, Fin):
            self._fin_vue = True

    def _lire_erreur(self) -> None:
        assert self._enfant.stderr
        while True:
            morceau = self._enfant.stderr.read1(65536)  # type: ignore[union-attr]
            if not morceau:
                return
            with self._condition:
                place = _SORTIE_ERREUR - len(self._sortie_erreur)
                if place > 0:
                    self._sortie_erreur += morceau[:place]

    # --- Les attentes ---

    def _attendre_que(self, condition: Callable[[], bool], delai: Optional[float], quoi: str) -> None:
        """Attend (sous `_condition`, tenue par l'appelant) ; lève à l'échéance ou à la mort de l'enfant."""
        limite = None if delai is None else time.monotonic() + delai
        while not condition():
            if self._termine:
                self._condition.release()
                try:
                    statut = self._statut_final(2.0)
                finally:
                    self._condition.acquire()
                if condition():
                    return
                if self._ferme:
                    raise SeanceFermee("%s : la séance est fermée" % quoi)
                if self._fin_vue:
                    raise ErreurVormel("%s : le programme a fini sa séance (fin)" % quoi)
                raise EnfantMort(statut, self._sortie_erreur.decode("utf-8", "replace"), quoi)
            reste = None if limite is None else limite - time.monotonic()
            if reste is not None and reste <= 0:
                raise DelaiDepasse("%s : rien en %g s" % (quoi, delai))
            self._condition.wait(reste)

    def _statut_final(self, delai: float) -> Optional[int]:
        try:
            statut: Optional[int] = self._enfant.wait(delai)
        except subprocess.TimeoutExpired:
            statut = None
        self._lecteur_erreur.join(delai)
        return statut

    def _attendre_pret(self, delai: float) -> None:
        with self._condition:
            try:
                self._attendre_que(lambda: self._pret is not None, delai, "attente de pret")
                return
            except EnfantMort as mort:
                erreur, statut = self._erreur_avant_pret, mort.statut
            except DelaiDepasse:
                raise DelaiDepasse("vormel-sdi n'a pas écrit pret en %g s%s" % (
                    delai, "\nsortie d'erreur :\n" + self.sortie_erreur if self._sortie_erreur else "")) from None
        if statut is None or statut < 0:
            raise EnfantMort(statut, self.sortie_erreur, "mise en place")
        raise ErreurMiseEnPlace(statut, erreur, self.sortie_erreur)

    @overload
    def attendre(self, quoi: Type[E], delai: Optional[float] = 10.0, depuis: Optional[int] = None) -> E: ...

    @overload
    def attendre(self, quoi: Union[str, Callable[[Evenement], bool], None], delai: Optional[float] = 10.0,
                 depuis: Optional[int] = None) -> Evenement: ...

    def attendre(self, quoi: Quoi, delai: Optional[float] = 10.0, depuis: Optional[int] = None) -> Evenement:
        """Le premier événement qui répond à `quoi` (un nom d'`ev`, un type, ou une fonction).

        Cherche parmi ceux venus après le dernier message envoyé (ou après le numéro `depuis`,
        voir `marque()`), puis attend les suivants. Lève `DelaiDepasse`, ou `EnfantMort`.
        """
        filtre = _filtre(quoi)
        debut = self._seq_envoi if depuis is None else depuis
        trouve: List[Evenement] = []

        def vu() -> bool:
            nonlocal debut
            for numero, e in self._historique:
                if numero > debut:
                    debut = numero
                    if filtre(e):
                        trouve.append(e)
                        return True
            return False

        with self._condition:
            self._attendre_que(vu, delai, "attente de %s" % (quoi if isinstance(quoi, str) else getattr(
                quoi, "__name__", "l'événement")))
        return trouve[0]

    def marque(self) -> int:
        """Le numéro du dernier événement reçu, pour `attendre(…, depuis=)`."""
        with self._condition:
            return self._sequence

    def attendre_rendues(self, nombre: int, delai: Optional[float] = 60.0) -> Etat:
        """Attend que `nombre` images soient réglées : montrées ou perdues (`etat`), ou refusées.

        Les compteurs cumulent toutes les séances depuis le lancement ; une image refusée (ligne
        `erreur` « image refusée … ») n'atteint jamais la carte et compte ici pour réglée. À
        faire avant `vide()` ou `fin()`, qui jettent ce qui est encore en file. Rend le
        dernier `etat`.
        """
        with self._condition:
            self._attendre_que(lambda: self._dernier_etat is not None
                               and self._dernier_etat.rendues + self._refusees >= nombre,
                               delai, "attente de %d images rendues" % nombre)
            assert self._dernier_etat is not None
            return self._dernier_etat

    def evenements(self, delai: Optional[float] = None) -> Iterator[Evenement]:
        """Les événements, depuis le lancement, chacun rendu une fois ; s'arrête à la fin de l'enfant.

        `delai` : lève `DelaiDepasse` si aucun événement ne vient pendant ce temps.
        """
        while True:
            with self._condition:
                limite = None if delai is None else time.monotonic() + delai
                while not self._file and not self._termine:
                    reste = None if limite is None else limite - time.monotonic()
                    if reste is not None and reste <= 0:
                        raise DelaiDepasse("aucun événement en %g s" % delai)
                    self._condition.wait(reste)
                if not self._file:
                    return
                e = self._file.popleft()
            yield e

    def sur(self, quoi: Quoi, rappel: Callable[[Any], None]) -> Callable[[], None]:
        """Appelle `rappel(evenement)` pour chaque événement à venir qui répond à `quoi` ; rend de quoi le retirer.

        Le rappel est appelé sur le fil lecteur : qu'il soit bref (un rappel qui bloque arrête
        la lecture de la sortie, donc le programme). Ses exceptions sont écrites au journal.
        """
        paire = (_filtre(quoi), rappel)
        with self._condition:
            self._rappels.append(paire)

        def retirer() -> None:
            with self._condition:
                if paire in self._rappels:
                    self._rappels.remove(paire)
        return retirer

    # --- Les messages ---

    def _envoyer(self, etiquette: bytes, valeur: int = 0, charge: Octets = b"",
                 calcul: Optional[Callable[[], bytes]] = None) -> None:
        with self._condition:
            self._seq_envoi = self._sequence
        def morceaux() -> List[Octets]:
            c = memoryview(calcul() if calcul is not None else charge).cast("B")
            return [m.entete(etiquette, len(c), valeur), c]

        try:
            self._ecrivain.ecrire(morceaux if calcul is not None else morceaux())
        except TuyauCasse:
            raise EnfantMort(self._statut_final(2.0), self.sortie_erreur,
                             "envoi de %s" % etiquette.decode().strip()) from None

    def _taille(self, donnees: Octets) -> int:
        return memoryview(donnees).nbytes

    def part(self, image: int, delai_us: Optional[int] = None, *,
             heure: Union[datetime.datetime, float, None] = None) -> None:
        """`PART` : arme une séance qui commence à l'image `image`.

        Sans délai, la carte part dès qu'elle tient `avance` images. Avec `delai_us` (µs),
        l'image `image` passe à l'antenne ce temps-là après que le programme a *lu* `PART` :
        derrière des `IMG ` encore dans le tuyau, le délai partirait d'autant plus tard ;
        envoyez `PART` quand le programme n'a rien d'autre à lire. `heure` (un `datetime`
        avec fuseau, ou un instant POSIX en secondes) vise une heure murale : le délai est
        calculé au dernier moment, juste avant l'écriture.
        """
        if heure is not None:
            cible = heure.timestamp() if isinstance(heure, datetime.datetime) else float(heure)
            self._envoyer(m.PART, image, calcul=lambda: m.entier64(round((cible - time.time()) * 1e6)))
        else:
            self._envoyer(m.PART, image, m.entier64(delai_us) if delai_us is not None else b"")

    def img(self, image: int, donnees: Octets) -> None:
        """`IMG ` : une image de `pret.octets` octets, disposition de la carte, au numéro `image`."""
        if self._taille(donnees) != self.pret.octets:
            raise ValueError("image de %d octets ; pret en demande %d" % (self._taille(donnees), self.pret.octets))
        self._envoyer(m.IMG, image, donnees)

    def son(self, image: int, echantillons: Octets) -> None:
        """`SON ` : les échantillons (32 bits signés petit-boutistes, voies entrelacées) de l'image `image`."""
        taille = self._taille(echantillons)
        if self.pret.voies and taille % (4 * self.pret.voies):
            raise ValueError("son de %d octets : pas un nombre entier de trames de %d voies"
                             % (taille, self.pret.voies))
        self._envoyer(m.SON, image, echantillons)

    def fixe(self, donnees: Octets) -> None:
        """`FIXE` : arrête la séance et montre cette image tout de suite (`octets` ou `octets_entree`)."""
        if self._taille(donnees) not in (self.pret.octets, self.pret.octets_entree):
            raise ValueError("image fixe de %d octets ; pret en demande %d ou %d"
                             % (self._taille(donnees), self.pret.octets, self.pret.octets_entree))
        self._envoyer(m.FIXE, 0, donnees)

    def vide(self) -> None:
        """`VIDE` : arrête la séance ; ce qui est en file est jeté (`attendre(Vide)` pour la réponse)."""
        self._envoyer(m.VIDE)

    def coul(self, couleur: Couleur) -> None:
        """`COUL` : la description colorimétrique des images remises après lui."""
        if not self.pret.coul:
            raise ErreurVormel("ce vormel-sdi (révision 1) ne comprend pas COUL")
        self._envoyer(m.COUL, 0, couleur.octets())

    def saut(self, ordinal: int) -> None:
        """`SAUT` : l'image TCP d'ordinal `ordinal` de la séance (0 : la première après `PART`) sera sautée."""
        self._envoyer(m.SAUT, ordinal)

    def rept(self, ordinal: int) -> None:
        """`REPT` : l'image TCP d'ordinal `ordinal` sera montrée une fois de plus."""
        self._envoyer(m.REPT, ordinal)

    def case(self, image: int, numero_case: int) -> None:
        """`CASE` : la case `numero_case` de la mémoire partagée tient l'image `image`.

        La case est au programme jusqu'à son `libre` : ne l'écrivez pas entre-temps.
        """
        memoire = self.memoire()
        memoire._remettre(numero_case)
        try:
            self._envoyer(m.CASE, image, m.entier32(numero_case))
        except BaseException:
            memoire._rendre(numero_case)
            raise

    # --- Les entrées à côté de l'entrée standard ---

    def tcp(self, delai: float = 10.0) -> "EntreeTcp":
        """Une connexion à la porte TCP (une par séance de lecture : rouvrez après `vide` ou `fixe`)."""
        from .entrees import EntreeTcp
        if not self.pret.port:
            raise ErreurVormel("pas de porte TCP : lancez joue(entree='tcp') ou en R12L")
        entree = EntreeTcp(self, self.pret.port, self.pret.octets_entree, delai)
        with self._condition:
            self._entrees.append(entree)
        return entree

    def memoire(self) -> "EntreeMemoire":
        """La mémoire partagée (ouverte une fois, avant le premier `CASE`)."""
        from .entrees import EntreeMemoire
        with self._condition:
            if self._memoire is None:
                p = self.pret
                if p.memoire is None or p.cases is None or p.octets_case is None:
                    raise ErreurVormel("pas de mémoire partagée : lancez joue(entree='memoire')")
                self._memoire = EntreeMemoire(self, p.memoire, p.cases, p.octets_case)
            return self._memoire

    # --- La fin ---

    def fin(self, delai: float = 10.0) -> int:
        """`FIN `, fermeture de l'entrée, puis l'attente de la sortie : rend le statut (0 après `pret`).

        Lève `DelaiDepasse` si le programme n'est pas sorti en `delai` secondes (la séance
        reste à fermer), `EnfantMort` s'il est sorti sans `fin`.
        """
        if not self._fin_envoyee:
            self._fin_envoyee = True
            try:
                self._envoyer(m.FIN)
            except EnfantMort:
                pass  # le statut dit ce qu'il en est, ci-dessous
        self._ecrivain.fermer()
        with self._condition:
            try:
                self._attendre_que(lambda: self._termine, delai, "attente de la fin")
            except EnfantMort:
                pass
        try:
            statut = self._enfant.wait(max(0.1, delai))
        except subprocess.TimeoutExpired:
            raise DelaiDepasse("vormel-sdi n'est pas sorti en %g s" % delai) from None
        self._lecteur_erreur.join(2.0)
        if not self._fin_vue and statut != 0:
            raise EnfantMort(statut, self.sortie_erreur, "fin")
        return statut

    def fermer(self, grace: float = 5.0) -> None:
        """Finit l'enfant quoi qu'il arrive et rend tout ; sans effet la seconde fois.

        Une écriture bloquée dans un autre fil est interrompue (`SeanceFermee`) ; si le flux
        est en phase, `FIN ` part, puis l'entrée est fermée ; l'enfant a `grace` secondes pour
        sortir, après quoi il est tué. Appelé d'un rappel, il rend la main aussitôt et la
        fermeture se fait sur un fil à part ; un second appel, d'un autre fil, l'attend.
        """
        with self._verrou_fermeture:
            deja, self._ferme = self._ferme, True
        if deja:  # une fermeture en cours dans un autre fil : l'attendre, l'enfant fini au retour
            if threading.current_thread() is not self._lecteur:
                self._fermee.wait(grace + 15.0)
            return
        if threading.current_thread() is self._lecteur:
            # Depuis un rappel : le lecteur doit continuer de lire pendant que l'enfant finit (un
            # programme dont la sortie n'est plus lue attend pour sortir). La fermeture se fait
            # sur un fil à elle, que l'interpréteur attend avant de sortir.
            threading.Thread(target=self._fermer, args=(grace,), name="vormel-fermeture").start()
            return
        self._fermer(grace)

    def _fermer(self, grace: float) -> None:
        try:
            self._fermer_tout(grace)
        finally:
            self._fermee.set()

    def _fermer_tout(self, grace: float) -> None:
        _ouvertes.discard(self)
        self._ecrivain.annuler()
        for entree in list(self._entrees):
            entree.fermer()
        if self._enfant.poll() is None and not self._fin_envoyee:
            self._fin_envoyee = self._ecrivain.ecrire_final(m.entete(m.FIN, 0, 0), min(1.0, grace))
        self._ecrivain.fermer()
        try:
            self._enfant.wait(grace)
        except subprocess.TimeoutExpired:
            journal.warning("vormel-sdi (pid %d) n'est pas sorti en %g s : tué", self._enfant.pid, grace)
            self._enfant.kill()
            self._enfant.wait()
        self._lecteur.join(5.0)  # il ferme la sortie standard lui-même, à sa fin
        self._lecteur_erreur.join(5.0)
        if self._memoire is not None:
            self._memoire.fermer()
        if self._enfant.stderr is not None and not self._lecteur_erreur.is_alive():
            self._enfant.stderr.close()

    def __enter__(self) -> "Seance":
        return self

    def __exit__(self, *exc: object) -> None:
        self.fermer()

