// Les lignes d'événement du programme en objets typés, et la file bornée qui les garde pour
// l'itérateur asynchrone de la séance.
//
// Une ligne devient un objet par son `ev` (Pret, Etat, …) ; une clé attendue absente vaut null
// (`position` sur une révision 3, `coul` sur une révision 1), la ligne entière reste dans
// `brut`. Un `ev` inconnu devient un Evenement simple.
//
// FileEvenements n'a qu'un lecteur à la fois (l'itérateur de la séance) et un seul écrivain (la
// lecture de la sortie du programme), tous deux sur la boucle d'événements : aucun verrou.

import { raisonAbandon } from './erreurs.js';

export class Evenement {
  constructor(brut) {
    this.ev = brut.ev ?? null;
    Object.defineProperty(this, 'brut', { value: brut, enumerable: false });
  }
}

// Chaque événement connu, ses clés, et la classe qui le porte.
const CLES = {
  pret: ['largeur', 'hauteur', 'rangee', 'octets', 'octetsEntree', 'port', 'duree', 'echelle', 'voies', 'avance',
         'coul', 'memoire', 'cases', 'octetsCase'],
  etat: ['seance', 'lecture', 'image', 'lu', 'tampon', 'tamponSon', 'envoyees', 'affichees', 'enRetard', 'perdues',
         'position'],
  lecture: ['seance'],
  erreur: ['quoi'],
  note: ['quoi'],
  fixe: [],
  vide: [],
  saut: ['n'],
  repetition: ['n'],
  couleur: ['espace', 'eotf', 'maxi', 'annonce'],
  libre: ['case', 'n'],
  fin: [],
};

function classe(nom, cles) {
  const C = class extends Evenement {
    constructor(brut) {
      super(brut);
      for (const cle of cles) this[cle] = brut[cle] ?? null;
    }
  };
  Object.defineProperty(C, 'name', { value: nom });
  return C;
}

export const Pret = classe('Pret', CLES.pret);
export const Etat = classe('Etat', CLES.etat);
// Les images que la carte a rendues, montrées (à l'heure ou en retard) ou perdues, depuis le lancement.
Object.defineProperty(Etat.prototype, 'rendues', { get() { return this.affichees + this.perdues; } });
export const Lecture = classe('Lecture', CLES.lecture);
export const Erreur = classe('Erreur', CLES.erreur);
export const Note = classe('Note', CLES.note);
export const Fixe = classe('Fixe', CLES.fixe);
export const Vide = classe('Vide', CLES.vide);
export const Saut = classe('Saut', CLES.saut);
export const Repetition = classe('Repetition', CLES.repetition);
export const CouleurAppliquee = classe('CouleurAppliquee', CLES.couleur);
export const Libre = classe('Libre', CLES.libre);
export const Fin = classe('Fin', CLES.fin);

const CLASSES = {
  pret: Pret, etat: Etat, lecture: Lecture, erreur: Erreur, note: Note, fixe: Fixe, vide: Vide, saut: Saut,
  repetition: Repetition, couleur: CouleurAppliquee, libre: Libre, fin: Fin,
};

// Une ligne JSON en objet typé ; null si ce n'est pas un objet JSON.
export function lireEvenement(ligne) {
  let brut;
  try {
    brut = JSON.parse(ligne);
  } catch {
    return null;
  }
  if (brut === null || typeof brut !== 'object' || Array.isArray(brut)) return null;
  const C = Object.hasOwn(CLASSES, brut.ev) ? CLASSES[brut.ev] : Evenement;
  return new C(brut);
}

// Coupe un flux d'octets en lignes (le retour à la ligne est un seul octet en UTF-8 : on peut
// couper les morceaux dessus sans décoder d'abord).
export class DecoupeurLignes {
  constructor(rendre) {
    this.reste = null;
    this.rendre = rendre;
  }

  pousser(morceau) {
    let debut = 0;
    for (let fin = morceau.indexOf(10); fin !== -1; fin = morceau.indexOf(10, debut)) {
      let ligne = morceau.subarray(debut, fin);
      if (this.reste) {
        ligne = Buffer.concat([this.reste, ligne]);
        this.reste = null;
      }
      debut = fin + 1;
      if (ligne.length) this.rendre(ligne.toString('utf8'));
    }
    if (debut < morceau.length) {
      const bout = morceau.subarray(debut);
      this.reste = this.reste ? Buffer.concat([this.reste, bout]) : Buffer.from(bout);
    }
  }

  // Une dernière ligne sans retour à la ligne (le programme tué au milieu d'une écriture).
  finir() {
    if (this.reste?.length) this.rendre(this.reste.toString('utf8'));
    this.reste = null;
  }
}

// La file bornée de l'itérateur. Le programme écrit `etat` deux fois par seconde, qu'on le
// lise ou non : pleine, la file jette d'abord la plus ancienne ligne `etat` (la suivante dit
// les chiffres du moment), et seulement s'il n'y en a aucune, le plus ancien événement. Rien
// n'attend donc sans borne, et la sortie du programme est toujours lue.
export class FileEvenements {
  constructor(capacite) {
    if (!Number.isInteger(capacite) || capacite < 1) throw new RangeError('capaciteEvenements : un entier ≥ 1');
    this.capacite = capacite;
    this.elements = [];
    this.omis = { etat: 0, autres: 0 };
    this.terminee = false;
    this.erreurFin = null;   // l'erreur rendue par le lecteur une fois la file vide, ou null
    this.lecteur = null;     // { resoudre, rejeter } d'un lecteur qui attend
  }

  ajouter(ev) {
    if (this.terminee) return;
    if (this.lecteur) {
      const { resoudre } = this.lecteur;
      this.lecteur = null;
      resoudre(ev);
      return;
    }
    if (this.elements.length >= this.capacite) {
      const i = this.elements.findIndex((e) => e.ev === 'etat');
      if (i !== -1) {
        this.elements.splice(i, 1);
        this.omis.etat += 1;
      } else {
        this.elements.shift();
        this.omis.autres += 1;
      }
    }
    this.elements.push(ev);
  }

  // Plus rien ne viendra : le lecteur finit (ou reçoit `erreur`) après ce qui reste.
  terminer(erreur = null) {
    if (this.terminee) return;
    this.terminee = true;
    this.erreurFin = erreur;
    if (this.lecteur) {
      const { resoudre, rejeter } = this.lecteur;
      this.lecteur = null;
      erreur ? rejeter(erreur) : resoudre(null);
    }
  }

  // Le prochain événement, ou null à la fin.
  prendre(signal) {
    if (this.elements.length) return Promise.resolve(this.elements.shift());
    if (this.terminee) return this.erreurFin ? Promise.reject(this.erreurFin) : Promise.resolve(null);
    if (this.lecteur) return Promise.reject(new Error('evenements() : un seul lecteur à la fois'));
    return new Promise((resoudre, rejeter) => {
      if (!signal) {
        this.lecteur = { resoudre, rejeter };
        return;
      }
      const abandon = () => {
        this.lecteur = null;
        rejeter(raisonAbandon(signal));
      };
      if (signal.aborted) return abandon();
      signal.addEventListener('abort', abandon, { once: true });
      const fini = (f) => (v) => {
        signal.removeEventListener('abort', abandon);
        f(v);
      };
      this.lecteur = { resoudre: fini(resoudre), rejeter: fini(rejeter) };
    });
  }
}
