// sealkeep-keys against the test server: the store's key changed, keys
// given by hand, a store compared with a server, and the break-glass export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { E2E, findLine, kubernetesSupported, logMessages } from './harness.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';
import { SERVICE_ACCOUNT_DIR, keyStorePath, storeTextEntries } from '../common/run.mjs';

const unsealRequests = (env) => env.journal().filter((e) => e.path === '/v1/sys/unseal');

test('rotate: the store opens with the new key alone, and a run after a restart unseals with it and not with the old one', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  const keys = env.storedUnsealKeys([env.storeKey]);
  const newKey = randomBytes(32).toString('base64');

  const rotated = await env.keys(['rotate'], { env: { SEALKEEP_NEW_STORE_KEY: newKey } });
  assert.equal(rotated.status, 0, rotated.stderr);
  assert.match(rotated.stdout, /^Re-encrypted the 5 entries of the key store .*cks under the new store key/);
  assert.deepEqual(env.storedUnsealKeys([newKey]), keys);
  assert.deepEqual(env.storedUnsealKeys([env.storeKey]), [], 'the old key opens nothing');
  // No copy of the store under the old key is left beside it.
  const beside = fs.readdirSync(path.dirname(keyStorePath(env.vaultDir))).filter((n) => n !== 'unrevoked-root-accessors');
  assert.deepEqual(beside.sort(), ['cks', 'cks.lock']);

  env.server.restart();
  env.clearJournal();
  const withOld = await env.run();
  assert.equal(withOld.status, 1, withOld.stderr);
  assert.ok(findLine(withOld, 'Failed to retrieve unseal keys from cstore: the store key opens none of its 5 entries'), withOld.stderr);
  assert.equal(unsealRequests(env).length, 0);
  assert.equal(env.state().sealed, true);

  const withNew = await env.run([], { env: { SEALKEEP_STORE_KEY: newKey } });
  assert.equal(withNew.status, 0, withNew.stderr);
  assert.equal(env.state().sealed, false);
});

test('import: keys given on standard input make a store a run unseals with; a store with entries is never replaced', async (t) => {
  const env = await E2E.create(t);
  const { keys } = await initAndUnseal(env.server);
  env.watchSecrets(keys);
  env.server.restart();
  env.clearJournal();

  const imported = await env.keys(['import', '-b', env.server.address], { input: `${keys.slice(0, 3).join('\n')}\n` });
  assert.equal(imported.status, 0, imported.stderr);
  assert.match(imported.stdout, /initialized, sealed, 3 of 5 key shares open it/);
  assert.match(imported.stdout, /Imported 3 unseal keys into the key store /);
  assert.equal(unsealRequests(env).length, 0, 'nothing submitted without --unseal');
  assert.deepEqual(env.storedUnsealKeys([env.storeKey]), keys.slice(0, 3));

  env.clearJournal();
  const run = await env.run();
  assert.equal(run.status, 0, run.stderr);
  assert.equal(env.state().sealed, false);
  assert.equal(unsealRequests(env).length, 3);

  const again = await env.keys(['import', keys.slice(3).join(' ')]);
  assert.equal(again.status, 1);
  assert.match(again.stderr, /holds entries already, and an import never replaces a store/);
  assert.deepEqual(env.storedUnsealKeys([env.storeKey]), keys.slice(0, 3));
});

test('import --unseal proves the keys on a sealed server, and keys that are not its own are refused with its progress reset', async (t) => {
  const env = await E2E.create(t);
  const { keys } = await initAndUnseal(env.server);
  const other = await env.startServer();
  const { keys: otherKeys } = await initAndUnseal(other);
  env.watchSecrets(keys, otherKeys);
  env.server.restart();

  const wrong = await env.keys(['import', '-b', env.server.address, '--unseal'], { input: otherKeys.join(' ') });
  assert.equal(wrong.status, 1, wrong.stderr);
  assert.match(wrong.stderr, /Not importing: the keys did not unseal the server: /);
  assert.equal(env.state().sealed, true);
  const status = await request(env.server, 'GET', '/v1/sys/seal-status');
  assert.equal(status.json.progress, 0, 'no share of theirs is left in the unseal');
  assert.equal(fs.existsSync(keyStorePath(env.vaultDir)), false);

  const right = await env.keys(['import', '-b', env.server.address, '--unseal'], { input: keys.join(' ') });
  assert.equal(right.status, 0, right.stderr);
  assert.match(right.stdout, /The keys unsealed it: they are its own\./);
  assert.equal(env.state().sealed, false);
  assert.deepEqual(env.storedUnsealKeys([env.storeKey]), keys);
});

