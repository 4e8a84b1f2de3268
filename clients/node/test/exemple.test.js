// L'exemple du guide écrit sur la bibliothèque (docs/exemples/client.js), lancé comme le guide le
// dit, sur un film court au mode des essais : statut 0 quand la carte a tout montré, statut 3
// et la perte dite sur la sortie d'erreur quand la carte refuse une image. Sauté sans ffmpeg.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { installation, MODE_ESSAI, PROGRAMME, SANS_PROGRAMME } from './soutien/commun.js';

const exemple = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'docs', 'exemples', 'client.js');
const ffmpeg = spawnSync('ffmpeg', ['-version']).status === 0;

test('client.js : statut 0 quand tout passe, 3 quand une image est perdue', { skip: SANS_PROGRAMME || (!ffmpeg && 'ffmpeg absent') }, (t) => {
  const cas = [
    { carte: {}, statut: 0, images: 10 },
    { carte: { pannes: { refuse: [3] } }, statut: 3, images: 9, erreurs: /1 picture lost/ },
  ];
  for (const c of cas) {
    const inst = installation(t, { carte: c.carte });
    const film = path.join(inst.dossier, 'film.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=0.4', '-f', 'lavfi', '-i',
                            'sine=frequency=1000:sample_rate=48000:duration=0.4', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
                            '-c:a', 'aac', film]);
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
