// La séance : un `vormel-sdi joue` lancé par joue(), ses messages et ses événements.
//
// La Seance possède l'enfant et ses trois tuyaux, et les connexions TCP ouvertes par tcp().
// Tout se passe sur la boucle d'événements de Node : pas de verrou. Ce qu'elle garantit :
// - la sortie du programme est lue sans arrêt, que le parent lise les événements ou non (un
//   programme dont la sortie n'est pas lue prendrait du retard) ; les rappels de sur() voient
//   chaque événement à son arrivée, l'itérateur d'evenements() les reçoit par une file bornée ;
// - chaque envoi rend une promesse tenue quand ses octets sont passés dans le tuyau : la
//   charge peut alors être réutilisée, et un parent qui attend chaque envoi suit le rythme de
//   la carte sans rien accumuler ;
// - une erreur du tuyau (EPIPE quand l'enfant est mort) rejette les envois en cours, jamais ne
//   fait tomber le parent ; les promesses d'envoi sont marquées prises en charge, si bien
//   qu'un envoi qu'on n'attend pas ne devient pas un rejet non traité ;
// - fermer() finit toujours l'enfant : `FIN `, l'entrée fermée, un délai de grâce, SIGKILL.

import { EventEmitter } from 'node:events';

import { borner, Capture } from './attentes.js';
import { DelaiDepasse, ErreurMiseEnPlace, ErreurVormel, EnfantMort } from './erreurs.js';
import { DecoupeurLignes, FileEvenements, lireEvenement } from './evenements.js';
import { chargeCase, chargePart, Couleur, entier64, message, octetsDe } from './messages.js';
import { EntreeTcp } from './tcp.js';
import { avertirUneFois, deduireDePret, deduireDEtat, REVISION_ATTENDUE } from './version.js';