test('verify: what the store holds, and a store of another server found not to be its own', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  const verified = await env.keys(['verify', '-b', env.server.address]);
  assert.equal(verified.status, 0, verified.stderr);
  assert.deepEqual(verified.stdout.trim().split('\n'), [
    `The key store ${keyStorePath(env.vaultDir)} opens with the store key: it holds 5 unseal keys and no root token.`,
    `The server ${env.server.address}: initialized, unsealed, 3 of 5 key shares open it (seal "shamir").`,
    "The store's keys: their number and kind fit it (5 unseal keys, 3 of 5 shares open it); whether they are its own shares cannot be told without submitting them, which this does not do.",
  ]);

  // Another server, made with 3 shares of which 2 open it.
  const other = await env.startServer();
  env.watchSecrets((await initAndUnseal(other, 3, 2)).keys);
  other.restart();
  other.journal.length = 0;
  const elsewhere = await env.keys(['verify', '-b', other.address], { server: other });
  assert.equal(elsewhere.status, 1, elsewhere.stderr);
  assert.match(elsewhere.stdout, /initialized, sealed, 2 of 3 key shares open it/);
  assert.match(elsewhere.stdout, /The store's keys: they are not its keys: it gave out 3 key shares, and these are 5 unseal keys\./);
  assert.deepEqual(other.journal.map((e) => e.path), ['/v1/sys/seal-status'], 'seal-status alone, never an unseal');
});

test('export: refused without its flag; with it, exactly the keys on standard output and a warning on standard error', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  const keys = env.storedUnsealKeys([env.storeKey]);

  const refused = await env.keys(['export']);
  assert.equal(refused.status, 2);
  assert.equal(refused.stdout, '');
  assert.match(refused.stderr, /give --yes-print-keys to do so/);

  const printed = await env.keys(['export', '--yes-print-keys']);
  assert.equal(printed.status, 0, printed.stderr);
  assert.equal(printed.stdout, `${keys.join('\n')}\n`);
  assert.deepEqual(logMessages(printed.stderr), [
    `Warning: printing the 5 unseal keys of the key store ${keyStorePath(env.vaultDir)} on standard output: whoever sees them can open vault`,
  ]);
  for (const key of keys) assert.ok(!printed.stderr.includes(key));

  // With the wrong store key nothing is printed and the status says so.
  const wrong = await env.keys(['export', '--yes-print-keys'], { env: { SEALKEEP_STORE_KEY: randomBytes(32).toString('base64') } });
  assert.equal(wrong.status, 1);
  assert.equal(wrong.stdout, '');
  assert.deepEqual(storeTextEntries(fs.readFileSync(keyStorePath(env.vaultDir), 'utf8'), [env.storeKey]).length, 5);
});

test('with -s, in a pod: verify, rotate and export work on the Secret a run keeps its keys in', { skip: !kubernetesSupported() && 'private mount namespaces (unshare --mount) are not permitted here' }, async (t) => {
  const env = await E2E.create(t);
  // A pod of the test server's cluster, which reaches its stand-in API server.
  const pod = { kube: { prepare: `echo default > ${SERVICE_ACCOUNT_DIR}/namespace` }, env: { KUBERNETES_SERVICE_HOST: '127.0.0.1', KUBERNETES_SERVICE_PORT: String(env.server.port) } };
  const secretKeys = (storeKey) => {
    const secret = env.server.kube.secrets.get('default/vault-keys');
    return secret?.data?.cks ? storeTextEntries(Buffer.from(secret.data.cks, 'base64').toString(), [storeKey]) : [];
  };
  const first = await env.run(['-s', 'vault-keys', '-d', env.vaultDir], pod);
  assert.equal(first.status, 0, first.stderr);
  const keys = secretKeys(env.storeKey);
  env.watchSecrets(keys);
  assert.equal(keys.length, 5);

  const verified = await env.keys(['verify', '-s', 'vault-keys'], pod);
  assert.equal(verified.status, 0, verified.stderr);
  assert.equal(verified.stdout, 'The Secret vault-keys opens with the store key: it holds 5 unseal keys and no root token.\n');

  const newKey = randomBytes(32).toString('base64');
  const rotated = await env.keys(['rotate', '-s', 'vault-keys'], { ...pod, env: { ...pod.env, SEALKEEP_NEW_STORE_KEY: newKey } });
  assert.equal(rotated.status, 0, rotated.stderr);
  assert.deepEqual(secretKeys(newKey), keys);
  assert.deepEqual(secretKeys(env.storeKey), []);

  env.server.restart();
  const unsealed = await env.run(['-s', 'vault-keys', '-d', env.vaultDir], { ...pod, env: { ...pod.env, SEALKEEP_STORE_KEY: newKey } });
  assert.equal(unsealed.status, 0, unsealed.stderr);
  assert.equal(env.state().sealed, false);
  const printed = await env.keys(['export', '--yes-print-keys', '-s', 'vault-keys'], { ...pod, env: { ...pod.env, SEALKEEP_STORE_KEY: newKey } });
  assert.equal(printed.status, 0, printed.stderr);
  assert.equal(printed.stdout, `${keys.join('\n')}\n`);
});
