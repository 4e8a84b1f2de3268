// La version du programme : lue par --version quand il l'a, sinon déduite de la séance (pret,
// puis la première ligne etat). Un écart avec la version attendue est dit par un avertissement,
// une fois. Les faux programmes répondent à --version comme on le veut et passent le reste au
// vrai programme (ou à une révision antérieure) : l'essai vaut avant comme après l'arrivée de
// --version dans le programme.
import assert from 'node:assert/strict';
import test from 'node:test';

import { joue, liste, REVISION_ATTENDUE } from '../index.js';
import { fauxProgramme, installation, MODE_ESSAI, PROGRAMME, recueil, revision, SANS_PROGRAMME } from './soutien/commun.js';

// Une courte séance : pret, puis la première ligne etat ; rend la séance finie.
async function courteSeance(programme, inst, avertir) {
  const seance = await joue({ programme, env: inst.env, mode: MODE_ESSAI.id, pixel: '2vuy', avertir });
  await seance.attendre('etat', { delai: 10000 });
  assert.equal(await seance.fin(), 0);
  return seance;
}

test('--version dit la version : écart averti dès le départ, accord silencieux', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const cas = [
    { ligne: `vormel-sdi 0.1 révision ${REVISION_ATTENDUE}`, revision: REVISION_ATTENDUE, avertis: 0 },
    { ligne: 'vormel-sdi 0.1 révision 3', revision: 3, avertis: 1, texte: /révision 3/ },
    { ligne: 'vormel-sdi 0.2 révision 4', revision: 4, avertis: 1, texte: /0\.2/ },
    { ligne: 'vormel-sdi, version du soir', revision: null, avertis: 1, texte: /illisible/ },
  ];
  for (const c of cas) {
    const faux = fauxProgramme(t, { ligneVersion: c.ligne });
    const avis = recueil();
    const inv = await liste({ programme: faux, env: inst.env, avertir: avis.avertir });
    assert.equal(inv.versionProgramme.revision, c.revision, c.ligne);
    assert.equal(avis.textes.length, c.avertis, `${c.ligne} : ${avis.textes}`);
    if (c.texte) assert.match(avis.textes[0], c.texte);
    // La séance n'en redit rien : la version est déjà connue.
    const seance = await courteSeance(faux, inst, avis.avertir);
    assert.equal(seance.version.source, c.revision === null ? 'etat' : 'version');
    assert.equal(avis.textes.length, c.avertis);
  }
});

test('sans --version, la révision se lit dans pret et dans etat', { skip: SANS_PROGRAMME }, async (t) => {
  const inst = installation(t);
  const cas = [
    { vrai: PROGRAMME, min: REVISION_ATTENDUE, max: REVISION_ATTENDUE, source: 'etat', avertis: [] },
    { vrai: revision(3), min: 2, max: 3, source: 'etat', avertis: [/révision 2 ou 3/] },
    { vrai: revision(1), min: 1, max: 1, source: 'pret', avertis: [/révision 1/] },
  ];
  for (const c of cas) {
    const faux = fauxProgramme(t, { ligneVersion: null, vrai: c.vrai });
    const avis = recueil();
    const seance = await courteSeance(faux, inst, avis.avertir);
    const v = seance.version;
    assert.deepEqual([v.texte, v.revisionMin, v.revisionMax, v.source], [null, c.min, c.max, c.source], c.vrai);
    assert.equal(v.revision, c.min === c.max ? c.min : null);
    assert.equal(avis.textes.length, c.avertis.length, String(avis.textes));
    c.avertis.forEach((re, i) => assert.match(avis.textes[i], re));
  }
});

test('le programme construit est la révision attendue, quelle que soit la façon de le savoir', { skip: SANS_PROGRAMME }, async (t) => {
  const avis = recueil();
  const seance = await courteSeance(PROGRAMME, installation(t), avis.avertir);
  assert.equal(seance.version.revision, REVISION_ATTENDUE);
  assert.deepEqual(avis.textes, []);
});
