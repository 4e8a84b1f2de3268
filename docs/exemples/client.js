#!/usr/bin/env node
// A vormel-sdi client in JavaScript, for Node.js 18 or later, written on the project's client
// library (clients/node, package vormel-sdi-client, no dependencies).
//
// It does what a parent application does:
//   1. liste(): find the card and the mode, check the pixel format;
//   2. joue(): the library reads `pret`, which gives the exact picture size;
//   3. PART with a wall-clock time: the library computes the delay at the last moment, once
//      everything before it has gone down the pipe;
//   4. a film decoded by a single ffmpeg, pictures on one pipe and sound on another, both read
//      at once (one async loop per pipe; each message is written whole by the library, so the
//      two loops never interleave their bytes), sent as `IMG ` and `SON `; every send is
//      awaited, so reading ffmpeg follows the card's pace and nothing piles up in memory;
//   5. waiting until the card has given back every picture, then `FIXE` with the film's last
//      picture (it stays on air), `VIDE`, `FIN ` and the exit status.
//
// Run from the repository root after the build:
//   node docs/exemples/client.js --programme construction/vormel-sdi film.mp4
// Options: --carte 0, --mode Hp25, --pixel v210|2vuy, --voies 2,
//   --a 2026-12-18T21:00:00Z (start time, UTC; default: the whole second at least 2 s after
//   launch), --fixe 1 (seconds of the still picture).
// Exit status: 0 when vormel-sdi ended normally and the card gave back every picture; 3 when
// pictures were lost (`perdues` in `etat`, or an « image refusée … » error), said on stderr (a
// late picture was shown and is not a loss); 1 on any other failure.

// A CommonJS script (it runs as `node client.js` with no package.json around it) that loads the
// library, an ES module, with import().
'use strict';

const { spawn } = require('node:child_process');

// The library: the repository's copy beside this example, the copy installed with the program
// (share/vormel-sdi/client-node), or the npm package.
async function bibliotheque() {
  for (const chemin of ['../../clients/node/index.js', '../../../vormel-sdi/client-node/index.js', 'vormel-sdi-client']) {
    try {
      return await import(chemin);
    } catch (e) {
      if (e.code !== 'ERR_MODULE_NOT_FOUND') throw e;
    }
  }
  throw new Error('vormel-sdi-client not found (clients/node in the repository, or npm install)');
}

function options() {
  const o = { programme: undefined, carte: 0, mode: 'Hp25', pixel: 'v210', voies: 2, a: null, fixe: 1, fichier: null };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; ++i) {
    const nom = a[i];
    if (!nom.startsWith('--')) { o.fichier = nom; continue; }
    const cle = nom.slice(2);
    if (!(cle in o) || cle === 'fichier' || i + 1 >= a.length) throw new Error(`unknown option or missing value: ${nom}`);
    o[cle] = ['carte', 'voies', 'fixe'].includes(cle) ? Number(a[++i]) : a[++i];
  }
  if (!o.fichier) throw new Error('usage: client.js [options] FILM');
  if (!['v210', '2vuy'].includes(o.pixel)) throw new Error('--pixel: v210 or 2vuy (R12L goes through the TCP port)');
  return o;
}

// The start time: the one given, or the whole second at least 2 s from now.
function heureDeDepart(o) {
  if (o.a) {
    const t = Date.parse(o.a);
    if (Number.isNaN(t)) throw new Error(`--a: unreadable time: ${o.a}`);
    return t;
  }
  return Math.ceil((Date.now() + 2000) / 1000) * 1000;
}

async function principal() {
  const o = options();
  const { liste, joue, decouper } = await bibliotheque();

  // 1. The inventory.
  const inventaire = await liste({ programme: o.programme });
  if (!inventaire.pilote) throw new Error(`no driver${inventaire.sortieErreur ? `: ${inventaire.sortieErreur.trim()}` : ''}`);
  const carte = inventaire.carte(o.carte);
  const mode = carte?.mode(o.mode);
  if (!mode) throw new Error(`no mode ${o.mode} on card ${o.carte}`);
  if (!mode.pixels.includes(o.pixel)) throw new Error(`mode ${o.mode} does not play ${o.pixel}`);
  console.log(`carte ${carte.index} : ${carte.nom}, mode ${mode.id} (${mode.nom}), ${o.pixel}`);

  // 2. joue. From here on the session must always be closed, whatever happens.
  const seance = await joue({ programme: o.programme, carte: o.carte, mode: o.mode, pixel: o.pixel, voies: o.voies });
  try {
    return await jouer(o, seance, decouper);
  } finally {
    await seance.fermer();
  }
}

