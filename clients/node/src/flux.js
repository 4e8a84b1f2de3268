// Couper un flux d'octets (la sortie d'un décodeur, un fichier) en morceaux d'une taille
// donnée : des images de `octets` octets, des blocs de son de tailles qui varient d'un bloc à
// l'autre. Sans état partagé : chaque appel a ses tampons.
//
// Chaque morceau rendu est un Buffer neuf, à l'appelant : il peut le garder (la dernière image
// pour FIXE) sans qu'un morceau suivant l'écrase. Le flux n'est lu qu'à mesure qu'on demande le
// morceau suivant : un appelant qui attend chaque envoi fait attendre le décodeur d'autant.

// `taille` : un nombre, ou une fonction de l'index du morceau (0, 1, 2…) qui rend sa taille.
// Le dernier morceau, plus court, est rendu aussi (à l'appelant de le garder ou non).
export async function* decouper(flux, taille) {
  const tailleDe = typeof taille === 'function' ? taille : () => taille;
  let index = 0;
  let voulu = tailleDe(index);
  if (!Number.isInteger(voulu) || voulu < 1) throw new RangeError(`decouper : taille invalide : ${voulu}`);
  let morceau = Buffer.allocUnsafe(voulu);
  let rempli = 0;
  for await (const lu of flux) {
    for (let pris = 0; pris < lu.length;) {
      const n = Math.min(voulu - rempli, lu.length - pris);
      morceau.set(lu.subarray(pris, pris + n), rempli);
      pris += n;
      rempli += n;
      if (rempli === voulu) {
        yield morceau;
        voulu = tailleDe(++index);
        if (!Number.isInteger(voulu) || voulu < 1) throw new RangeError(`decouper : taille invalide : ${voulu}`);
        morceau = Buffer.allocUnsafe(voulu);
        rempli = 0;
      }
    }
  }
  if (rempli > 0) yield morceau.subarray(0, rempli);
}
