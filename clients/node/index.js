// vormel-sdi-client : la bibliothèque cliente Node.js de vormel-sdi. Ce fichier ne fait que
// rassembler ce que les modules de src/ exportent ; le guide est docs/client-node.md.
export { liste, joue, programmeParDefaut, Inventaire, Carte, Mode } from './src/lancement.js';
export { Seance } from './src/seance.js';
export { EntreeTcp } from './src/tcp.js';
export { Couleur } from './src/messages.js';
export { decouper } from './src/flux.js';
export {
  Evenement, Pret, Etat, Lecture, Erreur, Note, Fixe, Vide, Saut, Repetition, CouleurAppliquee, Libre, Fin,
} from './src/evenements.js';
export { ErreurVormel, ErreurMiseEnPlace, DelaiDepasse, EnfantMort, SENS_DES_STATUTS } from './src/erreurs.js';
export { Version, VERSION_ATTENDUE, REVISION_ATTENDUE } from './src/version.js';
