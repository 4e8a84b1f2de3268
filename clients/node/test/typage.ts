// Un usage typé de la bibliothèque, vérifié par `tsc --noEmit` (voir tsconfig.json) : les
// déclarations de index.d.ts doivent accepter ce qu'un parent écrit et refuser ses fautes
// (les lignes @ts-expect-error échouent si l'erreur attendue disparaît).
import {
  Couleur, DelaiDepasse, EnfantMort, ErreurMiseEnPlace, Etat, joue, liste, type Evenement, type Seance,
} from 'vormel-sdi-client';

export async function parent(film: Uint8Array[]): Promise<number> {
  const inventaire = await liste({ delai: 5000 });
  const mode = inventaire.carte(0)?.mode('Hp25');
  if (!mode || !mode.pixels.includes('2vuy')) throw new Error('pas de Hp25 en 2vuy');

  const controle = new AbortController();
  const seance: Seance = await joue({ mode: mode.id, pixel: '2vuy', voies: 2, entree: 'tcp', signal: controle.signal });
  const octets: number = seance.pret.octets;
  const port: number = seance.pret.port;
  const retirer = seance.sur('etat', (e) => console.log(e.affichees, e.position ?? 'révision 3'));
  seance.sur('erreur', (e) => console.error(e.quoi));

  await seance.coul(Couleur.bt2020({ maxi: 1000, mini: 0.0001 }));
  await seance.part(0, new Date(Date.now() + 2000));
  await seance.part(0n, 500_000);
  for (const [n, image] of film.entries()) await seance.img(n, image);
  await seance.son(0, new Int32Array(3840));
  const tcp = await seance.tcp({ delai: 1000 });
  await seance.saut(2);
  await tcp.envoyer(new Uint8Array(octets));
  await tcp.fermer();

  const etat: Etat = await seance.attendre((e): e is Etat => e instanceof Etat && e.affichees >= film.length);
  const reglees: Etat = await seance.attendreRendues(film.length, { delai: 30000 });
  const pertes: number = seance.pertes + reglees.rendues - (seance.dernierEtat?.rendues ?? 0);
  const vide = seance.attendre('vide', { delai: 5000 });
  await seance.vide();
  const v: 'vide' = (await vide).ev;
  for await (const e of seance.evenements({ signal: controle.signal })) {
    const ev: Evenement = e;
    if (ev.ev === 'fin') break;
  }
  retirer();
  try {
    return await seance.fin({ delai: 10000 });
  } catch (e) {
    if (e instanceof DelaiDepasse || e instanceof EnfantMort) await seance.fermer({ grace: 2000 });
    if (e instanceof ErreurMiseEnPlace) console.error(e.statut, e.sens, e.sortieErreur);
    throw e;
  } finally {
    void [etat, v, port, pertes];
  }
}

export async function fautes(seance: Seance): Promise<void> {
  // @ts-expect-error un format de pixel inconnu
  await joue({ pixel: 'v211' });
  // @ts-expect-error une entrée inconnue
  await joue({ entree: 'udp' });
  // @ts-expect-error une image est faite d'octets
  await seance.img(0, 'image');
  // @ts-expect-error COUL prend une Couleur
  await seance.coul({ espace: 2020 });
  // @ts-expect-error pret se lit, il ne s'écrit pas
  seance.pret = seance.pret;
  // @ts-expect-error attendre un événement qui n'existe pas sous ce nom
  await seance.attendre('vidé');
}