async function jouer(o, seance, decouper) {
  const { largeur, hauteur, octets, duree, echelle, voies } = seance.pret;
  seance.sur('erreur', (e) => console.error('erreur :', e.quoi));

  // 3. PART at a wall-clock time (the delay counts from when vormel-sdi reads the message).
  const depart = heureDeDepart(o);
  console.log(`départ visé : ${new Date(depart).toISOString()} (${depart} ms)`);
  await seance.part(0, new Date(depart));

  // 4. One ffmpeg, two pipes: pictures on its stdout, sound on descriptor 3 (pipe:3).
  const format = o.pixel === 'v210' ? ['-pix_fmt', 'yuv422p10le', '-c:v', 'v210'] : ['-pix_fmt', 'uyvy422', '-c:v', 'rawvideo'];
  const matrice = hauteur > 576 ? 'bt709' : 'bt601';
  const args = ['-nostdin', '-v', 'error', '-i', o.fichier, '-map', '0:v:0',
                '-vf', `fps=${echelle}/${duree},scale=${largeur}:${hauteur}:force_original_aspect_ratio=decrease:` +
                       `out_color_matrix=${matrice}:out_range=tv,pad=${largeur}:${hauteur}:(ow-iw)/2:(oh-ih)/2,setsar=1`,
                ...format, '-f', 'rawvideo', 'pipe:1'];
  if (voies) args.push('-map', '0:a:0', '-ac', String(voies), '-ar', '48000', '-c:a', 'pcm_s32le', '-f', 's32le', 'pipe:3');
  const ffmpeg = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'inherit', voies ? 'pipe' : 'ignore'] });
  const statutFfmpeg = new Promise((r) => ffmpeg.on('close', r));
  ffmpeg.on('error', (e) => console.error('ffmpeg:', e.message));

  // Pictures: whole pictures of `octets` bytes (a short last piece is not a picture). The
  // library's decouper() reads the pipe only as fast as the pictures are sent.
  let images = 0, derniere = null;
  const lectureImages = (async () => {
    for await (const image of decouper(ffmpeg.stdout, octets)) {
      if (image.length !== octets) break;
      await seance.img(images, image);
      derniere = image;
      images += 1;
    }
  })();

  // Sound: the block of picture n runs from sample ⌊48000 × n × duree / echelle⌋ to the start
  // of the next one (no gap, even at 29.97 pictures per second); a frame of samples is
  // 4 × voies bytes, and a short last block is cut to whole frames.
  const lectureSon = (async () => {
    if (!voies) return;
    const trame = 4 * voies;
    const debutBloc = (n) => Math.floor((48000 * n * duree) / echelle);
    let n = 0;
    for await (const bloc of decouper(ffmpeg.stdio[3], (i) => (debutBloc(i + 1) - debutBloc(i)) * trame)) {
      const entier = bloc.subarray(0, bloc.length - (bloc.length % trame));
      if (entier.length) await seance.son(n++, entier);
    }
  })();

  await Promise.all([lectureImages, lectureSon]);
  if ((await statutFfmpeg) !== 0 || images === 0) throw new Error('ffmpeg: no picture decoded');

  // 5. Every picture settled (shown, lost, or refused by the card: that one never comes back)
  // before FIXE, which stops the run.
  const dernier = await seance.attendreRendues(images, { delai: ((images * duree) / echelle + 30) * 1000 });
  console.log(`${images} images envoyées, ${dernier.affichees} affichées, ${dernier.enRetard} en retard, ${dernier.perdues} perdues`);

  // The still picture: the film's last one, shown at once and kept on air.
  const fixe = seance.attendre('fixe', { delai: 10000 });
  await seance.fixe(derniere);
  await fixe;
  console.log(`image fixe pendant ${o.fixe} s`);
  await new Promise((r) => setTimeout(r, o.fixe * 1000));

  const vide = seance.attendre('vide', { delai: 10000 });
  await seance.vide();
  await vide;
  const statut = await seance.fin();
  console.log(`bilan : statut ${statut}`);
  if (statut !== 0) return 1;
  // A loss is a picture never shown: past its time (`perdues`) or refused; a late one was shown.
  const pertes = seance.pertes;
  if (pertes > 0) {
    console.error(`client.js: ${pertes} picture${pertes > 1 ? 's' : ''} lost ` +
                  `(${pertes - seance.imagesRefusees} past their time, ${seance.imagesRefusees} refused)`);
    return 3;
  }
  return 0;
}

principal().then((statut) => {
  process.exitCode = statut;
}, (e) => {
  console.error('client.js:', e.message);
  process.exitCode = 1;
});
