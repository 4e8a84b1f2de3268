#!/usr/bin/env node
// Un client de vormel-sdi en JavaScript, pour Node.js (modules de Node seulement).
//
// Il fait ce que fait une application parente :
//   1. `vormel-sdi liste` : trouver la carte et le mode, vérifier le format de pixel ;
//   2. `vormel-sdi joue` : lire `pret`, qui donne la taille exacte des images ;
//   3. `PART` avec le délai qui met la première image à l'antenne à une heure donnée ;
//   4. un film décodé par un seul ffmpeg, images sur un tuyau et son sur un autre, les deux
//      lus en même temps (la boucle d'événements de Node le fait d'elle-même), envoyés en
//      `IMG ` et `SON ` ;
//   5. l'attente que la carte ait rendu chaque image, puis `FIXE` avec la dernière image du
//      film (elle reste à l'antenne), `VIDE`, `FIN ` et la ligne `fin`.
//
// Lancement, depuis la racine du dépôt après la construction :
//   node docs/exemples/client.js --programme construction/vormel-sdi film.mp4
// Options : --carte 0, --mode Hp25, --pixel v210|2vuy, --voies 2,
//   --a 2026-12-18T21:00:00Z (l'heure de départ, UTC ; par défaut la seconde entière qui suit
//   d'au moins 2 s le lancement), --fixe 1 (secondes de l'image fixe).
// Statut 0 si vormel-sdi a fini normalement et que la carte a rendu chaque image.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');

function options() {
  const o = { programme: 'vormel-sdi', carte: 0, mode: 'Hp25', pixel: 'v210', voies: 2, a: null, fixe: 1, fichier: null };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; ++i) {
    const nom = a[i];
    if (!nom.startsWith('--')) { o.fichier = nom; continue; }
    const cle = nom.slice(2);
    if (!(cle in o) || i + 1 >= a.length) throw new Error(`option inconnue ou sans valeur : ${nom}`);
    o[cle] = ['carte', 'voies', 'fixe'].includes(cle) ? Number(a[++i]) : a[++i];
  }
  if (!o.fichier) throw new Error('usage : client.js [options] FILM');
  if (!['v210', '2vuy'].includes(o.pixel)) throw new Error('--pixel : v210 ou 2vuy (R12L passe par la porte TCP)');
  return o;
}

// En-tête de 16 octets : étiquette, taille de la charge (32 bits LE), valeur (64 bits LE signée).
function entete(etiquette, taille, valeur) {
  const b = Buffer.alloc(16);
  b.write(etiquette, 0, 4, 'latin1');
  b.writeUInt32LE(taille, 4);
  b.writeBigInt64LE(BigInt(valeur), 8);
  return b;
}

// Les lignes d'événement, et l'attente de celle qu'on veut. Il faut lire la sortie sans cesse :
// un tuyau plein bloquerait vormel-sdi.
class Evenements {
  constructor(flux) {
    this.vus = [];
    this.attentes = [];
    this.fini = false;
    readline.createInterface({ input: flux }).on('line', (ligne) => {
      const ev = JSON.parse(ligne);
      if (ev.ev === 'erreur') console.error('erreur :', ev.quoi);
      this.vus.push(ev);
      this.reveiller();
    }).on('close', () => { this.fini = true; this.reveiller(); });
  }
  reveiller() {
    for (const a of [...this.attentes]) a();
  }
  // La première ligne qui satisfait `voulu`, parmi les lignes pas encore rendues.
  attendre(voulu, secondes = 30) {
    return new Promise((resoudre, rejeter) => {
      const limite = setTimeout(() => fin(new Error('attente trop longue')), secondes * 1000);
      const essai = () => {
        while (this.vus.length) {
          const ev = this.vus.shift();
          if (voulu(ev)) return fin(null, ev);
        }
        if (this.fini) fin(new Error("vormel-sdi s'est arrêté"));
      };
      const fin = (erreur, ev) => {
        clearTimeout(limite);
        this.attentes = this.attentes.filter((a) => a !== essai);
        erreur ? rejeter(erreur) : resoudre(ev);
      };
      this.attentes.push(essai);
      essai();
    });
  }
}

// L'heure de départ : celle donnée, ou la seconde entière qui suit d'au moins 2 s.
function heureDeDepart(o) {
  if (o.a) {
    const t = Date.parse(o.a);
    if (Number.isNaN(t)) throw new Error(`--a : heure illisible : ${o.a}`);
    return t;
  }
  return Math.ceil((Date.now() + 2000) / 1000) * 1000;
}

