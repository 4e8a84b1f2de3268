// liste() et les échecs de joue() avant pret, contre le vrai programme et la carte virtuelle :
// chaque échec dit son statut, son sens, la ligne erreur du programme et sa sortie d'erreur,
// et l'enfant est fini quand l'erreur arrive. Les délais, avec un faux programme muet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { DelaiDepasse, ErreurMiseEnPlace, ErreurVormel, joue, liste } from '../index.js';
import { fauxProgramme, installation, MODE_ESSAI, PROGRAMME, recueil, SANS_PROGRAMME, vivant } from './soutien/commun.js';

test('liste : l\'inventaire de la carte virtuelle en objets', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t, { carte: { nom: 'Régie B' } });
  const inv = await liste({ programme: PROGRAMME, env: inst.env, avertir: recueil().avertir });
  assert.equal(inv.pilote, true);
  assert.equal(typeof inv.version, 'string');
  assert.equal(inv.cartes.length, 1);
  const carte = inv.carte(0);
  assert.equal(carte.nom, 'Régie B');
  assert.equal(carte.sortie, true);
  const mode = carte.mode(MODE_ESSAI.id);
  assert.equal(mode.largeur, 320);
  assert.deepEqual(mode.pixels, ['v210', '2vuy', 'R12L']);
  assert.equal(carte.mode('Hp25'), null);
});

test('liste : une installation refusée par la carte dit pourquoi, sans pilote', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t, { carte: { cleInconnue: 1 } });
  const inv = await liste({ programme: PROGRAMME, env: inst.env, avertir: recueil().avertir });
  assert.equal(inv.pilote, false);
  assert.deepEqual(inv.cartes, []);
  assert.match(inv.sortieErreur, /cartes\.json/);
});

test('les échecs de mise en place de joue : statut, sens, texte du programme', { skip: SANS_PROGRAMME }, async (t) => {
  const cas = [
    { options: { mode: 'xxxx' }, statut: 6, quoi: 'format inconnu de la carte : xxxx', sens: /mode inconnu/ },
    { options: { carte: 3 }, statut: 4, quoi: 'carte introuvable', sens: /pas de carte/ },
    { carte: { pannes: { sortiePrise: true } }, statut: 8, quoi: 'la sortie est déjà prise (un autre logiciel ?)', sens: /déjà prise/ },
    { carte: { cleInconnue: 1 }, statut: 3, quoi: 'pilote Desktop Video absent', sens: /pilote/, erreurs: /cartes\.json/ },
    { options: { journalDiffusion: '/dossier/qui/n/existe/pas/j.jsonl' }, statut: 10, quoi: /journal de diffusion impossible à ouvrir/ },
  ];
  for (const c of cas) {
    const inst = installation(t, { carte: c.carte });
    const e = await joue({ programme: PROGRAMME, env: inst.env, mode: MODE_ESSAI.id, avertir: recueil().avertir, ...c.options })
      .then(() => assert.fail('joue devait échouer'), (e) => e);
    assert.ok(e instanceof ErreurMiseEnPlace, String(e));
    assert.equal(e.statut, c.statut, e.message);
    if (typeof c.quoi === 'string') assert.equal(e.quoi, c.quoi);
    else assert.match(e.quoi, c.quoi);
    if (c.sens) assert.match(e.sens, c.sens);
    if (c.erreurs) assert.match(e.sortieErreur, c.erreurs);
    assert.match(e.message, new RegExp(`statut ${c.statut}`));
  }
});

test('un programme introuvable, une option mal écrite : une erreur claire, rien de lancé', async (t) => {
  const absent = path.join(path.dirname(new URL(import.meta.url).pathname), 'pas-de-vormel-sdi');
  for (const f of [() => liste({ programme: absent }), () => joue({ programme: absent })])
    await assert.rejects(f(), (e) => e instanceof ErreurVormel && /introuvable/.test(e.message) && /VORMEL_SDI/.test(e.message));
  await assert.rejects(joue({ programme: absent, pixels: 'v210' }), { name: 'TypeError', message: /option inconnue : pixels/ });
  await assert.rejects(joue({ programme: absent, entree: 'memoir' }), { name: 'TypeError' });
});

test('l\'usage du programme est rendu avec le statut 2', async (t) => {
  const faux = fauxProgramme(t, { corps: "echo 'usage : vormel-sdi liste | joue …' >&2; exit 2" });
  const e = await liste({ programme: faux, avertir: recueil().avertir }).catch((e) => e);
  assert.ok(e instanceof ErreurMiseEnPlace);
  assert.equal(e.statut, 2);
  assert.match(e.sortieErreur, /usage : vormel-sdi/);
});

test('liste et pret bornés : un programme muet est tué au délai', async (t) => {
  const pidFichier = path.join(path.dirname(fauxProgramme(t)), 'pid');
  const muet = fauxProgramme(t, { ligneVersion: 'vormel-sdi 0.1 révision 4', corps: `echo $$ > '${pidFichier}'; exec sleep 60` });
  for (const appel of [() => liste({ programme: muet, delai: 300 }), () => joue({ programme: muet, delaiPret: 300 })]) {
    const debut = Date.now();
    const e = await appel().catch((e) => e);
    assert.ok(e instanceof DelaiDepasse, String(e));
    assert.ok(Date.now() - debut < 15000);
    const pid = Number(fs.readFileSync(pidFichier, 'utf8'));
    assert.equal(vivant(pid), false, 'le programme muet est fini');
  }
});

test('fin bornée : un programme qui ne finit pas après FIN est tué au délai', async (t) => {
  const pidFichier = path.join(path.dirname(fauxProgramme(t)), 'pid');
  const pret = '{"ev":"note","quoi":"son embarqué refusé par la carte"}\n{"ev":"note","quoi":"autre chose"}\n' +
               '{"ev":"pret","largeur":320,"hauteur":180,"rangee":640,"octets":115200,"octetsEntree":115200,"port":0,' +
               '"duree":1000,"echelle":25000,"voies":0,"avance":4,"coul":true}';
  const sourd = fauxProgramme(t, { ligneVersion: 'vormel-sdi 0.1 révision 4',
                                   corps: `echo $$ > '${pidFichier}'; printf '%s\\n' '${pret}'; exec sleep 60` });
  const seance = await joue({ programme: sourd });
  assert.deepEqual(seance.notes, ['son embarqué refusé par la carte', 'autre chose']);
  assert.equal(seance.pret.octets, 115200);
  const debut = Date.now();
  await assert.rejects(seance.fin({ delai: 300 }), DelaiDepasse);
  assert.ok(Date.now() - debut < 15000);
  assert.equal(seance.terminee, true);
  assert.equal(vivant(Number(fs.readFileSync(pidFichier, 'utf8'))), false);
});

test('joue interrompu par son signal avant pret : l\'enfant est fini', async (t) => {
  const pidFichier = path.join(path.dirname(fauxProgramme(t)), 'pid');
  const muet = fauxProgramme(t, { ligneVersion: 'vormel-sdi 0.1 révision 4', corps: `echo $$ > '${pidFichier}'; exec sleep 60` });
  const controle = new AbortController();
  setTimeout(() => controle.abort(), 300);
  await assert.rejects(joue({ programme: muet, signal: controle.signal }), { name: 'AbortError' });
  assert.equal(vivant(Number(fs.readFileSync(pidFichier, 'utf8'))), false);
});
