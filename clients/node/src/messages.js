// Le codage des messages de l'entrée standard : un en-tête de 16 octets (étiquette de quatre
// caractères, taille de la charge en 32 bits petit-boutiste, valeur signée en 64 bits
// petit-boutiste) suivi de la charge, et l'enregistrement de 112 octets de `COUL`.
// Fonctions pures : elles ne gardent rien et se partagent sans précaution. Un argument faux
// (numéro non entier, charge trop grande) lève une TypeError ou une RangeError aussitôt :
// c'est une faute du parent, pas un événement du programme.

const TAILLE_MAXI = 0xffffffff;

// Des octets à envoyer tels quels, sans copie : Buffer, Uint8Array, Int32Array…
export function octetsDe(donnees, quoi) {
  if (Buffer.isBuffer(donnees)) return donnees;
  if (ArrayBuffer.isView(donnees)) return Buffer.from(donnees.buffer, donnees.byteOffset, donnees.byteLength);
  if (donnees instanceof ArrayBuffer) return Buffer.from(donnees);
  throw new TypeError(`${quoi} : des octets sont attendus (Buffer, Uint8Array, Int32Array…)`);
}

// Un entier de 64 bits signé : un nombre entier exact ou un BigInt.
export function entier64(valeur, quoi) {
  let v;
  if (typeof valeur === 'bigint') v = valeur;
  else if (Number.isSafeInteger(valeur)) v = BigInt(valeur);
  else throw new TypeError(`${quoi} : un entier est attendu, pas ${String(valeur)}`);
  if (v < -(2n ** 63n) || v >= 2n ** 63n) throw new RangeError(`${quoi} : hors des 64 bits signés`);
  return v;
}

export function entete(etiquette, taille, valeur = 0n) {
  if (taille > TAILLE_MAXI) throw new RangeError(`${etiquette} : charge de plus de 4 Gio`);
  const b = Buffer.alloc(16);
  b.write(etiquette, 0, 4, 'latin1');
  b.writeUInt32LE(taille, 4);
  b.writeBigInt64LE(entier64(valeur, etiquette), 8);
  return b;
}

// Un message entier, en morceaux à écrire l'un après l'autre (la charge n'est pas copiée).
export function message(etiquette, valeur = 0n, charge = null) {
  if (charge === null || charge.length === 0) return [entete(etiquette, 0, valeur)];
  return [entete(etiquette, charge.length, valeur), charge];
}

export function chargePart(delaiUs) {
  const b = Buffer.alloc(8);
  b.writeBigInt64LE(entier64(delaiUs, 'PART (délai en µs)'));
  return b;
}

export function chargeCase(numeroCase) {
  if (!Number.isInteger(numeroCase) || numeroCase < 0 || numeroCase > TAILLE_MAXI)
    throw new RangeError(`CASE : index de case invalide : ${numeroCase}`);
  const b = Buffer.alloc(4);
  b.writeUInt32LE(numeroCase);
  return b;
}

// Les primaires et le point blanc (D65) de BT.2020 et de BT.709, pour les cas courants.
const PRIMAIRES = {
  2020: { rougeX: 0.708, rougeY: 0.292, vertX: 0.170, vertY: 0.797, bleuX: 0.131, bleuY: 0.046 },
  709: { rougeX: 0.640, rougeY: 0.330, vertX: 0.300, vertY: 0.600, bleuX: 0.150, bleuY: 0.060 },
};
const D65 = { blancX: 0.3127, blancY: 0.3290 };
const MONITEUR = ['rougeX', 'rougeY', 'vertX', 'vertY', 'bleuX', 'bleuY', 'blancX', 'blancY', 'maxi', 'mini'];
const CONTENU = ['maxCll', 'maxFall'];

// La description colorimétrique de `COUL`. Les dix valeurs du moniteur (primaires, point
// blanc, maxi, mini) et les deux du contenu (maxCll, maxFall) sont null tant qu'on ne les
// donne pas ; les bits de validité (`drapeaux`) en sont déduits, sauf s'ils sont donnés.
export class Couleur {
  constructor({ espace = 709, eotf = 0, drapeaux = null, ...valeurs } = {}) {
    this.espace = espace;
    this.eotf = eotf;
    for (const cle of [...MONITEUR, ...CONTENU]) this[cle] = valeurs[cle] ?? null;
    const inconnues = Object.keys(valeurs).filter((c) => !MONITEUR.includes(c) && !CONTENU.includes(c));
    if (inconnues.length) throw new TypeError(`Couleur : clé inconnue : ${inconnues.join(', ')}`);
    this.drapeaux = drapeaux ?? ((MONITEUR.every((c) => this[c] !== null) ? 1 : 0) |
                                 (CONTENU.every((c) => this[c] !== null) ? 2 : 0));
  }

  // BT.2020 (primaires et D65) avec une fonction de transfert et des luminances données :
  // `Couleur.bt2020({ eotf: 2, maxi: 1000, mini: 0.0001, maxCll: 1000, maxFall: 400 })`.
  static bt2020({ eotf = 2, ...reste } = {}) {
    return new Couleur({ espace: 2020, eotf, ...PRIMAIRES[2020], ...D65, ...reste });
  }

  // Les 112 octets de la charge de `COUL`.
  octets() {
    const b = Buffer.alloc(112);
    b.writeUInt32LE(this.espace >>> 0, 0);
    b.writeUInt32LE(this.eotf >>> 0, 4);
    b.writeUInt32LE(this.drapeaux >>> 0, 8);
    [...MONITEUR, ...CONTENU].forEach((cle, i) => b.writeDoubleLE(this[cle] ?? 0, 16 + 8 * i));
    return b;
  }
}
Couleur.SDR = Object.freeze(new Couleur());
