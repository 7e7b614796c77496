// The operators' side of the keys against OpenBao: the escrow an init
// writes, proven by a restore drill with the standard gpg (every store
// lost, the server unsealed and a root token made by hand from the shares the
// operators decrypt), and sealkeep-keys' verify and rotate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { keyStorePath } from '../common/run.mjs';
import { RealE2E, findLine, lastMessage, requireBao } from './harness.mjs';

const OPERATORS = ['alice', 'bob', 'carol'];

function gpg(home, args, input) {
  const result = spawnSync('gpg', ['--homedir', home, '--batch', '--pinentry-mode', 'loopback', '--passphrase', '', ...args], {
    input, encoding: 'utf8', timeout: 60000,
  });
  if (result.status !== 0) throw new Error(`gpg ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

// Each operator's key pair, made by gpg in a home of its own; their public
// keys as files <name>.asc in one directory, as they would hand them over.
function makeOperators(t, dir) {
  const keysDir = path.join(dir, 'operator-keys');
  fs.mkdirSync(keysDir);
  const homes = {};
  for (const name of OPERATORS) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), `sealkeep-gpg-${name}-`));
    t.after(() => {
      spawnSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
      fs.rmSync(home, { recursive: true, force: true });
    });
    gpg(home, ['--quick-gen-key', `${name} <${name}@example.org>`, 'default', 'default', 'never']);
    fs.writeFileSync(path.join(keysDir, `${name}.asc`), gpg(home, ['--armor', '--export', `${name}@example.org`]));
    homes[name] = home;
  }
  return { keysDir, homes };
}

test('restore drill: the init escrows a share to each operator; with every store gone, their shares unseal the restarted server and make a root token by hand', async (t) => {
  if (!requireBao(t)) return;
  if (spawnSync('gpg', ['--version']).status !== 0) {
    t.skip('gpg is not installed (scripts/setup.sh installs gnupg)');
    return;
  }
  const env = await RealE2E.create(t);
  const { keysDir, homes } = makeOperators(t, env.tmp);

  // Two operators cannot open a server that takes three shares: refused
  // before the init, the server untouched.
  const few = fs.mkdtempSync(path.join(env.tmp, 'two-operators-'));
  for (const name of ['alice', 'bob']) fs.copyFileSync(path.join(keysDir, `${name}.asc`), path.join(few, `${name}.asc`));
  const refused = await env.run([], { env: { SEALKEEP_ESCROW_KEYS: few } });
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(lastMessage(refused), /^Not initializing vault, its keys could not be escrowed: SEALKEEP_ESCROW_KEYS \(.*\) holds 2 key files \(\*\.asc\), fewer than the 3 shares that open vault/);
  assert.equal((await env.health()).initialized, false);

  const first = await env.run([], { env: { SEALKEEP_ESCROW_KEYS: keysDir } });
  assert.equal(first.status, 0, first.stderr);
  const escrowDir = path.join(env.vaultDir, 'escrow');
  assert.ok(findLine(first, `Escrowed one key share to each of the 3 operator keys in ${escrowDir}: alice.asc, bob.asc, carol.asc`), first.stderr);
  assert.equal(fs.statSync(escrowDir).mode & 0o777, 0o700);
  for (const name of OPERATORS) assert.equal(fs.statSync(path.join(escrowDir, `${name}.asc`)).mode & 0o777, 0o600);
  const stored = env.unsealKeys();
  assert.equal(stored.length, 5);

  // Every store lost; the server restarts sealed.
  fs.rmSync(path.dirname(keyStorePath(env.vaultDir)), { recursive: true });
  await env.node.restart();
  assert.equal((await env.health()).sealed, true);

  // Each operator decrypts their own share, and no one else's.
  const shares = OPERATORS.map((name) => gpg(homes[name], ['--decrypt', path.join(escrowDir, `${name}.asc`)]).trim());
  env.watchSecrets(shares);
  assert.deepEqual(shares, stored.slice(0, 3));
  assert.throws(() => gpg(homes.alice, ['--decrypt', path.join(escrowDir, 'bob.asc')]));

  let status;
  for (const key of shares) status = (await env.api('PUT', 'sys/unseal', { body: { key } })).json;
  assert.equal(status.sealed, false, JSON.stringify(status));
  await env.waitActive();

  const attempt = await env.api('PUT', 'sys/generate-root/attempt', { body: {} });
  assert.equal(attempt.status, 200, attempt.text);
  let update;
  for (const key of shares) {
    update = await env.api('PUT', 'sys/generate-root/update', { body: { key, nonce: attempt.json.nonce } });
    assert.equal(update.status, 200, update.text);
  }
  assert.equal(update.json.complete, true);
  const encoded = Buffer.from(update.json.encoded_token, 'base64');
  const rootToken = Buffer.from(encoded.map((b, i) => b ^ attempt.json.otp.charCodeAt(i))).toString();
  env.watchSecrets(rootToken);
  const self = await env.api('GET', 'auth/token/lookup-self', { token: rootToken });
  assert.equal(self.status, 200, self.text);
  assert.deepEqual(self.json.data.policies, ['root']);
  assert.equal((await env.api('POST', 'auth/token/revoke-self', { token: rootToken })).status, 204);
});

test('verify and rotate on OpenBao: a fitting store, another seal\'s server, and a run after a restart that unseals with the new store key alone', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  assert.equal((await env.run()).status, 0);

  const verified = await env.keys(['verify', '-b', env.node.address]);
  assert.equal(verified.status, 0, verified.stderr);
  assert.match(verified.stdout, /it holds 5 unseal keys and no root token\./);
  assert.match(verified.stdout, /initialized, unsealed, 3 of 5 key shares open it \(seal "shamir"\)\./);
  assert.match(verified.stdout, /The store's keys: their number and kind fit it/);

  // A server with an auto-unseal seal, initialised for recovery keys.
  const other = await env.startNode({ staticSeal: true });
  const init = other.cli(['operator', 'init', '-recovery-shares=5', '-recovery-threshold=3', '-format=json']);
  assert.equal(init.status, 0, init.stderr);
  env.watchSecrets(JSON.parse(init.stdout).recovery_keys_b64, JSON.parse(init.stdout).root_token);
  const elsewhere = await env.keys(['verify', '-b', other.address], { node: other });
  assert.equal(elsewhere.status, 1, elsewhere.stderr);
  assert.match(elsewhere.stdout, /The store's keys: they are not its keys: it takes recovery keys, and these are unseal keys\./);

  const newKey = randomBytes(32).toString('base64');
  const rotated = await env.keys(['rotate'], { env: { SEALKEEP_NEW_STORE_KEY: newKey } });
  assert.equal(rotated.status, 0, rotated.stderr);
  await env.node.restart();
  const withOld = await env.run();
  assert.equal(withOld.status, 1, withOld.stderr);
  assert.equal((await env.health()).sealed, true);
  const withNew = await env.run([], { env: { SEALKEEP_STORE_KEY: newKey } });
  assert.equal(withNew.status, 0, withNew.stderr);
  assert.equal((await env.health()).sealed, false);
});
