// Soutien des essais : le programme construit (VORMEL_SDI, donné par CTest comme aux autres
// essais), une installation de carte virtuelle dans un dossier à soi (journal, empreintes,
// verrous), la lecture de son journal, et de faux programmes pour les cas que le vrai ne
// montre pas. Sans VORMEL_SDI, les essais qui lancent le programme sont sautés.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const PROGRAMME = process.env.VORMEL_SDI ?? null;
export const SANS_PROGRAMME = PROGRAMME ? false : 'VORMEL_SDI non donné (le chemin de vormel-sdi construit)';

// Une révision antérieure, construite à côté du programme.
export function revision(n) {
  return process.env[`VORMEL_SDI_R${n}`] ?? path.join(path.dirname(PROGRAMME), `vormel-sdi-r${n}`);
}

// Le mode des essais : 320 × 180 à 25 images par seconde, les trois formats, des images petites.
export const MODE_ESSAI = {
  id: 'essi', nom: '320x180p25', largeur: 320, hauteur: 180, duree: 1000, echelle: 25000, champs: 'prog',
  pixels: ['v210', '2vuy', 'R12L'],
};

export function dossierTemporaire(t) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-client-node-'));
  t?.after?.(() => fs.rmSync(d, { recursive: true, force: true }));
  return d;
}

// Une installation de la carte virtuelle : `carte` complète la carte (pannes…), les modes sont
// ceux de l'essai sauf `modes: null` (ceux de la carte par défaut).
export function installation(t, { carte = {}, modes = [MODE_ESSAI] } = {}) {
  const dossier = dossierTemporaire(t);
  const journal = path.join(dossier, 'journal.jsonl');
  const description = {
    journal, empreintes: true, verrous: path.join(dossier, 'verrous'),
    cartes: [{ ...(modes ? { modes } : {}), ...carte }],
  };
  const fichier = path.join(dossier, 'cartes.json');
  fs.writeFileSync(fichier, JSON.stringify(description));
  return {
    dossier,
    env: { ...process.env, VORMEL_CARTES: fichier },
    journal(ev) {
      if (!fs.existsSync(journal)) return [];
      // Après le dernier saut de ligne vient au plus une ligne que la carte est en train d'écrire.
      const lignes = fs.readFileSync(journal, 'utf8').split('\n').slice(0, -1);
      return lignes.filter(Boolean).map((l) => JSON.parse(l)).filter((j) => !ev || j.ev === ev);
    },
  };
}

// Un faux programme en shell : `--version` répond `ligneVersion` (ou l'usage et le statut 2 si
// elle est null) ; tout le reste est passé au vrai programme `vrai`, par exec (même processus).
export function fauxProgramme(t, { ligneVersion = null, vrai = PROGRAMME, corps = null } = {}) {
  const d = dossierTemporaire(t);
  const f = path.join(d, 'faux-vormel-sdi');
  const version = ligneVersion === null
    ? "echo 'usage : vormel-sdi liste | joue --carte N --mode Hp25' >&2; exit 2"
    : `echo '${ligneVersion}'; exit 0`;
  fs.writeFileSync(f, `#!/bin/sh\nif [ "$1" = "--version" ]; then ${version}; fi\n${corps ?? `exec '${vrai}' "$@"`}\n`);
  fs.chmodSync(f, 0o755);
  return f;
}

// Une image de `octets` octets reconnaissable à son numéro (son empreinte au journal diffère).
export function image(octets, n) {
  const b = Buffer.alloc(octets, 0x40);
  b.writeUInt32LE(n + 1, 0);
  b.fill(n & 0xff, 64, 4096);
  return b;
}

export function vivant(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Attend qu'une condition devienne vraie, à de larges bornes (machine chargée).
export async function attendreQue(condition, ms = 20000) {
  const fin = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > fin) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

// Les avertissements, recueillis au lieu d'être écrits.
export function recueil() {
  const textes = [];
  const avertir = (t) => textes.push(t);
  return { textes, avertir };
}
