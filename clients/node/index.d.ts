// Les déclarations de type de vormel-sdi-client. Elles se suffisent à elles-mêmes (aucun
// paquet de types de Node n'est demandé) : les octets sont des Uint8Array (un Buffer en est
// un), le signal d'abandon est décrit par ce qu'on en lit (un AbortSignal de Node convient).

/** Ce qu'une attente lit d'un AbortSignal. */
export interface SignalAbandon {
  readonly aborted: boolean;
  readonly reason?: any;
  addEventListener(type: 'abort', ecouteur: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', ecouteur: () => void): void;
}

/** Des octets envoyés tels quels, sans copie (Buffer, Uint8Array, Int32Array…). */
export type Octets = ArrayBufferView | ArrayBuffer;

/** Un numéro d'image, un ordinal ou un délai : un entier exact, ou un BigInt. */
export type Entier = number | bigint;

/** Un avertissement de la bibliothèque (version du programme, envois non attendus). */
export type Avertir = (texte: string) => void;

export interface OptionsCommunes {
  /** Le chemin de vormel-sdi ; défaut : la variable VORMEL_SDI, puis `vormel-sdi` dans PATH. */
  programme?: string;
  /** L'environnement de l'enfant (défaut : celui du parent). */
  env?: Record<string, string | undefined>;
  signal?: SignalAbandon;
  /** Défaut : process.emitWarning, de type « VormelAvertissement ». */
  avertir?: Avertir;
}

export interface OptionsListe extends OptionsCommunes {
  /** ms ; défaut 10 000. */
  delai?: number;
}

export interface OptionsJoue extends OptionsCommunes {
  carte?: number;
  /** Exactement quatre caractères, p. ex. 'Hp25' ou 'pal '. */
  mode?: string;
  pixel?: 'v210' | '2vuy' | 'R12L';
  voies?: 0 | 2 | 8 | 16;
  avance?: number;
  /** 'memoire' lance le programme avec sa mémoire partagée, que Node n'ouvre pas sans module natif. */
  entree?: 'standard' | 'tcp' | 'memoire';
  journalDiffusion?: string | null;
  /** ms ; défaut 10 000. */
  delaiPret?: number;
  /** Événements gardés pour l'itérateur quand le parent ne lit pas ; défaut 1000. */
  capaciteEvenements?: number;
}

export interface OptionsAttente {
  /** ms ; défaut : sans borne. */
  delai?: number;
  signal?: SignalAbandon;
}

export declare const VERSION_ATTENDUE: string;
export declare const REVISION_ATTENDUE: number;
export declare const SENS_DES_STATUTS: Readonly<Record<number, string>>;

export declare class Version {
  /** La ligne de --version, ou null sans --version. */
  texte: string | null;
  version: string | null;
  revisionMin: number;
  revisionMax: number;
  /** La révision quand elle est sûre, sinon null (bornes ci-dessus). */
  revision: number | null;
  source: 'version' | 'pret' | 'etat' | null;
}

export declare class Mode {
  id: string;
  nom: string;
  largeur: number;
  hauteur: number;
  duree: number;
  echelle: number;
  entrelace: boolean;
  /** Les valeurs de --pixel acceptées avec ce mode. */
  pixels: Array<'v210' | '2vuy' | 'R12L'>;
  readonly brut: Record<string, unknown>;
}

export declare class Carte {
  index: number;
  persistant: number;
  modele: string | null;
  nom: string | null;
  sortie: boolean;
  interface: boolean;
  /** null pour une révision 1. */
  hdr: boolean | null;
  annonceEspace: boolean | null;
  branchements: string[];
  modes: Mode[];
  readonly brut: Record<string, unknown>;
  mode(id: string): Mode | null;
}

export declare class Inventaire {
  pilote: boolean;
  /** La version du pilote. */
  version: string | null;
  cartes: Carte[];
  versionProgramme: Version;
  sortieErreur: string;
  readonly brut: Record<string, unknown>;
  carte(index: number): Carte | null;
}

export declare class Evenement {
  ev: string | null;
  /** La ligne entière, telle que lue. */
  readonly brut: Record<string, unknown>;
}
export declare class Pret extends Evenement {
  ev: 'pret';
  largeur: number;
  hauteur: number;
  rangee: number;
  octets: number;
  octetsEntree: number;
  port: number;
  duree: number;
  echelle: number;
  voies: number;
  avance: number;
  /** null pour une révision 1. */
  coul: boolean | null;
  memoire: string | null;
  cases: number | null;
  octetsCase: number | null;
}
export declare class Etat extends Evenement {
  ev: 'etat';
  seance: number;
  lecture: boolean;
  image: number;
  lu: number;
  tampon: number;
  tamponSon: number;
  envoyees: number;
  affichees: number;
  enRetard: number;
  perdues: number;
  /** null avant la révision 4. */
  position: number | null;
  /** affichees + perdues : les images que la carte a rendues. */
  readonly rendues: number;
}
export declare class Lecture extends Evenement { ev: 'lecture'; seance: number; }
export declare class Erreur extends Evenement { ev: 'erreur'; quoi: string; }
export declare class Note extends Evenement { ev: 'note'; quoi: string; }
export declare class Fixe extends Evenement { ev: 'fixe'; }
export declare class Vide extends Evenement { ev: 'vide'; }
export declare class Saut extends Evenement { ev: 'saut'; n: number; }
export declare class Repetition extends Evenement { ev: 'repetition'; n: number; }
export declare class CouleurAppliquee extends Evenement {
  ev: 'couleur';
  espace: number;
  eotf: number;
  maxi: number;
  annonce: boolean;
}
export declare class Libre extends Evenement { ev: 'libre'; case: number; n: number; }
export declare class Fin extends Evenement { ev: 'fin'; }

export type EvenementConnu = Pret | Etat | Lecture | Erreur | Note | Fixe | Vide | Saut | Repetition |
  CouleurAppliquee | Libre | Fin;

/** Le type de l'événement de chaque nom, pour sur() et attendre(). */
export interface EvenementsParNom {
  pret: Pret;
  etat: Etat;
  lecture: Lecture;
  erreur: Erreur;
  note: Note;
  fixe: Fixe;
  vide: Vide;
  saut: Saut;
  repetition: Repetition;
  couleur: CouleurAppliquee;
  libre: Libre;
  fin: Fin;
  /** Ce que le programme a dû jeter de sa sortie (un événement sans classe à lui). */
  omises: Evenement;
  /** Tous les événements, connus ou non. */
  evenement: Evenement;
}

export interface ValeursCouleur {
  espace?: number;
  eotf?: number;
  drapeaux?: number | null;
  rougeX?: number | null;
  rougeY?: number | null;
  vertX?: number | null;
  vertY?: number | null;
  bleuX?: number | null;
  bleuY?: number | null;
  blancX?: number | null;
  blancY?: number | null;
  maxi?: number | null;
  mini?: number | null;
  maxCll?: number | null;
  maxFall?: number | null;
}

export declare class Couleur {
  constructor(valeurs?: ValeursCouleur);
  /** BT.2020 (primaires et point blanc D65) ; eotf 2 (PQ) par défaut. */
  static bt2020(valeurs?: Omit<ValeursCouleur, 'espace'>): Couleur;
  /** BT.709, SDR : la valeur de départ du programme. */
  static readonly SDR: Couleur;
  espace: number;
  eotf: number;
  drapeaux: number;
  rougeX: number | null;
  rougeY: number | null;
  vertX: number | null;
  vertY: number | null;
  bleuX: number | null;
  bleuY: number | null;
  blancX: number | null;
  blancY: number | null;
  maxi: number | null;
  mini: number | null;
  maxCll: number | null;
  maxFall: number | null;
  /** Les 112 octets de la charge de COUL. */
  octets(): Uint8Array;
}

export declare class EntreeTcp {
  /** Une image de octetsEntree octets ; tenue quand elle est passée au système. */
  envoyer(image: Octets): Promise<void>;
  /** Ferme la connexion une fois tout envoyé. */
  fermer(): Promise<void>;
  readonly fermee: boolean;
}

export declare class Seance {
  private constructor();
  readonly pret: Pret;
  readonly notes: string[];
  readonly version: Version;
  /** Le statut de sortie, une fois fini (null si tué : voir signal). */
  readonly statut: number | null;
  readonly signal: string | null;
  readonly pid: number;
  readonly sortieErreur: string;
  readonly omis: { etat: number; autres: number };
  readonly enAttente: number;
  readonly terminee: boolean;
  readonly dernierEtat: Etat | null;
  /** Images refusées (lignes erreur « image refusée … », tues comprises). */
  readonly imagesRefusees: number;
  /** Images perdues : perdues du dernier etat, plus les refusées ; le retard n'en est pas une. */
  readonly pertes: number;

