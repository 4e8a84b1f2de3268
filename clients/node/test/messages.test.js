// Le codage des messages et la lecture des lignes, sans programme : les octets doivent être
// exactement ceux du guide (§6, §10, §12), une ligne coupée au milieu d'un caractère doit se
// recoller, et la file de l'itérateur doit rester bornée en ne jetant que ce qu'elle dit.
import assert from 'node:assert/strict';
import test from 'node:test';

import { Couleur } from '../index.js';
import { DecoupeurLignes, FileEvenements, lireEvenement } from '../src/evenements.js';
import { chargePart, message } from '../src/messages.js';

const hex = (morceaux) => Buffer.concat(morceaux).toString('hex');
const du_guide = (s) => s.replace(/[\s|]/g, '').toLowerCase();

test('les en-têtes de la séance complète du guide, octet pour octet', () => {
  const cas = [
    [message('PART', 0, chargePart(500000)), '50 41 52 54 | 08 00 00 00 | 00 00 00 00 00 00 00 00 | 20 A1 07 00 00 00 00 00'],
    [message('VIDE'), '56 49 44 45 | 00 00 00 00 | 00 00 00 00 00 00 00 00'],
    [message('FIN '), '46 49 4E 20 | 00 00 00 00 | 00 00 00 00 00 00 00 00'],
    [message('IMG ', 3, Buffer.alloc(4147200)).slice(0, 1), '49 4D 47 20 | 00 48 3F 00 | 03 00 00 00 00 00 00 00'],
    [message('SON ', -2n, Buffer.alloc(15360)).slice(0, 1), '53 4F 4E 20 | 00 3C 00 00 | FE FF FF FF FF FF FF FF'],
  ];
  for (const [morceaux, attendu] of cas) assert.equal(hex(morceaux), du_guide(attendu));
  // La charge n'est pas copiée : c'est le même objet qui part.
  const charge = Buffer.alloc(10);
  assert.equal(message('SON ', 0, charge)[1], charge);
});

test('les numéros qui ne sont pas des entiers de 64 bits sont refusés tout de suite', () => {
  for (const v of [1.5, NaN, '3', 2 ** 60, 2n ** 63n]) assert.throws(() => message('IMG ', v), /entier|64 bits/, String(v));
});

test('COUL : les 112 octets de l\'exemple BT.2020 PQ du guide', () => {
  const c = Couleur.bt2020({ eotf: 2, maxi: 1000, mini: 0.0001, maxCll: 1000, maxFall: 400 });
  const attendu = Buffer.alloc(112);
  [2020, 2, 3, 0].forEach((v, i) => attendu.writeUInt32LE(v, 4 * i));
  [0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290, 1000.0, 0.0001, 1000.0, 400.0]
    .forEach((v, i) => attendu.writeDoubleLE(v, 16 + 8 * i));
  assert.deepEqual(c.octets(), attendu);
  // Les bits de validité suivent les valeurs données.
  assert.equal(new Couleur({ espace: 2020, eotf: 2, maxCll: 1000, maxFall: 400 }).drapeaux, 2);
  assert.equal(Couleur.bt2020({ maxi: 1000 }).drapeaux, 0);
  assert.equal(Couleur.SDR.octets().readUInt32LE(0), 709);
  assert.throws(() => new Couleur({ maxLum: 3 }), /clé inconnue : maxLum/);
});

test('les lignes coupées n\'importe où, même au milieu d\'un caractère, se recollent', () => {
  const texte = '{"ev":"erreur","quoi":"image refusée : aucune image libre"}\n{"ev":"note","quoi":"é"}\n{"ev":"fin"}\n';
  const octets = Buffer.from(texte);
  for (const pas of [1, 2, 3, 7, octets.length]) {
    const lignes = [];
    const d = new DecoupeurLignes((l) => lignes.push(l));
    for (let i = 0; i < octets.length; i += pas) d.pousser(octets.subarray(i, i + pas));
    d.finir();
    assert.deepEqual(lignes, texte.trim().split('\n'), `morceaux de ${pas}`);
  }
});

