// Petites attentes bornées et interruptibles, communes à la séance, au lancement et au TCP.
// Sans état : chaque appel a ses minuteries et ses écouteurs, qu'il retire en finissant.

import { DelaiDepasse, raisonAbandon } from './erreurs.js';

// `promesse`, bornée à `delai` ms (Infinity : sans borne) et interrompue par `signal`.
// `quoi` nomme l'attente dans l'erreur de délai ; `auDelai` est appelé avant de la lever.
export function borner(promesse, { delai = Infinity, signal, quoi, auDelai } = {}) {
  if (delai === Infinity && !signal) return promesse;
  return new Promise((resoudre, rejeter) => {
    let minuterie = null;
    const finir = (f) => (v) => {
      if (minuterie) clearTimeout(minuterie);
      signal?.removeEventListener('abort', abandon);
      f(v);
    };
    const abandon = finir(() => rejeter(raisonAbandon(signal)));
    if (signal?.aborted) return abandon();
    signal?.addEventListener('abort', abandon, { once: true });
    if (delai !== Infinity) {
      minuterie = setTimeout(finir(() => {
        auDelai?.();
        rejeter(new DelaiDepasse(quoi, delai));
      }), delai);
    }
    promesse.then(finir(resoudre), finir(rejeter));
  });
}

export const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

// Garde au plus `limite` octets de ce qui arrive (la sortie d'erreur d'un enfant bavard ne doit
// pas remplir la mémoire du parent) ; le début compte le plus : l'usage, la première faute.
export class Capture {
  constructor(limite = 64 * 1024) {
    this.morceaux = [];
    this.taille = 0;
    this.limite = limite;
    this.tronquee = false;
  }

  pousser(morceau) {
    const place = this.limite - this.taille;
    if (place <= 0) {
      this.tronquee = true;
      return;
    }
    const garde = morceau.length > place ? morceau.subarray(0, place) : morceau;
    this.morceaux.push(Buffer.from(garde));
    this.taille += garde.length;
    if (garde.length < morceau.length) this.tronquee = true;
  }

  texte() {
    return Buffer.concat(this.morceaux).toString('utf8') + (this.tronquee ? '\n[…]' : '');
  }
}