  /** Les événements, de la première note à fin ; un seul lecteur à la fois. */
  evenements(options?: { signal?: SignalAbandon }): AsyncGenerator<Evenement, void, undefined>;
  sur<K extends keyof EvenementsParNom>(ev: K, rappel: (e: EvenementsParNom[K]) => void): () => void;
  sur(ev: string, rappel: (e: Evenement) => void): () => void;
  on<K extends keyof EvenementsParNom>(ev: K, rappel: (e: EvenementsParNom[K]) => void): this;
  once<K extends keyof EvenementsParNom>(ev: K, rappel: (e: EvenementsParNom[K]) => void): this;
  off<K extends keyof EvenementsParNom>(ev: K, rappel: (e: EvenementsParNom[K]) => void): this;
  /** Le prochain événement de ce nom, ou qui satisfait ce test, arrivé après l'appel. */
  attendre<K extends keyof EvenementsParNom>(ev: K, options?: OptionsAttente): Promise<EvenementsParNom[K]>;
  attendre<E extends Evenement>(voulu: (e: Evenement) => e is E, options?: OptionsAttente): Promise<E>;
  attendre(voulu: (e: Evenement) => boolean, options?: OptionsAttente): Promise<Evenement>;

  /** Attend que nombre images soient montrées, perdues ou refusées ; delai en ms (60 000). */
  attendreRendues(nombre: number, options?: OptionsAttente): Promise<Etat>;