test('les lignes deviennent des objets typés ; une clé absente vaut null', () => {
  const etat = lireEvenement('{"ev":"etat","seance":1,"lecture":true,"image":3,"lu":0,"tampon":2,"tamponSon":0,' +
                             '"envoyees":5,"affichees":3,"enRetard":0,"perdues":0}');
  assert.equal(etat.constructor.name, 'Etat');
  assert.equal(etat.affichees, 3);
  assert.equal(etat.position, null);
  const inconnu = lireEvenement('{"ev":"omises","etat":4,"erreur":0,"autres":0}');
  assert.equal(inconnu.constructor.name, 'Evenement');
  assert.equal(inconnu.brut.etat, 4);
  assert.equal(lireEvenement('pas du json'), null);
  assert.equal(lireEvenement('[1]'), null);
});

test('la file pleine jette d\'abord les plus anciens etat, puis les plus anciens événements', async () => {
  const ev = (nom, i) => ({ ev: nom, i });
  const cas = [
    { entree: ['pret', 'etat', 'lecture', 'etat', 'etat', 'vide'], garde: ['pret', 'lecture', 'etat', 'vide'], omis: { etat: 2, autres: 0 } },
    { entree: ['pret', 'lecture', 'vide', 'fixe', 'fin'], garde: ['lecture', 'vide', 'fixe', 'fin'], omis: { etat: 0, autres: 1 } },
    { entree: ['etat', 'etat', 'etat', 'etat', 'etat'], garde: ['etat', 'etat', 'etat', 'etat'], omis: { etat: 1, autres: 0 } },
  ];
  for (const { entree, garde, omis } of cas) {
    const f = new FileEvenements(4);
    entree.forEach((nom, i) => f.ajouter(ev(nom, i)));
    f.terminer();
    const lus = [];
    for (let e = await f.prendre(); e; e = await f.prendre()) lus.push(e);
    assert.deepEqual(lus.map((e) => e.ev), garde);
    assert.deepEqual(f.omis, omis);
    // Les etat gardés sont les plus récents.
    const etats = lus.filter((e) => e.ev === 'etat').map((e) => e.i);
    assert.deepEqual(etats, entree.map((n, i) => [n, i]).filter(([n]) => n === 'etat').map(([, i]) => i).slice(-etats.length));
  }
});

test('un lecteur qui attend reçoit l\'événement, l\'erreur de fin, ou l\'abandon de son signal', async () => {
  const f = new FileEvenements(2);
  const attendu = f.prendre();
  f.ajouter({ ev: 'lecture' });
  assert.equal((await attendu).ev, 'lecture');
  const controle = new AbortController();
  const abandonne = f.prendre(controle.signal);
  controle.abort();
  await assert.rejects(abandonne, { name: 'AbortError' });
  const mort = f.prendre();
  f.terminer(new Error('mort'));
  await assert.rejects(mort, /mort/);
});

test('decouper : des morceaux exacts, quelle que soit la coupe du flux, et le reste à la fin', async () => {
  const { decouper } = await import('../index.js');
  const octets = Buffer.from([...Array(100).keys()]);
  const tailles = (i) => [7, 30, 1][i % 3];
  for (const pas of [1, 3, 64, 100]) {
    async function* flux() { for (let i = 0; i < octets.length; i += pas) yield octets.subarray(i, i + pas); }
    const morceaux = [];
    for await (const m of decouper(flux(), tailles)) morceaux.push(m);
    assert.deepEqual(Buffer.concat(morceaux), octets, `pas ${pas}`);
    assert.deepEqual(morceaux.map((m) => m.length), [7, 30, 1, 7, 30, 1, 7, 17]);
    // Chaque morceau est à soi : les suivants ne l'ont pas écrasé.
    assert.equal(morceaux[0][0], 0);
    assert.equal(morceaux[3][0], 38);
  }
});