async function principal() {
  const o = options();

  // 1. L'inventaire.
  const inventaire = JSON.parse(execFileSync(o.programme, ['liste']));
  if (!inventaire.pilote) throw new Error('pilote absent');
  const carte = inventaire.cartes.find((c) => c.index === o.carte);
  const mode = carte && carte.modes.find((m) => m.id === o.mode);
  if (!mode) throw new Error(`pas de mode ${o.mode} sur la carte ${o.carte}`);
  if (!mode[o.pixel]) throw new Error(`le mode ${o.mode} ne sort pas en ${o.pixel}`);
  console.log(`carte ${carte.index} : ${carte.nom}, mode ${mode.id} (${mode.nom}), ${o.pixel}`);

  // 2. joue.
  const enfant = spawn(o.programme, ['joue', '--carte', String(o.carte), '--mode', o.mode, '--pixel', o.pixel,
                                     '--voies', String(o.voies)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const evenements = new Evenements(enfant.stdout);
  const pret = await evenements.attendre((e) => e.ev === 'pret');
  const { largeur, hauteur, octets, duree, echelle, voies } = pret;

  // 3. PART : le délai (en µs) se compte depuis la réception du message ; il est calculé sur
  // l'horloge murale juste avant de l'écrire. vormel-sdi ne lit rien d'autre à ce moment.
  const depart = heureDeDepart(o);
  const delai = Math.max(0, Math.round((depart - Date.now()) * 1000));
  const entree = enfant.stdin;
  const charge = Buffer.alloc(8);
  charge.writeBigInt64LE(BigInt(delai));
  entree.write(Buffer.concat([entete('PART', 8, 0), charge]));
  console.log(`départ visé : ${new Date(depart).toISOString()} (${depart} ms)`);

  // 4. Un seul ffmpeg, deux tuyaux : les images sur sa sortie standard, le son sur le
  // descripteur 3 (pipe:3). Node lit les deux à mesure qu'ils arrivent.
  const format = o.pixel === 'v210' ? ['-pix_fmt', 'yuv422p10le', '-c:v', 'v210'] : ['-pix_fmt', 'uyvy422', '-c:v', 'rawvideo'];
  const matrice = hauteur > 576 ? 'bt709' : 'bt601';
  const args = ['-nostdin', '-v', 'error', '-i', o.fichier, '-map', '0:v:0',
                '-vf', `fps=${echelle}/${duree},scale=${largeur}:${hauteur}:force_original_aspect_ratio=decrease:` +
                       `out_color_matrix=${matrice}:out_range=tv,pad=${largeur}:${hauteur}:(ow-iw)/2:(oh-ih)/2,setsar=1`,
                ...format, '-f', 'rawvideo', 'pipe:1'];
  if (voies) args.push('-map', '0:a:0', '-ac', String(voies), '-ar', '48000', '-c:a', 'pcm_s32le', '-f', 's32le', 'pipe:3');
  const ffmpeg = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'inherit', voies ? 'pipe' : 'ignore'] });
  const flux = [ffmpeg.stdout, ...(voies ? [ffmpeg.stdio[3]] : [])];

  // vormel-sdi ralentit l'écriture quand la carte est pleine : alors on arrête de lire ffmpeg
  // (les deux tuyaux), qui s'arrête à son tour, jusqu'à ce que l'entrée se vide.
  const envoyer = (morceaux) => {
    let place = true;
    for (const m of morceaux) place = entree.write(m) && place;
    if (!place) {
      flux.forEach((f) => f.pause());
      entree.once('drain', () => flux.forEach((f) => f.resume()));
    }
  };

  let images = 0, derniere = null;
  const termines = flux.map((f) => new Promise((r) => f.on('end', r)));

  // Les images : des morceaux de 64 Kio, recollés en images de `octets` octets.
  let image = Buffer.allocUnsafe(octets), rempli = 0;
  ffmpeg.stdout.on('data', (morceau) => {
    for (let lu = 0; lu < morceau.length;) {
      const n = morceau.copy(image, rempli, lu);
      lu += n;
      rempli += n;
      if (rempli === octets) {
        envoyer([entete('IMG ', octets, images), image]);
        derniere = image;
        images += 1;
        image = Buffer.allocUnsafe(octets);
        rempli = 0;
      }
    }
  });

  // Le son : le bloc de l'image n va de l'échantillon ⌊48000 × n × duree / echelle⌋ au
  // début du suivant (sans trou, même à 29,97 images/s).
  if (voies) {
    const trame = 4 * voies;
    const debutBloc = (n) => Math.floor((48000 * n * duree) / echelle);
    let blocs = 0, son = Buffer.alloc(0);
    const envoyerBlocs = (final) => {
      for (;;) {
        const taille = (debutBloc(blocs + 1) - debutBloc(blocs)) * trame;
        if (son.length < taille && !(final && son.length >= trame)) return;
        const n = final ? Math.min(taille, son.length - (son.length % trame)) : taille;
        envoyer([entete('SON ', n, blocs), son.subarray(0, n)]);
        son = son.subarray(n);
        blocs += 1;
      }
    };
    ffmpeg.stdio[3].on('data', (morceau) => { son = Buffer.concat([son, morceau]); envoyerBlocs(false); });
    ffmpeg.stdio[3].on('end', () => envoyerBlocs(true));
  }

  const statutFfmpeg = new Promise((r) => ffmpeg.on('close', r));
  await Promise.all(termines);
  if ((await statutFfmpeg) !== 0 || images === 0) throw new Error('ffmpeg : aucune image décodée');

  // 5. Chaque image rendue (montrée ou perdue) avant FIXE, qui arrête la séance.
  const dernier = await evenements.attendre((e) => e.ev === 'etat' && e.affichees + e.perdues >= images,
                                            (images * duree) / echelle + 30);
  console.log(`${images} images envoyées, ${dernier.affichees} affichées, ${dernier.enRetard} en retard, ${dernier.perdues} perdues`);

  // L'image fixe : la dernière du film, montrée tout de suite et gardée à l'antenne.
  envoyer([entete('FIXE', octets, 0), derniere]);
  await evenements.attendre((e) => e.ev === 'fixe');
  console.log(`image fixe pendant ${o.fixe} s`);
  await new Promise((r) => setTimeout(r, o.fixe * 1000));

  envoyer([entete('VIDE', 0, 0)]);
  await evenements.attendre((e) => e.ev === 'vide');
  envoyer([entete('FIN ', 0, 0)]);
  entree.end();
  await evenements.attendre((e) => e.ev === 'fin');
  const statut = await new Promise((r) => (enfant.exitCode !== null ? r(enfant.exitCode) : enfant.on('exit', r)));
  console.log(`bilan : statut ${statut}`);
  process.exitCode = statut === 0 && dernier.affichees + dernier.perdues === images ? 0 : 1;
}

principal().catch((e) => {
  console.error('client.js :', e.message);
  process.exit(1);
});