  /** PART ; delai : µs comptées depuis la lecture du message, ou l'heure murale (Date) de l'image. */
  part(image: Entier, delai?: Entier | Date | null): Promise<void>;
  img(image: Entier, donnees: Octets): Promise<void>;
  son(image: Entier, echantillons: Octets): Promise<void>;
  fixe(donnees: Octets): Promise<void>;
  vide(): Promise<void>;
  coul(couleur: Couleur): Promise<void>;
  saut(ordinal: Entier): Promise<void>;
  rept(ordinal: Entier): Promise<void>;
  case(image: Entier, numeroCase: number): Promise<void>;
  /** Toujours refusé : la mémoire partagée demande un module natif. */
  memoire(): never;
  tcp(options?: OptionsAttente): Promise<EntreeTcp>;
  /** FIN, puis le statut de sortie ; delai en ms (10 000 par défaut). */
  fin(options?: number | OptionsAttente): Promise<number>;
  /** Finit l'enfant quoi qu'il arrive ; grace en ms (5000 par défaut). */
  fermer(options?: { grace?: number }): Promise<number | null>;
}

export declare function liste(options?: OptionsListe): Promise<Inventaire>;
export declare function joue(options?: OptionsJoue): Promise<Seance>;
export declare function programmeParDefaut(programme?: string, env?: Record<string, string | undefined>): string;

export declare class ErreurVormel extends Error {}
export declare class ErreurMiseEnPlace extends ErreurVormel {
  /** null si le programme a été tué (voir signal). */
  statut: number | null;
  signal: string | null;
  /** Le sens du statut, d'après le guide. */
  sens: string;
  /** La ligne erreur du programme, ou null. */
  quoi: string | null;
  sortieErreur: string;
}
export declare class DelaiDepasse extends ErreurVormel {
  /** ms */
  delai: number;
}
export declare class EnfantMort extends ErreurVormel {
  statut: number | null;
  signal: string | null;
  sortieErreur: string;
}

/**
 * Coupe un flux d'octets (la sortie de ffmpeg…) en morceaux de `taille` octets (ou de la
 * taille que rend `taille(index)`) ; chaque morceau est un Buffer neuf ; le dernier, plus
 * court, est rendu aussi. Le flux n'est lu qu'à mesure que l'on demande le morceau suivant.
 */
export declare function decouper(flux: AsyncIterable<Uint8Array>, taille: number | ((index: number) => number)):
  AsyncGenerator<Uint8Array, void, undefined>;
