// Ce qui tourne mal : l'enfant tué en pleine séance, un envoi bloqué par une carte figée que
// fermer() défait, un parent qui s'en va sans finir, un parent qui ne lit pas ses événements.
// Rien de tout cela ne doit faire tomber le parent (un rejet non traité ferait échouer l'essai).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import test from 'node:test';

import { EnfantMort, ErreurVormel, joue } from '../index.js';
import { attendreQue, installation, MODE_ESSAI, PROGRAMME, recueil, SANS_PROGRAMME, vivant } from './soutien/commun.js';

const nonTraites = [];
process.on('unhandledRejection', (e) => nonTraites.push(e));
test.afterEach(() => assert.deepEqual(nonTraites, [], 'aucun rejet non traité'));

const options = (inst, plus = {}) => ({ programme: PROGRAMME, env: inst.env, mode: MODE_ESSAI.id, pixel: '2vuy',
                                        avertir: recueil().avertir, ...plus });

test('l\'enfant tué en pleine séance : envois, attentes, itérateur et fin le disent', { skip: SANS_PROGRAMME }, async (t) => {
  // Un départ dans une minute : passé sa réserve, le programme attend une image libre (jusqu'à
  // l'heure de la première) et ne lit plus rien.
  const inst = installation(t);
  const seance = await joue(options(inst));
  const iteration = (async () => { for await (const e of seance.evenements()) void e; })();
  const attente = seance.attendre('vide');
  await seance.part(0, 60_000_000);
  const envois = [];
  for (let n = 0; n < 40; ++n) envois.push(seance.img(n, Buffer.alloc(seance.pret.octets)));   // sans attendre
  assert.ok(await attendreQue(() => seance.enAttente > 0), 'des octets attendent dans le tuyau');
  process.kill(seance.pid, 'SIGKILL');

  const resultats = await Promise.allSettled(envois);
  assert.ok(resultats.some((r) => r.status === 'rejected'), 'les envois bloqués sont rejetés');
  for (const r of resultats.filter((r) => r.status === 'rejected')) assert.ok(r.reason instanceof EnfantMort, String(r.reason));
  await assert.rejects(attente, EnfantMort);
  await assert.rejects(iteration, EnfantMort);
  await assert.rejects(seance.fin(), (e) => e instanceof EnfantMort && e.signal === 'SIGKILL');
  await assert.rejects(seance.img(0, Buffer.alloc(seance.pret.octets)), EnfantMort);
  assert.equal(await seance.fermer(), null);
});

test('fermer() défait un envoi bloqué et finit l\'enfant', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const seance = await joue(options(inst));
  await seance.part(0, 60_000_000);
  let bloque = null;
  for (let n = 0; n < 40 && !bloque; ++n) {
    const envoi = seance.img(n, Buffer.alloc(seance.pret.octets));
    // Un envoi qui ne passe pas en 2 s attend une image libre (une minute).
    const passe = await Promise.race([envoi.then(() => true), new Promise((r) => setTimeout(() => r(false), 2000))]);
    if (!passe) bloque = envoi;
  }
  assert.ok(bloque, 'un envoi bloqué');
  const debut = Date.now();
  await seance.fermer({ grace: 2000 });
  assert.ok(Date.now() - debut < 15000);
  await assert.rejects(bloque, ErreurVormel);
  assert.equal(seance.terminee, true);
  assert.equal(vivant(seance.pid), false);
  // L'itérateur d'une séance fermée par le parent finit sans erreur.
  for await (const e of seance.evenements()) void e;
});

test('un parent qui s\'en va sans finir : le programme finit seul et rend la carte', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'soutien', 'parent-presse.js');
  const sortie = execFileSync(process.execPath, [script, PROGRAMME, MODE_ESSAI.id], { env: inst.env, encoding: 'utf8', timeout: 60000 });
  const pid = Number(sortie.trim());
  assert.ok(pid > 0);
  assert.ok(await attendreQue(() => !vivant(pid)), 'vormel-sdi a fini');
  assert.ok(await attendreQue(() => inst.journal('finSortie').length === 1), 'la sortie a été rendue');
});

test('un parent qui ne lit pas ses événements : la file reste bornée, le programme n\'attend pas', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const seance = await joue(options(inst, { capaciteEvenements: 6 }));
  let etats = 0;
  const omisesDuProgramme = [];
  seance.sur('etat', () => ++etats);
  seance.sur('omises', (e) => omisesDuProgramme.push(e));
  await seance.part(0);
  for (let n = 0; n < 25; ++n) await seance.img(n, Buffer.alloc(seance.pret.octets, n));
  await seance.attendre((e) => e.ev === 'etat' && e.affichees + e.perdues >= 25, { delai: 30000 });
  // Quelques lignes etat de plus, que personne ne lit.
  const plus = etats + 4;
  await seance.attendre(() => etats >= plus, { delai: 20000 });
  assert.equal(await seance.fin(), 0);

  // Lu enfin, et lentement : au plus 6 événements, les plus anciens etat jetés, rien d'autre.
  const lus = [];
  for await (const e of seance.evenements()) {
    lus.push(e);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(lus.length <= 6, `${lus.length} événements gardés`);
  assert.deepEqual(lus.map((e) => e.ev).filter((e) => e !== 'etat' && e !== 'note'), ['pret', 'lecture', 'fin']);
  assert.equal(seance.omis.autres, 0);
  assert.equal(seance.omis.etat, etats - lus.filter((e) => e.ev === 'etat').length);
  // La sortie du programme a toujours été lue : il n'a rien eu à jeter lui-même.
  assert.deepEqual(omisesDuProgramme, []);
  assert.equal(inst.journal('image').length, 25);
});
