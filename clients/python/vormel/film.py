"""`Film` : un fichier décodé par ffmpeg à la taille, au format et à la cadence d'une séance.

Un seul ffmpeg écrit les images sur un tuyau et le son sur un autre. Il les écrit dans son
ordre à lui et un tuyau ne tient que quelques dizaines de Kio : lire « une image, puis son
son » bloquerait tôt ou tard les deux processus. Chaque tuyau a donc son fil, qui le vide
sans cesse dans une file commune (bornée : ffmpeg suit le rythme du parent) ; l'itération
rend les morceaux dans l'ordre où ils arrivent, images et blocs de son mêlés, chacun avec
son numéro d'image. `fermer()` (ou la sortie du `with`) arrête ffmpeg et attend ses fils.

ffmpeg et ffprobe sont des programmes à part, cherchés dans le PATH ; ils ne sont pas une
dépendance de la bibliothèque, seulement de ce module.
"""
from __future__ import annotations

import os
import queue
import subprocess
import threading
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Iterator, List, Optional

from .erreurs import ErreurVormel

if TYPE_CHECKING:
    from .seance import Seance

# Ce que ffmpeg écrit pour chaque format : le format de pixel et le codec (l'encodeur v210 de
# ffmpeg fait lui-même la disposition de la carte ; en R12L, du RVB 16 bits que le programme serre).
_SORTIES = {
    "v210": ("yuv422p10le", ["-c:v", "v210"]),
    "2vuy": ("uyvy422", ["-c:v", "rawvideo"]),
    "R12L": ("rgb48le", ["-c:v", "rawvideo"]),
}


@dataclass(frozen=True)
class Morceau:
    """Une image (`octets_entree` octets) ou un bloc de son, et le numéro de son image."""

    genre: str  # "image" ou "son"
    n: int
    donnees: bytes

    @property
    def son(self) -> bool:
        return self.genre == "son"


def _lire_exactement(flux: IO[bytes], n: int) -> bytes:
    morceaux, reste = [], n
    while reste:
        m = flux.read(reste)
        if not m:
            break
        morceaux.append(m)
        reste -= len(m)
    return b"".join(morceaux)


def a_du_son(fichier: str, ffprobe: str = "ffprobe") -> bool:
    """Le fichier a une piste de son (sans elle, ffmpeg refuserait la sortie du son)."""
    try:
        r = subprocess.run([ffprobe, "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                            "-of", "csv=p=0", fichier], capture_output=True, text=True)
    except OSError as e:
        raise ErreurVormel("ffprobe ne peut pas être lancé : %s" % e) from None
    return r.returncode == 0 and r.stdout.strip() != ""


class Film:
    """Les images et le son de `fichier`, pour `seance`, numérotés à partir de `premiere`.

    `champs` : pour un mode entrelacé, la trame qui passe la première (`"haut"` ou `"bas"`).
    Après l'itération, `images` dit combien d'images ont été rendues.
    """

    def __init__(self, fichier: str, seance: "Seance", premiere: int = 0, champs: Optional[str] = None,
                 ffmpeg: str = "ffmpeg", ffprobe: str = "ffprobe") -> None:
        pret = seance.pret
        self.images = 0
        self._premiere = premiere
        self._taille = pret.octets_entree
        self._pret = pret
        self._file: "queue.Queue[Optional[Morceau]]" = queue.Queue(maxsize=16)
        self._arret = threading.Event()
        avec_son = pret.voies > 0 and a_du_son(fichier, ffprobe)
        lecture_son, ecriture_son = os.pipe() if avec_son else (-1, -1)
        try:
            self._ffmpeg = subprocess.Popen(
                self._commande(ffmpeg, fichier, seance.pixel, champs, ecriture_son if avec_son else None),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, pass_fds=(ecriture_son,) if avec_son else ())
        except OSError as e:
            if avec_son:
                os.close(lecture_son)
            raise ErreurVormel("ffmpeg ne peut pas être lancé : %s" % e) from None
        finally:
            if avec_son:
                os.close(ecriture_son)  # ffmpeg a le sien : la fin du son se verra à sa sortie
        self._fils: List[threading.Thread] = [threading.Thread(target=self._lire_images, daemon=True)]
        if avec_son:
            self._fils.append(threading.Thread(target=self._lire_son, args=(lecture_son,), daemon=True))
        for f in self._fils:
            f.start()

    def _commande(self, ffmpeg: str, fichier: str, pixel: str, champs: Optional[str],
                  fd_son: Optional[int]) -> List[str]:
        p = self._pret
        l, h = p.largeur, p.hauteur
        format_pixel, codec = _SORTIES[pixel]
        # En YUV : BT.709 en plage limitée au-delà de 576 lignes, BT.601 en dessous. Entrelacé :
        # la cadence des trames, tissées deux à deux.
        matrice = "" if pixel == "R12L" else ":out_color_matrix=%s:out_range=tv" % ("bt709" if h > 576 else "bt601")
        cadence = "%d/%d" % (p.echelle * (2 if champs else 1), p.duree)
        tissage = {"haut": ",interlace=scan=tff", "bas": ",interlace=scan=bff"}.get(champs or "", "")
        filtres = ("fps=%s,scale=%d:%d:force_original_aspect_ratio=decrease%s,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,"
                   "setsar=1%s" % (cadence, l, h, matrice, l, h, tissage))
        c = [ffmpeg, "-nostdin", "-v", "error", "-i", fichier, "-map", "0:v:0", "-vf", filtres,
             "-pix_fmt", format_pixel] + codec + ["-f", "rawvideo", "pipe:1"]
        if fd_son is not None:
            c += ["-map", "0:a:0", "-ac", str(p.voies), "-ar", "48000", "-c:a", "pcm_s32le", "-f", "s32le",
                  "pipe:%d" % fd_son]
        return c

    def _mettre(self, morceau: Optional[Morceau]) -> bool:
        while not self._arret.is_set():
            try:
                self._file.put(morceau, timeout=0.2)
                return True
            except queue.Full:
                continue
        return False

    def _lire_images(self) -> None:
        assert self._ffmpeg.stdout
        n = self._premiere
        try:
            while not self._arret.is_set():
                image = _lire_exactement(self._ffmpeg.stdout, self._taille)
                if len(image) < self._taille or not self._mettre(Morceau("image", n, image)):
                    return
                n += 1
        finally:
            self._mettre(None)

    def _lire_son(self, fd: int) -> None:
        p = self._pret
        try:
            with os.fdopen(fd, "rb") as son:
                k = 0
                while not self._arret.is_set():
                    bloc = _lire_exactement(son, p.octets_son(self._premiere + k))
                    if not bloc or not self._mettre(Morceau("son", self._premiere + k, bloc)):
                        return
                    k += 1
        finally:
            self._mettre(None)

    def __iter__(self) -> Iterator[Morceau]:
        restants = len(self._fils)
        while restants:
            morceau = self._file.get()
            if morceau is None:
                restants -= 1
                continue
            if not morceau.son:
                self.images += 1
            yield morceau
        if self._ffmpeg.wait() != 0:
            raise ErreurVormel("ffmpeg a fini avec le statut %d" % self._ffmpeg.returncode)

    def fermer(self) -> None:
        self._arret.set()
        if self._ffmpeg.poll() is None:
            self._ffmpeg.kill()
        self._ffmpeg.wait()
        for f in self._fils:
            f.join(5.0)
        if self._ffmpeg.stdout:
            self._ffmpeg.stdout.close()

    def __enter__(self) -> "Film":
        return self

    def __exit__(self, *exc: object) -> None:
        self.fermer()
