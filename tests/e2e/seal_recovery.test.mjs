// Unseal sources, the store key, and recovery from failures around
// initialisation, unseal and root token regeneration.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { E2E, findLine, lastMessage } from './harness.mjs';
import { initAndUnseal } from '../vault_server/test_helpers.mjs';

const UNSEAL = '/v1/sys/unseal';
const ATTEMPT = '/v1/sys/generate-root/attempt';
const UPDATE = '/v1/sys/generate-root/update';

const requests = (env, p, method = 'PUT') => env.journal().filter((e) => e.path === p && e.method === method);
const sentKeys = (env, p) => requests(env, p).map((e) => JSON.parse(e.body).key);
const keyStore = (env) => path.join(env.vaultDir, 'vdata', 'quorvelstore', 'cks');
const refuseAll = (p, message = 'refused by rule') => ({ method: 'PUT', path: p, times: 0, status: 400, body: { errors: [message] } });

// A first run initialises the server and stores its keys; then the server restarts, sealed.
async function initialisedThenRestarted(t) {
  const env = await E2E.create(t);
  const first = await env.run();
  assert.equal(first.status, 0, first.stderr);
  const keys = sentKeys(env, UNSEAL);
  env.server.restart();
  env.clearJournal();
  return { env, keys };
}

test('-u with three keys unseals without the store and regenerates a root token', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  env.server.restart();
  env.clearJournal();

  // Without a store key: reading the store would end the run.
  const result = await env.run(['-u', [keys[4], keys[2], keys[0]].join(' ')], { env: { SEALKEEP_STORE_KEY: null } });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(sentKeys(env, UNSEAL), [keys[4], keys[2], keys[0]]);
  assert.ok(findLine(result, 'Successfully regenerated root token'));
  assert.equal(env.state().sealed, false);
  // The regenerated token and the short-lived one it was traded for were
  // revoked by the run, then the application's; the one the operator holds was not.
  const revoked = requests(env, '/v1/auth/token/revoke-self').map((e) => env.issuedToken(e.headers['x-vault-token'])?.origin);
  assert.deepEqual(revoked, ['sys/generate-root', 'auth/token/create-orphan', 'auth/cert/login']);
  assert.deepEqual(env.validRootTokens(), [rootToken]);
});

test('-u with two keys is set aside and the stored keys unseal', async (t) => {
  const { env, keys } = await initialisedThenRestarted(t);
  const result = await env.run(['-u', 'given-one given-two']);
  assert.equal(result.status, 0, result.stderr);
  const sent = sentKeys(env, UNSEAL);
  assert.equal(sent.length, 3);
  assert.ok(sent.every((k) => keys.includes(k)), 'only stored keys are sent');
  assert.equal(env.state().sealed, false);
});

test('a store with too few keys ends the run with status 1 and sends nothing', async (t) => {
  const { env } = await initialisedThenRestarted(t);
  const entries = JSON.parse(fs.readFileSync(keyStore(env), 'utf8'));
  fs.writeFileSync(keyStore(env), JSON.stringify(entries.slice(0, 2)));

  const result = await env.run();
  assert.equal(result.status, 1, result.stderr);
  assert.ok(findLine(result, 'number of stored unseal keys is not sufficient'));
  assert.equal(requests(env, UNSEAL).length, 0);
  assert.equal(env.state().sealed, true);
});

test('a store written with another key opens nothing', async (t) => {
  const { env } = await initialisedThenRestarted(t);
  const result = await env.run([], { env: { SEALKEEP_STORE_KEY: Buffer.alloc(32, 7).toString('base64') } });
  assert.equal(result.status, 1, result.stderr);
  assert.equal(result.lines.filter((l) => l.startsWith('Error decoding key: ')).length, 0, 'the key is at fault, not the entries');
  assert.equal(lastMessage(result), 'Failed to retrieve unseal keys from cstore: the store key opens '
    + 'none of its 5 entries: it is not the key this store was written with (SEALKEEP_STORE_KEY or SEALKEEP_STORE_KEY_FILE)');
  assert.equal(requests(env, UNSEAL).length, 0);
});

test('keys refused after initialisation stay stored, and the next run unseals from the store', async (t) => {
  const env = await E2E.create(t);
  env.server.addRule(refuseAll(UNSEAL));

  // The initial root token stays valid, kept with the keys, for the run
  // that unseals.
  const first = await env.run([], { keptRootToken: true });
  assert.equal(first.status, 1, first.stderr);
  assert.deepEqual(first.rootTokensLeft, [first.keptRootToken]);
  assert.equal(env.issuedToken(first.keptRootToken)?.origin, 'sys/init');
  assert.equal(requests(env, '/v1/auth/token/revoke-self').length, 0);
  assert.ok(findLine(first, 'Init successful'));
  assert.equal(first.lines.filter((l) => l.startsWith('Unseal error: ')).length, 5);
  assert.ok(findLine(first, 'Failed to unseal vault: failed to unseal'));
  assert.equal(env.state().initialized, true);
  assert.equal(env.state().sealed, true);
  assert.equal(env.storedUnsealKeys([env.storeKey]).length, 5);
  assert.equal(fs.statSync(keyStore(env)).mode & 0o777, 0o600);

  env.server.clearRules();
  env.clearJournal();
  const second = await env.run();
  assert.equal(second.status, 0, second.stderr);
  assert.equal(env.state().sealed, false);
  // The setup is done with the kept token, which is retired after the login.
  assert.ok(findLine(second, `Using the initial root token kept in the key store ${keyStore(env)} since the init`), second.stderr);
  assert.equal(env.journal().filter((e) => e.path.startsWith('/v1/sys/generate-root')).length, 0);
  assert.equal(env.issuedToken(first.keptRootToken)?.revoked, true);
  assert.deepEqual(env.storedRootTokens(), []);
  assert.equal(env.storedUnsealKeys([env.storeKey]).length, 5);
});