const CREATION = Symbol('création par joue()');
// Une image refusée (elle n'atteint jamais la carte) ; une ligne limitée compte aussi celles
// qu'elle a tues : « … (et 3 de plus, tues depuis la ligne précédente) ».
const REFUS = /^image (TCP )?refusée/;
const TUES = /\(et (\d+) de plus/;
const RESERVES = new Set(['error', 'newListener', 'removeListener']);

// Au-delà de tant d'octets écrits mais pas encore passés dans le tuyau, le parent n'attend pas
// ses envois : il le lit une fois (c'est la mémoire du parent qui grossit, pas le programme
// qui va plus vite).
const SEUIL_NON_ATTENDUS = 64 * 1024 * 1024;

export class Seance extends EventEmitter {
  #enfant;
  #entree;
  #file;
  #sortieErreur = new Capture();
  #decoupeur;
  #avertir;
  #programme;
  #attentes = new Set();
  #finVue = false;
  #fermeeParNous = false;
  #entreeFermee = false;
  #entreeCoupee = false;
  #envois = new Set();
  #terminee = false;
  #sortie;
  #resoudreSortie;
  #derniereErreur = null;
  #derniereEcriture = Promise.resolve();
  #averti = false;
  #etatVu = false;
  #connexions = new Set();
  #pretAttendu = null;
  #dernierEtat = null;
  #refusees = 0;

  constructor(jeton, { enfant, programme, version, capaciteEvenements, avertir }) {
    if (jeton !== CREATION) throw new TypeError('une Seance se crée par joue()');
    super();
    this.#enfant = enfant;
    this.#entree = enfant.stdin;
    this.#avertir = avertir;
    this.#programme = programme;
    this.#file = new FileEvenements(capaciteEvenements);
    this.#decoupeur = new DecoupeurLignes((ligne) => this.#ligne(ligne));
    this.#sortie = new Promise((r) => (this.#resoudreSortie = r));
    /** La ligne `pret`. */
    this.pret = null;
    /** Les textes des lignes `note`, dans l'ordre (celles d'avant `pret` comprises). */
    this.notes = [];
    /** Ce que l'on sait de la version du programme (voir version.js). */
    this.version = version;
    /** Le statut de sortie du programme une fois fini (null s'il a été tué : voir `signal`). */
    this.statut = null;
    this.signal = null;

    this.#entree.on('error', () => {});   // EPIPE : les envois en cours le rendent, un à un
    enfant.stdout.on('data', (m) => this.#decoupeur.pousser(m));
    enfant.stdout.on('error', () => {});
    enfant.stderr.on('data', (m) => this.#sortieErreur.pousser(m));
    enfant.stderr.on('error', () => {});
    enfant.on('error', (e) => {
      if (enfant.pid === undefined) this.#terminer(null, null, e);   // lancement impossible
    });
    enfant.on('exit', (statut, signal) => {   // Node détruit alors l'entrée
      this.statut = statut;
      this.signal = signal;
      this.#couperEntree();
    });
    enfant.on('close', (statut, signal) => this.#terminer(statut, signal));
  }

  /** L'identifiant du processus de vormel-sdi. */
  get pid() { return this.#enfant.pid; }
  /** La sortie d'erreur du programme, capturée (ses 64 premiers Kio). */
  get sortieErreur() { return this.#sortieErreur.texte(); }
  /** Les événements jetés par la file de l'itérateur faute de lecteur : { etat, autres }. */
  get omis() { return { ...this.#file.omis }; }
  /** Octets écrits sur l'entrée mais pas encore passés dans le tuyau. */
  get enAttente() { return this.#entree.writableLength; }
  /** Vrai une fois le programme fini. */
  get terminee() { return this.#terminee; }
  /** La dernière ligne `etat` reçue, ou null. */
  get dernierEtat() { return this.#dernierEtat; }
  /** Les images refusées (lignes `erreur` « image refusée … », tues comprises) depuis le lancement. */
  get imagesRefusees() { return this.#refusees; }
  /** Les images perdues : jamais montrées (`perdues` du dernier `etat`) ou refusées ; le retard n'en est pas une. */
  get pertes() { return (this.#dernierEtat?.perdues ?? 0) + this.#refusees; }

  // --- Les événements ---

  #ligne(texte) {
    const ev = lireEvenement(texte);
    if (!ev) {
      this.#avertir(`vormel-sdi : ligne illisible ignorée : ${texte.slice(0, 200)}`);
      return;
    }
    this.#noter(ev);
    this.#file.ajouter(ev);
    for (const a of [...this.#attentes]) {
      // Un test qui lève rejette son attente, sans interrompre la lecture de la sortie.
      let voulu;
      try {
        voulu = a.voulu(ev);
      } catch (e) {
        a.rejeter(e);
        continue;
      }
      if (voulu) a.resoudre(ev);
    }
    if (typeof ev.ev === 'string' && !RESERVES.has(ev.ev)) this.emit(ev.ev, ev);
    this.emit('evenement', ev);
  }

  #noter(ev) {
    let avis = null;
    switch (ev.ev) {
      case 'note': this.notes.push(ev.quoi); break;
      case 'erreur':
        this.#derniereErreur = ev.quoi;
        if (REFUS.test(ev.quoi ?? '')) this.#refusees += 1 + Number(TUES.exec(ev.quoi)?.[1] ?? 0);
        break;
      case 'fin': this.#finVue = true; break;
      case 'pret':
        if (this.pret) break;
        this.pret = ev;
        avis = deduireDePret(this.version, ev);
        this.#pretAttendu?.resoudre(ev);
        break;
      case 'etat':
        this.#dernierEtat = ev;
        if (this.#etatVu) break;
        this.#etatVu = true;
        avis = deduireDEtat(this.version, ev);
        break;
      default:
    }
    if (avis) avertirUneFois(this.#avertir, this.#programme, `${this.#programme} n'a pas --version, et sa séance ` +
                             `dit ${avis} ; cette bibliothèque est faite pour la révision ${REVISION_ATTENDUE}`);
  }

  #terminer(statut, signal, erreurLancement = null) {
    if (this.#terminee) return;
    this.#terminee = true;
    this.statut = statut;
    this.signal = signal;
    this.#couperEntree();
    this.#decoupeur.finir();
    const mort = this.#mort(erreurLancement ? `lancement impossible : ${erreurLancement.message}` : null,
                            erreurLancement);
    this.#file.terminer(this.#finVue || this.#fermeeParNous ? null : mort);
    for (const a of this.#attentes) a.rejeter(mort);
    this.#attentes.clear();
    for (const c of this.#connexions) c.detruire();
    this.#pretAttendu?.rejeter(new ErreurMiseEnPlace({
      commande: 'joue', statut, signal, quoi: erreurLancement?.message ?? this.#derniereErreur,
      sortieErreur: this.sortieErreur,
    }));
    this.#resoudreSortie({ statut, signal });
  }

  #mort(quoi = null, cause = undefined) {
    return new EnfantMort({ statut: this.statut, signal: this.signal, sortieErreur: this.sortieErreur,
                            quoi: quoi ?? this.#derniereErreur, cause });
  }

  // Rendu par joue() : la ligne `pret`, ou l'échec de la mise en place (l'enfant fini).
  [CREATION](delai, signal) {
    const pret = new Promise((resoudre, rejeter) => (this.#pretAttendu = { resoudre, rejeter }));
    const finir = () => this.fermer({ grace: 0 });
    return borner(pret, { delai, signal, quoi: 'vormel-sdi joue : pas de ligne pret', auDelai: finir })
      .catch(async (e) => {
        await finir();
        throw e;
      })
      .finally(() => (this.#pretAttendu = null));
  }

  /**
   * Les événements, l'un après l'autre, jusqu'à `fin`. Un seul lecteur à la fois. Si le
   * programme meurt sans `fin`, l'itération lève EnfantMort après le dernier événement reçu.
   */
  async *evenements({ signal } = {}) {
    for (;;) {
      const ev = await this.#file.prendre(signal);
      if (ev === null) return;
      yield ev;
    }
  }

  /** Un rappel pour l'événement `ev` ('etat', 'erreur'…, ou 'evenement' pour tous) ; rend de quoi le retirer. */
  sur(ev, rappel) {
    this.on(ev, rappel);
    return () => this.off(ev, rappel);
  }

  /**
   * Le prochain événement qui satisfait `voulu` (un nom d'événement, ou une fonction), arrivé
   * après l'appel : appelez attendre() avant d'envoyer le message qui le provoque.
   */
  attendre(voulu, { delai = Infinity, signal } = {}) {
    const test = typeof voulu === 'function' ? voulu : (ev) => ev.ev === voulu;
    if (this.#terminee) return Promise.reject(this.#mort());
    let attente;
    const promesse = new Promise((resoudre, rejeter) => {
      attente = { voulu: test, resoudre, rejeter };
      this.#attentes.add(attente);
    });
    const nom = typeof voulu === 'function' ? 'l\'événement attendu' : `l'événement ${voulu}`;
    return borner(promesse, { delai, signal, quoi: `vormel-sdi : ${nom}` })
      .finally(() => this.#attentes.delete(attente));
  }

  /**
   * Attend que `nombre` images soient réglées depuis le lancement : montrées ou perdues (etat),
   * ou refusées. À faire avant vide() ou fin(), qui jettent ce qui est encore en file. Rend la
   * dernière ligne etat ; `delai` en ms, 60 s par défaut.
   */
  attendreRendues(nombre, { delai = 60000, signal } = {}) {
    const regle = () => this.#dernierEtat !== null && this.#dernierEtat.rendues + this.#refusees >= nombre;
    if (regle()) return Promise.resolve(this.#dernierEtat);
    return this.attendre((e) => e.ev === 'etat' && regle(), { delai, signal });
  }

  // --- Les messages ---

  #ecrire(morceaux) {
    if (this.#entreeFermee) {
      const refus = Promise.reject(this.#terminee ? this.#mort() : new ErreurVormel('séance fermée : plus rien ne s\'envoie'));
      refus.catch(() => {});
      return refus;
    }
    const promesse = new Promise((resoudre, rejeter) => {
      this.#envois.add(rejeter);
      const dernier = morceaux.length - 1;
      morceaux.forEach((m, i) => {
        this.#entree.write(m, i < dernier ? undefined : (e) => {
          this.#envois.delete(rejeter);
          // Un tuyau détruit rend ses écritures en cours sans erreur : ce n'en sont pas moins
          // des envois perdus.
          if (!e && !this.#entreeCoupee) return resoudre();
          rejeter(this.#erreurEnvoi(e));
        });
      });
    });
    promesse.catch(() => {});
    this.#derniereEcriture = promesse.catch(() => {});
    if (!this.#averti && this.#entree.writableLength > SEUIL_NON_ATTENDUS) {
      this.#averti = true;
      this.#avertir(`vormel-sdi-client : ${this.#entree.writableLength} octets en attente d'écriture : ` +
                    'attendez (await) chaque envoi, sinon la mémoire du parent grossit sans fin');
    }
    return promesse;
  }

  #erreurEnvoi(e = null) {
    if (this.#fermeeParNous && !this.#terminee)
      return new ErreurVormel('séance fermée : envoi abandonné', e ? { cause: e } : undefined);
    return this.#mort(`écriture impossible (${e ? e.code ?? e.message : 'programme fini'})`, e ?? undefined);
  }

  // L'entrée ne passera plus rien : chaque envoi pas encore passé est rejeté.
  #couperEntree() {
    this.#entreeCoupee = true;
    this.#entreeFermee = true;
    for (const rejeter of this.#envois) rejeter(this.#erreurEnvoi());
    this.#envois.clear();
  }

  #taille(donnees, attendues, quoi) {
    const b = octetsDe(donnees, quoi);
    if (this.pret && !attendues.includes(b.length))
      throw new RangeError(`${quoi} : ${b.length} octets, ${attendues.join(' ou ')} attendus (pret)`);
    return b;
  }

  /**
   * PART : arme une séance dont la première image est `image`. `delai` : sans délai, la carte
   * part dès que sa file est prête ; un nombre (ou BigInt) de µs compté depuis la lecture du
   * message par le programme ; ou une Date, l'heure murale où l'image doit passer : le délai
   * est calculé au dernier moment, quand tout ce qui précède est passé dans le tuyau.
   */
  part(image, delai) {
    const n = entier64(image, 'PART');
    if (delai === undefined || delai === null) return this.#ecrire(message('PART', n));
    if (!(delai instanceof Date)) return this.#ecrire(message('PART', n, chargePart(delai)));
    const cible = delai.getTime();
    if (Number.isNaN(cible)) throw new RangeError('PART : date invalide');
    return (async () => {
      // Attendre que le tuyau ait pris tout ce qui précède, en rendant la main à la boucle
      // d'événements à chaque tour (c'est elle qui fait avancer les écritures).
      while (this.#entree.writableLength > 0 && !this.#entreeFermee) {
        await this.#derniereEcriture;
        await new Promise((r) => setImmediate(r));
      }
      return this.#ecrire(message('PART', n, chargePart(Math.round((cible - Date.now()) * 1000))));
    })();
  }

  /** IMG : une image de `pret.octets` octets, à l'instant image × duree. */
  img(image, donnees) {
    return this.#ecrire(message('IMG ', entier64(image, 'IMG '), this.#taille(donnees, [this.pret?.octets], 'IMG ')));
  }

  /** SON : les échantillons (32 bits signés entrelacés) dont le bloc commence à l'image `image`. */
  son(image, echantillons) {
    return this.#ecrire(message('SON ', entier64(image, 'SON '), octetsDe(echantillons, 'SON ')));
  }

  /** FIXE : arrête la séance et montre cette image (octets ou octetsEntree octets). */
  fixe(donnees) {
    const tailles = this.pret ? [...new Set([this.pret.octets, this.pret.octetsEntree])] : [];
    return this.#ecrire(message('FIXE', 0n, this.#taille(donnees, tailles, 'FIXE')));
  }

  /** VIDE : arrête la séance, la file de la carte est vidée. */
  vide() {
    return this.#ecrire(message('VIDE'));
  }

  /** COUL : la description colorimétrique des images suivantes. */
  coul(couleur) {
    if (!(couleur instanceof Couleur)) throw new TypeError('COUL : une Couleur est attendue');
    return this.#ecrire(message('COUL', 0n, couleur.octets()));
  }

  /** SAUT : l'image TCP d'ordinal `ordinal` (0 : la première après PART) sera sautée. */
  saut(ordinal) {
    return this.#ecrire(message('SAUT', entier64(ordinal, 'SAUT')));
  }

  /** REPT : l'image TCP d'ordinal `ordinal` sera montrée une fois de plus. */
  rept(ordinal) {
    return this.#ecrire(message('REPT', entier64(ordinal, 'REPT')));
  }

  /** CASE : la case `numeroCase` de la mémoire partagée tient l'image `image`. */
  case(image, numeroCase) {
    return this.#ecrire(message('CASE', entier64(image, 'CASE'), chargeCase(numeroCase)));
  }

  /** L'entrée par mémoire partagée demande un module natif : elle n'est pas dans cette bibliothèque. */
  memoire() {
    throw new ErreurVormel('la mémoire partagée n\'est pas accessible depuis Node.js sans module natif : ' +
                           'cette bibliothèque ne l\'ouvre pas (CASE s\'envoie quand même, voir case())');
  }

  /** Une connexion à la porte TCP de `pret` (entree: 'tcp', ou pixel 'R12L'). */
  async tcp({ delai = 10000, signal } = {}) {
    if (!this.pret?.port) throw new ErreurVormel('pas de porte TCP : lancez joue() avec entree: \'tcp\' (ou pixel: \'R12L\')');
    if (this.#terminee) throw this.#mort();
    const c = await EntreeTcp.connecter(this.pret.port, this.pret.octetsEntree, { delai, signal });
    this.#connexions.add(c);
    c.surFermeture(() => this.#connexions.delete(c));
    return c;
  }

  #fermerEntree() {
    if (this.#entreeFermee) return;
    this.#entreeFermee = true;
    this.#entree.end();
  }

  /**
   * FIN : le programme démonte tout et sort ; rend son statut (0). `delai` (ms, 10 s par
   * défaut) passé, l'enfant est tué et DelaiDepasse levée ; `signal` n'interrompt que l'attente.
   */
  async fin(options = {}) {
    const { delai = 10000, signal } = typeof options === 'number' ? { delai: options } : options;
    if (!this.#entreeFermee) {
      this.#ecrire(message('FIN '));
      this.#fermerEntree();
    }
    let fini;
    try {
      fini = await borner(this.#sortie, { delai, signal, quoi: 'vormel-sdi : FIN sans fin du programme' });
    } catch (e) {
      if (e instanceof DelaiDepasse) await this.fermer({ grace: 0 });   // fini quand l'erreur arrive
      throw e;
    }
    const { statut, signal: tue } = fini;
    if (statut === null) throw this.#mort(`tué par ${tue}`);
    return statut;
  }

  /**
   * Finit l'enfant quoi qu'il arrive : `FIN ` et l'entrée fermée (ou, si des octets attendent
   * encore d'y passer, l'entrée coupée net), puis, après `grace` ms, SIGKILL. Les envois en
   * cours sont rejetés. Rend le statut (null si tué). Sans effet sur un programme fini.
   */
  async fermer({ grace = 5000 } = {}) {
    if (!this.#terminee) {
      this.#fermeeParNous = true;
      for (const c of this.#connexions) c.detruire();
      if (!this.#entreeFermee) {
        if (this.#entree.writableLength > 0) {
          this.#couperEntree();
          this.#entree.destroy();
        } else {
          for (const m of message('FIN ')) this.#entree.write(m, () => {});
          this.#fermerEntree();
        }
      }
      let minuterie;
      const fini = await Promise.race([this.#sortie.then(() => true),
                                       new Promise((r) => (minuterie = setTimeout(() => r(false), grace)))]);
      clearTimeout(minuterie);
      if (!fini) {
        this.#couperEntree();
        this.#entree.destroy();
        this.#enfant.kill('SIGKILL');
        await this.#sortie;
      }
    }
    return this.statut;
  }
}

export { CREATION };
