// Le départ : trouver le programme, lire sa version, `liste` et `joue`.
//
// liste() lance `vormel-sdi liste` et rend l'Inventaire ; joue() lance `vormel-sdi joue`, lit
// les lignes `note` qui viennent d'abord (autant qu'il y en a) puis `pret`, et rend la
// Seance, qui possède alors l'enfant. Tout échec avant `pret` finit l'enfant avant d'être levé.

import { spawn } from 'node:child_process';

import { borner, Capture } from './attentes.js';
import { ErreurMiseEnPlace, ErreurVormel, raisonAbandon } from './erreurs.js';
import { CREATION, Seance } from './seance.js';
import { lireVersion } from './version.js';

// Le programme : celui qu'on donne, sinon la variable VORMEL_SDI, sinon `vormel-sdi` dans PATH.
export function programmeParDefaut(programme, env) {
  return programme ?? (env ?? process.env).VORMEL_SDI ?? 'vormel-sdi';
}

export function avertirParDefaut(texte) {
  process.emitWarning(texte, { type: 'VormelAvertissement' });
}

function introuvable(programme, e) {
  return new ErreurVormel(`${programme} introuvable ou impossible à lancer (${e.code ?? e.message}) : ` +
                          'donnez `programme`, la variable VORMEL_SDI, ou mettez vormel-sdi dans PATH', { cause: e });
}

export class Mode {
  constructor(brut) {
    for (const cle of ['id', 'nom', 'largeur', 'hauteur', 'duree', 'echelle', 'entrelace']) this[cle] = brut[cle] ?? null;
    /** Les valeurs de --pixel acceptées avec ce mode. */
    this.pixels = [['v210', 'v210'], ['2vuy', '2vuy'], ['r12l', 'R12L']].filter(([c]) => brut[c]).map(([, p]) => p);
    Object.defineProperty(this, 'brut', { value: brut, enumerable: false });
  }
}

export class Carte {
  constructor(brut) {
    for (const cle of ['index', 'persistant', 'modele', 'nom', 'sortie', 'interface', 'hdr', 'annonceEspace'])
      this[cle] = brut[cle] ?? null;
    this.branchements = brut.branchements ?? [];
    this.modes = (brut.modes ?? []).map((m) => new Mode(m));
    Object.defineProperty(this, 'brut', { value: brut, enumerable: false });
  }

  /** Le mode de cet `id` (quatre caractères), ou null. */
  mode(id) {
    return this.modes.find((m) => m.id === id) ?? null;
  }
}

export class Inventaire {
  constructor(brut, versionProgramme, sortieErreur) {
    this.pilote = brut.pilote === true;
    /** La version du pilote (null sans pilote). */
    this.version = brut.version ?? null;
    this.cartes = (brut.cartes ?? []).map((c) => new Carte(c));
    /** Ce que l'on sait de la version du programme. */
    this.versionProgramme = versionProgramme;
    /** La sortie d'erreur de `liste` : la carte virtuelle y dit pourquoi son installation est refusée. */
    this.sortieErreur = sortieErreur;
    Object.defineProperty(this, 'brut', { value: brut, enumerable: false });
  }

  /** La carte de cet index, ou null. */
  carte(index) {
    return this.cartes.find((c) => c.index === index) ?? null;
  }
}

// Lance `programme liste` jusqu'au bout ; rend { statut, signal, sortie, erreurs }.
function executer(programme, args, { env, delai, signal }) {
  const enfant = spawn(programme, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const sortie = [];
  const erreurs = new Capture();
  enfant.stdout.on('data', (m) => sortie.push(m));
  enfant.stderr.on('data', (m) => erreurs.pousser(m));
  const fin = new Promise((resoudre, rejeter) => {
    enfant.on('error', (e) => enfant.pid === undefined && rejeter(introuvable(programme, e)));
    enfant.on('close', (statut, tue) =>
      resoudre({ statut, signal: tue, sortie: Buffer.concat(sortie).toString('utf8'), erreurs: erreurs.texte() }));
  });
  // Au délai ou à l'abandon, l'enfant est tué et attendu : il est fini quand l'erreur arrive.
  return borner(fin, { delai, signal, quoi: `${programme} ${args.join(' ')}` }).catch(async (e) => {
    enfant.kill('SIGKILL');
    await fin.catch(() => {});
    throw e;
  });
}

function verifierOptions(options, permises, quoi) {
  const inconnues = Object.keys(options).filter((c) => !permises.includes(c));
  if (inconnues.length) throw new TypeError(`${quoi} : option inconnue : ${inconnues.join(', ')}`);
}

/** `vormel-sdi liste` : l'inventaire des cartes. */
export async function liste(options = {}) {
  verifierOptions(options, ['programme', 'delai', 'env', 'signal', 'avertir'], 'liste');
  const { delai = 10000, env, signal, avertir = avertirParDefaut } = options;
  const programme = programmeParDefaut(options.programme, env);
  const version = await lireVersion(programme, { env, delai, avertir });
  const r = await executer(programme, ['liste'], { env, delai, signal });
  if (r.statut !== 0) throw new ErreurMiseEnPlace({ commande: 'liste', statut: r.statut, signal: r.signal, sortieErreur: r.erreurs });
  let brut;
  try {
    brut = JSON.parse(r.sortie);
  } catch (e) {
    throw new ErreurVormel(`${programme} liste : réponse illisible : ${r.sortie.slice(0, 200)}`, { cause: e });
  }
  return new Inventaire(brut, version, r.erreurs);
}

const ENTREES = ['standard', 'tcp', 'memoire'];

/** `vormel-sdi joue` : rend la Seance une fois `pret` lu. */
export async function joue(options = {}) {
  verifierOptions(options, ['carte', 'mode', 'pixel', 'voies', 'avance', 'entree', 'journalDiffusion', 'programme',
                            'env', 'delaiPret', 'capaciteEvenements', 'signal', 'avertir'], 'joue');
  const {
    carte = 0, mode = 'Hp25', pixel = 'v210', voies = 2, avance = 4, entree = 'standard', journalDiffusion = null,
    env, delaiPret = 10000, capaciteEvenements = 1000, signal, avertir = avertirParDefaut,
  } = options;
  if (!ENTREES.includes(entree)) throw new TypeError(`joue : entree ${entree} : ${ENTREES.join(', ')} attendu`);
  const programme = programmeParDefaut(options.programme, env);
  const args = ['joue', '--carte', String(carte), '--mode', mode, '--pixel', pixel, '--voies', String(voies),
                '--avance', String(avance)];
  if (entree !== 'standard') args.push('--entree', entree);
  if (journalDiffusion !== null) args.push('--journal-diffusion', String(journalDiffusion));

  const version = await lireVersion(programme, { env, delai: delaiPret, avertir });
  if (signal?.aborted) throw raisonAbandon(signal);
  const enfant = spawn(programme, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const seance = new Seance(CREATION, { enfant, programme, version, capaciteEvenements, avertir });
  try {
    await seance[CREATION](delaiPret, signal);
  } catch (e) {
    if (e instanceof ErreurMiseEnPlace && e.statut === null && e.signal === null) throw introuvable(programme, e);
    throw e;
  }
  return seance;
}
