// Le paquet : `npm pack` le fait depuis le dépôt sans réseau, et l'archive s'installe sans
// réseau dans un projet neuf, où `import 'vormel-sdi-client'` donne la bibliothèque et ses
// déclarations de type. Sauté sans npm.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { dossierTemporaire } from './soutien/commun.js';

const racine = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const npm = (() => {
  try {
    return execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
})();

test('npm pack puis npm install, hors ligne', { skip: npm ? false : 'npm absent' }, (t) => {
  const d = dossierTemporaire(t);
  // Un cache et une configuration à soi : rien de l'utilisateur n'est lu ni écrit.
  const env = { ...process.env, npm_config_cache: path.join(d, 'cache'), npm_config_userconfig: path.join(d, 'npmrc'),
                npm_config_offline: 'true', npm_config_audit: 'false', npm_config_fund: 'false',
                npm_config_update_notifier: 'false' };
  const npmJson = (args, cwd) => JSON.parse(execFileSync(npm, args, { cwd, env, encoding: 'utf8', timeout: 120000 }));
  const [paquet] = npmJson(['pack', '--json', '--pack-destination', d], racine);
  const contenu = paquet.files.map((f) => f.path).sort();
  assert.ok(contenu.includes('index.js') && contenu.includes('index.d.ts') && contenu.includes('package.json'), String(contenu));
  assert.ok(contenu.includes('src/seance.js'));
  assert.ok(!contenu.some((f) => f.startsWith('test/')), 'les essais restent hors du paquet');

  const projet = path.join(d, 'projet');
  fs.mkdirSync(projet);
  fs.writeFileSync(path.join(projet, 'package.json'), JSON.stringify({ name: 'essai', version: '1.0.0', private: true, type: 'module' }));
  execFileSync(npm, ['install', '--no-package-lock', path.join(d, paquet.filename)], { cwd: projet, env, encoding: 'utf8', timeout: 120000 });
  const noms = execFileSync(process.execPath, ['--input-type=module', '-e',
    "import * as v from 'vormel-sdi-client'; console.log(Object.keys(v).sort().join(' '))"], { cwd: projet, encoding: 'utf8' });
  for (const nom of ['joue', 'liste', 'Seance', 'Couleur', 'EnfantMort', 'ErreurMiseEnPlace', 'DelaiDepasse', 'Etat'])
    assert.ok(noms.split(' ').includes(nom), `${nom} exporté`);
  assert.ok(fs.existsSync(path.join(projet, 'node_modules', 'vormel-sdi-client', 'index.d.ts')));
});
