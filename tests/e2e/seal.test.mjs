// Initialisation, unseal and root token regeneration, run against the test server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { E2E, findLine } from './harness.mjs';
import { initAndUnseal } from '../vault_server/test_helpers.mjs';

const requests = (env, p) => env.journal().filter((e) => e.path === p);

function keyStore(env) {
  return path.join(env.vaultDir, 'vdata', 'quorvelstore', 'cks');
}

test('a fresh server is initialised with 5 shares, unsealed with 3 and the keys stored', async (t) => {
  const env = await E2E.create(t);
  const result = await env.run();
  assert.equal(result.status, 0, result.stderr);
  assert.ok(findLine(result, 'Init successful'));

  const [init] = requests(env, '/v1/sys/init');
  const body = JSON.parse(init.body);
  assert.deepEqual([body.secret_shares, body.secret_threshold, body.stored_shares, body.pgp_keys, body.root_token_pgp_key], [5, 3, 0, null, '']);
  assert.equal(requests(env, '/v1/sys/unseal').length, 3, 'the fourth and fifth keys are not sent');
  assert.equal(env.state().sealed, false);

  const stored = JSON.parse(fs.readFileSync(keyStore(env), 'utf8'));
  assert.equal(stored.length, 5);
  assert.ok(stored.every((entry) => entry.length === 96), 'nonce + 44 key characters + tag, in base64');
  assert.equal(fs.statSync(keyStore(env)).mode & 0o777, 0o600);
});

test('after a restart the stored keys unseal the server and regenerate a root token', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  env.server.restart();
  env.clearJournal();

  const result = await env.run();
  assert.equal(result.status, 0, result.stderr);
  assert.equal(env.state().sealed, false);
  const unseals = requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key);
  assert.equal(unseals.length, 3);
  assert.equal(requests(env, '/v1/sys/generate-root/attempt').length, 1);
  const updates = requests(env, '/v1/sys/generate-root/update').map((e) => JSON.parse(e.body).key);
  assert.deepEqual(updates, unseals, 'the same keys, in the same order');
  const progress = result.lines.filter((l) => l.startsWith('Successfully updated root token generate process: '));
  assert.deepEqual(progress.map((l) => l.split(': ')[1]), ['1', '2', '3']);
  assert.ok(findLine(result, 'Successfully regenerated root token'));
  assert.equal(env.state().tokens.filter((tk) => tk.root).length, 2, 'a second root token was minted');
});

test('a sealed server with -u and -r: the given keys and token are used, the store is not read', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.server.restart();
  env.clearJournal();

  const result = await env.run(['-r', rootToken, '-u', keys.slice(1, 4).join(' ')]);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key), keys.slice(1, 4));
  assert.equal(requests(env, '/v1/sys/generate-root/attempt').length, 0);
  assert.equal(env.state().sealed, false);
  assert.equal(fs.existsSync(keyStore(env)), false);
});

test('a sealed server refusing every given key ends the run with status 1', async (t) => {
  const env = await E2E.create(t);
  await initAndUnseal(env.server);
  const foreign = await initAndUnseal(await env.startServer());
  env.server.restart();
  env.clearJournal();

  const result = await env.run(['-u', foreign.keys.slice(0, 3).join(' ')]);
  assert.equal(result.status, 1, result.stderr);
  assert.ok(findLine(result, 'Failed to unseal vault: '));
  assert.equal(env.state().sealed, true);
});