test('without a usable store key the server is not initialised', async (t) => {
  const env = await E2E.create(t);
  const cases = [
    { env: { SEALKEEP_STORE_KEY: null }, names: 'SEALKEEP_STORE_KEY' },
    { env: { SEALKEEP_STORE_KEY: Buffer.alloc(16, 1).toString('base64') }, names: 'SEALKEEP_STORE_KEY must hold a key of 32 bytes, not 16' },
    { env: { SEALKEEP_STORE_KEY_FILE: path.join(env.tmp, 'no-such-key') }, names: 'SEALKEEP_STORE_KEY and SEALKEEP_STORE_KEY_FILE are both set' },
    { env: { SEALKEEP_STORE_KEY: null, SEALKEEP_STORE_KEY_FILE: path.join(env.tmp, 'no-such-key') }, names: 'SEALKEEP_STORE_KEY_FILE: cannot read the file it names: no such file or directory' },
    // The key itself where the path belongs: the harness fails the test if it is printed.
    { env: { SEALKEEP_STORE_KEY: null, SEALKEEP_STORE_KEY_FILE: env.storeKey }, names: 'SEALKEEP_STORE_KEY_FILE: cannot read the file it names: ' },
  ];
  for (const c of cases) {
    const result = await env.run([], { env: c.env });
    assert.equal(result.status, 1, result.stderr);
    const line = findLine(result, 'Cannot store unseal keys, not initializing vault: ');
    assert.ok(line?.includes(c.names), result.stderr);
  }
  assert.equal(requests(env, '/v1/sys/init').length, 0);
  assert.equal(env.state().initialized, false);
  assert.equal(fs.existsSync(keyStore(env)), false);
});

test('the store key can come from a file', async (t) => {
  const env = await E2E.create(t);
  const keyFile = path.join(env.tmp, 'store-key');
  fs.writeFileSync(keyFile, `\n  ${env.storeKey}\n`);
  const fromFile = { env: { SEALKEEP_STORE_KEY: null, SEALKEEP_STORE_KEY_FILE: keyFile } };

  const first = await env.run([], fromFile);
  assert.equal(first.status, 0, first.stderr);
  env.server.restart();
  const second = await env.run([], fromFile);
  assert.equal(second.status, 0, second.stderr);
  assert.equal(env.state().sealed, false);
});

test('a regeneration that runs out of keys cancels its attempt; the next run regenerates', async (t) => {
  const { env } = await initialisedThenRestarted(t);
  // A missing client pair makes the setup run, and it needs a root token.
  fs.rmSync(path.join(env.vaultDir, 'creds', 'client.crt'));
  env.server.addRule(refuseAll(UPDATE));

  const first = await env.run();
  assert.equal(first.status, 1, first.stderr);
  assert.equal(env.state().sealed, false, 'the unseal itself succeeded');
  assert.ok(findLine(first, 'Failed to regenerate root token: '));
  assert.ok(findLine(first, 'Cancelled the incomplete root token generate process'));
  assert.equal(requests(env, ATTEMPT, 'DELETE').length, 1);
  assert.equal(env.state().generateRootInProgress, false);

  // The server is unsealed now; seal it again so the next run takes the same branch.
  env.server.clearRules();
  env.server.restart();
  const second = await env.run();
  assert.equal(second.status, 0, second.stderr);
  assert.ok(findLine(second, 'Successfully regenerated root token'));
});

// HashiCorp Vault from 2.0 on answers the unauthenticated generate-root
// endpoints with 403: a restart still needs no root token, and a setup that
// must change ends with the line naming both servers' options.
test('generate-root refused with 403 as Vault 2.x does: no root token needed after a restart; a needed one ends 1 naming the options', async (t) => {
  const { env, keys } = await initialisedThenRestarted(t);
  env.server.vault.settings.generateRoot = 'authenticated';
  const restarted = await env.run();
  assert.equal(restarted.status, 0, restarted.stderr);
  assert.equal(requests(env, ATTEMPT).length, 0);

  fs.rmSync(path.join(env.vaultDir, 'creds', 'client.crt'));
  const refused = await env.run();
  assert.equal(refused.status, 1, refused.stderr);
  const last = refused.lines.at(-1);
  assert.ok(last.includes('enable_unauthenticated_access = ["generate-root"]'), refused.stderr);
  assert.ok(last.includes('disable_unauthed_generate_root_endpoints = false'), refused.stderr);
  assert.equal(keys.length, 3, "the first run unsealed with three keys");
  assert.equal(env.state().sealed, false);
});
