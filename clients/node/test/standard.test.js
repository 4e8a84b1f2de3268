// Une séance entière sur l'entrée standard, jugée au journal de la carte virtuelle : PART à une
// heure murale, IMG et SON, l'attente de l'antenne, FIXE, VIDE, FIN ; les événements vus par
// l'itérateur et par les rappels, dans le même ordre ; une erreur du programme en objet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { Erreur, Etat, joue, Lecture, Pret } from '../index.js';
import { image, installation, MODE_ESSAI, PROGRAMME, recueil, SANS_PROGRAMME } from './soutien/commun.js';

const N = 12;

test('une séance sur l\'entrée standard, de pret à fin, chaque image à l\'antenne', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const avis = recueil();
  const journalDiffusion = path.join(inst.dossier, 'diffusion.jsonl');
  const seance = await joue({ programme: PROGRAMME, env: inst.env, mode: MODE_ESSAI.id, pixel: '2vuy', voies: 2,
                              journalDiffusion, avertir: avis.avertir });
  const { pret } = seance;
  assert.ok(pret instanceof Pret);
  assert.equal(pret.octets, 320 * 2 * 180);
  assert.equal(pret.port, 0);
  assert.equal(pret.memoire, null);

  const parRappel = [];
  seance.sur('evenement', (e) => parRappel.push(e.ev));
  const lectures = [];
  const retirer = seance.sur('lecture', (e) => lectures.push(e));
  const parIterateur = (async () => {
    const vus = [];
    for await (const e of seance.evenements()) vus.push(e.ev);
    return vus;
  })();

  // Une image refusée par le programme revient en objet Erreur, sans rien arrêter.
  const erreur = seance.attendre('erreur', { delai: 10000 });
  await seance.son(2n ** 62n, new Int32Array(2));
  assert.ok((await erreur) instanceof Erreur);
  assert.equal((await erreur).quoi, 'son refusé : numéro d\'image hors de la ligne de temps');

  // La première image à l'antenne une demi-seconde après maintenant (heure murale).
  const vise = new Date(Date.now() + 500);
  await seance.part(0, vise);
  const bloc = new Int32Array(1920 * 2);
  const images = [];
  for (let n = 0; n < N; ++n) {
    images.push(image(pret.octets, n));
    bloc.fill(n);
    await seance.son(n, bloc);
    await seance.img(n, images[n]);
  }
  const dernier = await seance.attendreRendues(N, { delai: 30000 });
  assert.ok(dernier instanceof Etat);
  assert.equal(dernier.envoyees, N);
  assert.equal(dernier.rendues, N);
  assert.equal(seance.imagesRefusees, 0);
  const fixe = seance.attendre('fixe', { delai: 10000 });
  await seance.fixe(images[N - 1]);
  await fixe;
  const vide = seance.attendre('vide', { delai: 10000 });
  await seance.vide();
  await vide;
  retirer();
  assert.equal(await seance.fin(), 0);
  assert.equal(seance.statut, 0);
  assert.equal(seance.terminee, true);

  // Les événements : les mêmes, dans le même ordre, par les deux voies (l'itérateur a aussi pret).
  const vus = await parIterateur;
  assert.deepEqual(vus.filter((e) => e !== 'pret'), parRappel);
  const sansEtat = vus.filter((e) => e !== 'etat' && e !== 'note');
  assert.deepEqual(sansEtat, ['pret', 'erreur', 'lecture', 'fixe', 'vide', 'fin']);
  assert.equal(lectures.length, 1);
  assert.ok(lectures[0] instanceof Lecture);
  assert.equal(lectures[0].seance, 1);

  // Le journal de la carte : chaque image, à son numéro, pas une jetée ; chaque bloc de son.
  const rendues = inst.journal('image');
  assert.deepEqual(rendues.map((i) => i.temps / i.duree), [...Array(N).keys()]);
  for (const i of rendues) assert.notEqual(i.resultat, 'videe');
  const blocs = inst.journal('echantillons').filter((b) => b.temps >= 0 && b.temps < N * 1000);
  assert.deepEqual(blocs.map((b) => [b.temps, b.pris]), [...Array(N).keys()].map((n) => [n * 1000, 1920]));
  const [ligneFixe] = inst.journal('fixe');
  if (rendues[N - 1].resultat !== 'perdue') assert.equal(ligneFixe.crc, rendues[N - 1].crc);
  assert.equal(inst.journal('finSortie').length, 1);
  // Le délai de PART calculé au dernier moment : l'échéance que le programme a retenue est
  // l'heure visée, à la lecture du message près (plus tard sur une machine chargée, jamais avant).
  const diffusion = fs.readFileSync(journalDiffusion, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.equal(diffusion[0].ev, 'session');
  const lecture = diffusion.find((l) => l.ev === 'lecture');
  const ecart = Date.parse(lecture.heureVisee) - vise.getTime();
  assert.ok(ecart > -50 && ecart < 1000, `échéance à ${ecart} ms de l'heure visée`);
  // Le programme parlé est la révision attendue : aucun avertissement.
  assert.deepEqual(avis.textes, []);
  assert.equal(seance.version.revision, 4);
});

test('les charges de mauvaise taille et les numéros faux sont refusés avant d\'être envoyés', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const seance = await joue({ programme: PROGRAMME, env: inst.env, mode: MODE_ESSAI.id, pixel: 'v210', avertir: recueil().avertir });
  t.after(() => seance.fermer());
  const { octets } = seance.pret;
  assert.throws(() => seance.img(0, Buffer.alloc(octets + 1)), { name: 'RangeError', message: new RegExp(`${octets}`) });
  assert.throws(() => seance.fixe(Buffer.alloc(3)), RangeError);
  assert.throws(() => seance.img(0.5, Buffer.alloc(octets)), TypeError);
  assert.throws(() => seance.coul({ espace: 2020 }), TypeError);
  assert.throws(() => seance.case(0, -1), RangeError);
  assert.throws(() => seance.memoire(), /module natif/);
  await assert.rejects(seance.tcp(), /entree: 'tcp'/);
  // Rien n'est parti : la séance finit sans erreur du programme.
  const erreurs = [];
  seance.sur('erreur', (e) => erreurs.push(e.quoi));
  assert.equal(await seance.fin(), 0);
  assert.deepEqual(erreurs, []);
  // Après la fin, un envoi est rejeté (et ne fait rien tomber).
  await assert.rejects(seance.vide(), /arrêté/);
});
