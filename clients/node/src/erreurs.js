// Les erreurs de la bibliothèque. Toutes dérivent d'ErreurVormel, pour qu'un parent les
// distingue d'un coup de ses propres erreurs ; chacune porte ce qu'il faut pour comprendre
// sans relancer : le statut et son sens, la ligne `erreur` du programme, sa sortie d'erreur.
// Rien ici n'a d'état partagé : ces classes se créent et se lisent de partout.

// Le sens de chaque statut de sortie, tel que le guide du protocole le donne (§11).
export const SENS_DES_STATUTS = Object.freeze({
  0: 'fini normalement',
  2: 'ligne de commande refusée (usage sur la sortie d\'erreur)',
  3: 'pas de pilote',
  4: 'pas de carte à cet index',
  5: 'la carte ne sort pas d\'image',
  6: 'mode inconnu',
  7: 'mode et format incompatibles',
  8: 'sortie déjà prise',
  9: 'mémoire insuffisante',
  10: 'porte TCP, journal de diffusion ou mémoire partagée impossible à ouvrir',
});

export function sensDuStatut(statut) {
  return SENS_DES_STATUTS[statut] ?? `statut inattendu ${statut}`;
}

export class ErreurVormel extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// `joue` ou `liste` a échoué avant de servir : statut de sortie, son sens, la dernière ligne
// `erreur` lue (null s'il n'y en a pas) et la sortie d'erreur capturée.
export class ErreurMiseEnPlace extends ErreurVormel {
  constructor({ commande, statut, signal = null, quoi = null, sortieErreur = '' }) {
    const sens = statut === null ? `tué par ${signal}` : sensDuStatut(statut);
    let message = `vormel-sdi ${commande} : ${statut === null ? sens : `statut ${statut} (${sens})`}`;
    if (quoi) message += ` : ${quoi}`;
    const erreurs = sortieErreur.trim();
    if (erreurs) message += `\n${erreurs}`;
    super(message);
    this.statut = statut;
    this.signal = signal;
    this.sens = sens;
    this.quoi = quoi;
    this.sortieErreur = sortieErreur;
  }
}

// Une attente bornée (liste, pret, fin, attendre) a passé son délai.
export class DelaiDepasse extends ErreurVormel {
  constructor(quoi, delaiMs) {
    super(`${quoi} : pas de réponse en ${delaiMs} ms`);
    this.delai = delaiMs;
  }
}

// Le programme n'est plus là (mort, tué, ou son entrée fermée) alors qu'on lui parlait.
export class EnfantMort extends ErreurVormel {
  constructor({ statut = null, signal = null, sortieErreur = '', quoi = null, cause } = {}) {
    let message = 'vormel-sdi s\'est arrêté';
    if (statut !== null) message += ` (statut ${statut})`;
    else if (signal) message += ` (tué par ${signal})`;
    if (quoi) message += ` : ${quoi}`;
    const erreurs = sortieErreur.trim();
    if (erreurs) message += `\n${erreurs}`;
    super(message, cause ? { cause } : undefined);
    this.statut = statut;
    this.signal = signal;
    this.sortieErreur = sortieErreur;
  }
}

// L'erreur d'une attente interrompue par son AbortSignal : la raison du signal si elle est
// donnée, sinon une AbortError comme celles de Node.
export function raisonAbandon(signal) {
  if (signal.reason !== undefined) return signal.reason;
  const e = new Error('attente abandonnée');
  e.name = 'AbortError';
  e.code = 'ABORT_ERR';
  return e;
}
