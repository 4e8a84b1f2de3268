// Les exemples écrits sur la bibliothèque, lancés comme leur page le dit, sur un film court au
// mode des essais : docs/exemples/client.js (statut 0 quand la carte a tout montré, statut 3 et
// la perte dite sur la sortie d'erreur quand la carte refuse une image), et les deux films en
// une douzaine de lignes de docs/client-node.md, tels qu'écrits. Sautés sans ffmpeg.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { installation, MODE_ESSAI, PROGRAMME, SANS_PROGRAMME } from './soutien/commun.js';

const depot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const exemple = path.join(depot, 'docs', 'exemples', 'client.js');
const ffmpeg = spawnSync('ffmpeg', ['-version']).status === 0;
const SANS = SANS_PROGRAMME || (!ffmpeg && 'ffmpeg absent');

function filmCourt(dossier) {
  const film = path.join(dossier, 'film.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=0.4', '-f', 'lavfi', '-i',
                          'sine=frequency=1000:sample_rate=48000:duration=0.4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                          '-c:a', 'aac', film]);
  return film;
}

test('client.js : statut 0 quand tout passe, 3 quand une image est perdue', { skip: SANS }, (t) => {
  const cas = [
    { carte: {}, statut: 0, images: 10 },
    { carte: { pannes: { refuse: [3] } }, statut: 3, images: 9, erreurs: /1 picture lost/ },
  ];
  for (const c of cas) {
    const inst = installation(t, { carte: c.carte });
    const film = filmCourt(inst.dossier);
    const r = spawnSync(process.execPath, [exemple, '--programme', PROGRAMME, '--mode', MODE_ESSAI.id, '--pixel', '2vuy',
                                           '--fixe', '0', film], { env: inst.env, encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, c.statut, r.stdout + r.stderr);
    assert.match(r.stdout, /départ visé : /);
    if (c.erreurs) assert.match(r.stderr, c.erreurs);
    // Chaque image acceptée par la carte lui est revenue, aucune jetée par un arrêt trop tôt.
    const rendues = inst.journal('image');
    assert.equal(rendues.length, c.images);
    for (const i of rendues) assert.notEqual(i.resultat, 'videe');
    assert.equal(inst.journal('finSortie').length, 1);
  }
});

test('les films en une douzaine de lignes de la page de la bibliothèque jouent tels qu\'écrits', { skip: SANS }, (t) => {
  const page = fs.readFileSync(path.join(depot, 'docs', 'client-node.md'), 'utf8');
  const exemples = [...page.matchAll(/```js\n\/\/ (film-\w+\.mjs)[^\n]*\n([\s\S]*?)```/g)];
  assert.deepEqual(exemples.map((e) => e[1]), ['film-standard.mjs', 'film-tcp.mjs']);
  for (const [, nom, code] of exemples) {
    assert.ok(code.trim().split('\n').length <= 16, `${nom} : une douzaine de lignes`);
    const inst = installation(t);
    const script = path.join(inst.dossier, nom);
    const index = pathToFileURL(path.resolve(depot, 'clients', 'node', 'index.js')).href;
    fs.writeFileSync(script, code.replace("from 'vormel-sdi-client'", `from '${index}'`));
    const r = spawnSync(process.execPath, [script, filmCourt(inst.dossier), MODE_ESSAI.id],
                        { env: { ...inst.env, VORMEL_SDI: PROGRAMME }, encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /^10 images, statut 0$/m, nom);
    assert.equal(inst.journal('image').length, 10, nom);
    assert.equal(inst.journal('finSortie').length, 1, nom);
  }
});
