// Initialisation, unseal and root token regeneration, run against the test server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { E2E, findLine } from './harness.mjs';
import { initAndUnseal } from '../vault_server/test_helpers.mjs';

const requests = (env, p) => env.journal().filter((e) => e.path === p);
// The tokens the runs revoked, in order.
const revokedTokens = (env) => requests(env, '/v1/auth/token/revoke-self').map((e) => e.headers['x-vault-token']);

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

test('after a restart the stored keys unseal the server and the application logs in without a root token', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  env.server.restart();
  env.clearJournal();

  const result = await env.run(['-c', '{"path":"after-restart"}']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(env.state().sealed, false);
  assert.deepEqual(env.journal().map((e) => `${e.method} ${e.path}`).filter((l) => !l.endsWith('/v1/sys/unseal')), [
    'GET /v1/sys/health',
    'GET /v1/sys/health', // the unsealed node is active
    'PUT /v1/auth/cert/login',
    'GET /v1/sys/internal/ui/mounts/secret/data/webapp/after-restart',
    'GET /v1/secret/data/webapp/after-restart',
    'PUT /v1/auth/token/revoke-self',
  ]);
  // The token revoked last is the application's, done with.
  const journal = env.journal();
  assert.equal(journal.at(-1).headers['x-vault-token'], journal.at(-2).headers['x-vault-token']);
  assert.equal(env.issuedToken(journal.at(-1).headers['x-vault-token'])?.origin, 'auth/cert/login');
});

test('after a restart, a setup that must change regenerates a root token from the keys that unsealed', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  const [firstRevoked] = revokedTokens(env);
  assert.equal(env.issuedToken(firstRevoked)?.origin, 'sys/init', 'the first run revoked the initial root token');
  env.server.restart();
  // A missing client pair makes the setup run, and it needs a root token.
  fs.rmSync(path.join(env.vaultDir, 'creds', 'client.crt'));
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
  // A second root token was minted, traded at once for a short-lived one
  // that did the setup; the run revoked both, then the application's token.
  const [regenerated, shortLived, appToken] = revokedTokens(env);
  assert.equal(env.issuedToken(appToken)?.origin, 'auth/cert/login');
  assert.ok(regenerated && firstRevoked && regenerated !== firstRevoked, 'a second root token was minted');
  assert.equal(requests(env, '/v1/auth/token/create-orphan')[0].headers['x-vault-token'], regenerated);
  assert.equal(requests(env, '/v1/sys/auth')[0].headers['x-vault-token'], shortLived, 'the setup ran under its short-lived trade');
  assert.equal(env.validToken(regenerated), undefined);
  assert.equal(env.validToken(shortLived), undefined);
  assert.deepEqual(env.validRootTokens(), []);
});

test('a sealed server with -u and -r: the given keys and token are used, the store is not read', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.server.restart();
  env.clearJournal();

  // Without a store key: reading the store would end the run with status 1.
  const result = await env.run(['-r', rootToken, '-u', keys.slice(1, 4).join(' ')], { env: { SEALKEEP_STORE_KEY: null } });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key), keys.slice(1, 4));
  assert.equal(requests(env, '/v1/sys/generate-root/attempt').length, 0);
  assert.equal(env.state().sealed, false);
});

test('-u with two spaces in a row gives an empty key, which is sent and refused while the others unseal', async (t) => {
  const env = await E2E.create(t);
  const { keys } = await initAndUnseal(env.server);
  env.server.restart();
  env.clearJournal();

  // Four keys, one of them empty: enough for the threshold, so the store is not read.
  const result = await env.run(['-u', `${keys[0]}  ${keys[1]} ${keys[2]}`], { env: { SEALKEEP_STORE_KEY: null } });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key), [keys[0], '', keys[1], keys[2]]);
  const errors = result.lines.filter((l) => l.startsWith('Unseal error: '));
  assert.equal(errors.length, 1, result.stderr);
  assert.equal(env.state().sealed, false);
});

test('on a server never initialised, -r and -u have no effect', async (t) => {
  const env = await E2E.create(t);
  const givenToken = 'hvs.given-but-not-used-token';
  const givenKeys = ['given-key-number-one', 'given-key-number-two', 'given-key-number-three'];

  const result = await env.run(['-r', givenToken, '-u', givenKeys.join(' ')]);
  assert.equal(result.status, 0, result.stderr);
  assert.ok(findLine(result, 'Init successful'));
  assert.equal(requests(env, '/v1/sys/init').length, 1);
  const sent = requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key);
  assert.equal(sent.length, 3);
  assert.ok(sent.every((k) => !givenKeys.includes(k)), 'the given keys are not sent');
  assert.ok(env.journal().every((e) => e.headers?.['x-vault-token'] !== givenToken), 'the given token is not used');
  assert.equal(env.state().sealed, false);
  assert.equal(JSON.parse(fs.readFileSync(keyStore(env), 'utf8')).length, 5);
});

test('a sealed server refusing every given key ends the run with status 1', async (t) => {
  // A first run stores the keys, so a fallback to the store would show as more unseal requests.
  const env = await E2E.create(t);
  const first = await env.run();
  assert.equal(first.status, 0, first.stderr);
  const keys = requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key);
  env.server.restart();
  env.clearJournal();
  env.server.addRule({ method: 'PUT', path: '/v1/sys/unseal', times: 0, status: 400, body: { errors: ['refused by rule'] } });

  const result = await env.run(['-u', keys.join(' ')]);
  assert.equal(result.status, 1, result.stderr);
  assert.equal(result.lines.filter((l) => l.startsWith('Unseal error: ')).length, 3, result.stderr);
  assert.ok(findLine(result, 'Failed to unseal vault: failed to unseal'));
  assert.deepEqual(requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key), keys, 'only the given keys, once each');
  assert.equal(env.state().sealed, true);
});
