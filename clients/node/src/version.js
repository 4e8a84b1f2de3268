// La version du programme auquel on parle. `vormel-sdi --version` écrit une ligne
// « vormel-sdi 0.1 révision 4 » ; un programme qui ne connaît pas l'option écrit son usage
// et sort avec le statut 2. Alors la révision se lit dans la séance elle-même : `pret` sans
// `coul` dit la révision 1, `coul` la révision 2 ou plus ; la première ligne `etat` avec
// `position` dit la révision 4, sans elle la 2 ou la 3 (qui ne diffèrent qu'à l'arrêt).
// Une Version appartient à la séance (ou à l'inventaire) qui l'a lue ; elle est modifiée
// seulement par la lecture de la sortie de cette séance, sur la boucle d'événements.

import { execFile } from 'node:child_process';

export const VERSION_ATTENDUE = '0.1';
export const REVISION_ATTENDUE = 4;

export class Version {
  constructor() {
    this.texte = null;        // la ligne de --version, ou null sans --version
    this.version = null;      // « 0.1 », ou null sans --version
    this.revisionMin = 1;     // la révision est entre ces deux bornes (égales quand elle est sûre)
    this.revisionMax = REVISION_ATTENDUE;
    this.revision = null;     // la révision quand elle est sûre
    this.source = null;       // 'version', 'pret' ou 'etat' : ce qui l'a dite
  }

  fixer(min, max, source) {
    this.revisionMin = min;
    this.revisionMax = max;
    this.revision = min === max ? min : null;
    this.source = source;
  }
}

// Un écart n'est dit qu'une fois par programme dans un processus : un parent qui lance cent
// séances du même programme ne reçoit pas cent fois le même avertissement.
const dejaDits = new Set();
export function avertirUneFois(avertir, programme, texte) {
  const cle = `${programme}\0${texte}`;
  if (dejaDits.has(cle)) return;
  dejaDits.add(cle);
  avertir(texte);
}

// Lance `programme --version` ; rend une Version et appelle `avertir` sur un écart.
export function lireVersion(programme, { env, delai, avertir: avertirToujours }) {
  const avertir = (texte) => avertirUneFois(avertirToujours, programme, texte);
  return new Promise((resoudre) => {
    const v = new Version();
    execFile(programme, ['--version'], { env, timeout: Number.isFinite(delai) ? delai : 0, encoding: 'utf8' }, (erreur, sortie) => {
      // Sans --version (l'usage et le statut 2), la séance dira la révision ; un programme
      // absent, joue et liste le diront mieux en le lançant.
      if (erreur) return resoudre(v);
      const ligne = sortie.trim().split('\n')[0] ?? '';
      const m = /(\d+(?:\.\d+)*)\s+révision\s+(\d+)/.exec(ligne);
      v.texte = ligne;
      if (!m) {
        avertir(`${programme} --version : réponse illisible : ${JSON.stringify(ligne)}`);
        return resoudre(v);
      }
      v.version = m[1];
      const r = Number(m[2]);
      v.fixer(r, r, 'version');
      if (v.version !== VERSION_ATTENDUE || r !== REVISION_ATTENDUE)
        avertir(`${programme} est « ${ligne} » ; cette bibliothèque est faite pour la version ` +
                `${VERSION_ATTENDUE} révision ${REVISION_ATTENDUE}`);
      resoudre(v);
    });
  });
}

// Ce que `pret` et la première ligne `etat` disent de la révision, quand --version ne l'a
// pas dit. Rend vrai si la révision vient d'être connue et qu'elle n'est pas l'attendue.
export function deduireDePret(v, pret) {
  if (v.source === 'version') return null;
  if (pret.coul === null) {
    v.fixer(1, 1, 'pret');
    return 'la révision 1 (pas de « coul » dans pret : COUL inconnu, images sans métadonnées)';
  }
  v.fixer(2, REVISION_ATTENDUE, 'pret');
  return null;
}

export function deduireDEtat(v, etat) {
  if (v.source !== 'pret' || v.revision !== null) return null;
  if (etat.position !== null) {
    v.fixer(REVISION_ATTENDUE, REVISION_ATTENDUE, 'etat');
    return null;
  }
  v.fixer(2, 3, 'etat');
  return 'la révision 2 ou 3 (pas de « position » dans etat)';
}
