// Un parent qui s'en va sans finir : il lance joue, envoie PART et quelques images, écrit le
// numéro du processus de vormel-sdi, puis sort d'un coup (ni fin ni fermer). Le programme doit
// finir seul, son entrée fermée. Arguments : le programme, le mode ; VORMEL_CARTES dans l'env.
import { joue } from '../../index.js';

const [programme, mode] = process.argv.slice(2);
const seance = await joue({ programme, mode, pixel: '2vuy', avertir: () => {} });
await seance.part(0);
for (let n = 0; n < 6; ++n) await seance.img(n, Buffer.alloc(seance.pret.octets, n));
process.stdout.write(`${seance.pid}\n`);
process.exit(0);
