// L'entrée TCP d'une séance : une connexion à 127.0.0.1 sur la porte de `pret`, où les images
// passent sans en-tête, `octetsEntree` octets chacune. Le programme n'y répond jamais ; il la
// coupe à `VIDE`, `FIXE` et `FIN ` (une séance suivante demande une nouvelle connexion).
//
// L'EntreeTcp possède sa prise ; la Seance qui l'a ouverte la détruit à sa fermeture. Comme
// sur l'entrée standard, chaque envoi est tenu quand ses octets sont passés au système, et une
// erreur de la prise (ECONNRESET, EPIPE) rejette les envois au lieu de faire tomber le parent.

import net from 'node:net';

import { borner } from './attentes.js';
import { ErreurVormel } from './erreurs.js';
import { octetsDe } from './messages.js';

export class EntreeTcp {
  #prise;
  #octets;
  #erreur = null;
  #fermee = false;
  #rappelsFermeture = [];

  constructor(prise, octets) {
    this.#prise = prise;
    this.#octets = octets;
    prise.on('error', (e) => (this.#erreur ??= e));
    prise.on('close', () => {
      this.#fermee = true;
      for (const r of this.#rappelsFermeture) r();
    });
  }

  static connecter(port, octets, { delai, signal } = {}) {
    const prise = net.connect({ host: '127.0.0.1', port });
    const connectee = new Promise((resoudre, rejeter) => {
      prise.once('connect', resoudre);
      prise.once('error', (e) => rejeter(new ErreurVormel(`connexion TCP à 127.0.0.1:${port} impossible : ${e.message}`, { cause: e })));
    });
    return borner(connectee, { delai, signal, quoi: `connexion TCP à 127.0.0.1:${port}` })
      .then(() => new EntreeTcp(prise, octets), (e) => {
        prise.destroy();
        throw e;
      });
  }

  /** Vrai une fois la connexion fermée (par fermer(), ou coupée par le programme). */
  get fermee() { return this.#fermee; }

  surFermeture(rappel) {
    if (this.#fermee) rappel();
    else this.#rappelsFermeture.push(rappel);
  }

  #perdue(e) {
    const cause = e ?? this.#erreur;
    return new ErreurVormel('connexion TCP perdue (coupée par VIDE, FIXE ou FIN, ou le programme fini)' +
                            (cause ? ` : ${cause.code ?? cause.message}` : ''), cause ? { cause } : undefined);
  }

  /** Une image de `octetsEntree` octets ; la promesse est tenue quand elle est passée au système. */
  envoyer(image) {
    const b = octetsDe(image, 'image TCP');
    if (b.length !== this.#octets) throw new RangeError(`image TCP : ${b.length} octets, ${this.#octets} attendus (octetsEntree)`);
    let promesse;
    if (this.#fermee || this.#prise.destroyed || this.#prise.writableEnded) promesse = Promise.reject(this.#perdue());
    else promesse = new Promise((resoudre, rejeter) => this.#prise.write(b, (e) => (e ? rejeter(this.#perdue(e)) : resoudre())));
    promesse.catch(() => {});
    return promesse;
  }

  /**
   * Ferme la connexion une fois tout envoyé. Gardez-la ouverte jusqu'à ce que vos images
   * soient lues (compteur `lu` des lignes `etat`) : le programme n'accepte qu'une connexion dont
   * il connaît le propriétaire, et le système l'oublie une fois la connexion fermée.
   */
  fermer() {
    if (this.#fermee) return Promise.resolve();
    return new Promise((resoudre) => {
      this.surFermeture(resoudre);
      this.#prise.end(resoudre);   // tenu quand tout est parti et la fin envoyée
    });
  }

  detruire() {
    this.#prise.destroy();
  }
}
