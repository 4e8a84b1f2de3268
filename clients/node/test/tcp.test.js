// L'entrée TCP : R12L en RVB 16 bits sur la porte, COUL HDR sur l'entrée standard, un SAUT et un
// REPT, jugés au journal de la carte ; puis VIDE coupe la connexion, et l'envoi suivant est
// rejeté au lieu de faire tomber le parent.
import assert from 'node:assert/strict';
import test from 'node:test';

import { Couleur, CouleurAppliquee, ErreurVormel, joue } from '../index.js';
import { installation, MODE_ESSAI, PROGRAMME, recueil, SANS_PROGRAMME } from './soutien/commun.js';

test('une séance R12L sur la porte TCP, avec saut, répétition et couleur', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const seance = await joue({ programme: PROGRAMME, env: inst.env, mode: MODE_ESSAI.id, pixel: 'R12L', voies: 0,
                              avertir: recueil().avertir });
  t.after(() => seance.fermer());
  const { pret } = seance;
  assert.ok(pret.port > 0);
  assert.equal(pret.octetsEntree, 320 * 180 * 6);

  const couleur = seance.attendre('couleur', { delai: 10000 });
  await seance.coul(Couleur.bt2020({ eotf: 2, maxi: 1000, mini: 0.0001, maxCll: 1000, maxFall: 400 }));
  const appliquee = await couleur;
  assert.ok(appliquee instanceof CouleurAppliquee);
  assert.deepEqual({ ...appliquee }, { ev: 'couleur', espace: 2020, eotf: 2, maxi: 1000, annonce: true });

  const connexion = await seance.tcp();
  const saut = seance.attendre('saut', { delai: 20000 });
  const repetition = seance.attendre('repetition', { delai: 20000 });
  await seance.part(0);
  await seance.saut(2);
  await seance.rept(4);
  // Les ordinaux 0 à 7 : le 2 sauté, le 4 montré deux fois, d'où les numéros 0 à 7.
  for (let ordinal = 0; ordinal < 8; ++ordinal) await connexion.envoyer(Buffer.alloc(pret.octetsEntree, ordinal));
  assert.equal((await saut).n, 2);
  assert.equal((await repetition).n, 4);
  await seance.attendre((e) => e.ev === 'etat' && e.affichees + e.perdues >= 8, { delai: 30000 });

  const images = inst.journal('image');
  assert.deepEqual(images.map((i) => i.temps / i.duree), [0, 1, 2, 3, 4, 5, 6, 7]);
  for (const i of images) {
    assert.notEqual(i.resultat, 'videe');
    if (i.resultat !== 'perdue') assert.equal(i.meta?.espace, '2020');
  }
  // La répétition montre deux fois la même image, le saut en retire une.
  assert.equal(images[3].crc, images[4].crc);
  assert.notEqual(images[1].crc, images[2].crc);

  // VIDE coupe la connexion : l'envoi suivant échoue proprement (ECONNRESET, EPIPE).
  const vide = seance.attendre('vide', { delai: 10000 });
  await seance.vide();
  await vide;
  let refus = null;
  for (let i = 0; i < 200 && !refus; ++i) {
    refus = await connexion.envoyer(Buffer.alloc(pret.octetsEntree)).then(() => null, (e) => e);
    if (!refus) await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(refus instanceof ErreurVormel, String(refus));
  assert.match(refus.message, /connexion TCP perdue/);
  assert.throws(() => connexion.envoyer(Buffer.alloc(3)), RangeError);
  assert.equal(await seance.fin(), 0);
});

test('une séance 2vuy sur la porte TCP : la connexion se ferme proprement après ses images', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const seance = await joue({ programme: PROGRAMME, env: inst.env, mode: MODE_ESSAI.id, pixel: '2vuy', entree: 'tcp',
                              avertir: recueil().avertir });
  t.after(() => seance.fermer());
  const connexion = await seance.tcp();
  await seance.part(10);
  for (let i = 0; i < 6; ++i) await connexion.envoyer(Buffer.alloc(seance.pret.octetsEntree, i * 20));
  await seance.attendre((e) => e.ev === 'etat' && e.lu >= 6 && e.affichees + e.perdues >= 6, { delai: 30000 });
  await connexion.fermer();
  assert.equal(await seance.fin(), 0);
  assert.deepEqual(inst.journal('image').map((i) => i.temps / i.duree), [10, 11, 12, 13, 14, 15]);
});
