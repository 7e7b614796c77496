// Certificate mode from end to end: initialisation, the "cert" method with
// its policy and role, the client certificate issued from the local CA, the
// application's login over its own TLS connection, and the root tokens the
// runs obtain (the harness checks after every run that none is left valid).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { E2E, findLine, findMessage, logMessages } from './harness.mjs';
import { generateRoot, initAndUnseal, request } from '../vault_server/test_helpers.mjs';
import { leftoverAccessorsPath } from '../common/run.mjs';

const ROLE = '/v1/auth/cert/certs/webapp';
const LOGIN = '/v1/auth/cert/login';
const requests = (env, p, method) => env.journal().filter((e) => e.path === p && (!method || e.method === method));
const clientCert = (env) => fs.readFileSync(path.join(env.vaultDir, 'creds', 'client.crt'), 'utf8');
const roleCert = (env) => env.state().roles['cert/']?.webapp?.certificate;

test('a fresh server: init, setup, login and a -c write; a repeat run reads it back with four requests', async (t) => {
  const env = await E2E.create(t);
  const values = { user: 'service-user-1', password: 'e2e-secret-password-1' };
  env.watchSecrets(Object.values(values));

  const first = await env.run(['-c', JSON.stringify({ path: 'app/config', data: values })]);
  assert.equal(first.status, 0, first.stderr);
  for (const line of [
    'Init successful',
    'Successfully set certificate auth settings: ',
    'Successfully created certificate role with generated client certificate: ',
    'Successfully enabled kv engine on path /secret: ',
    'Successfully created secrets at path secret/data/webapp/app/config: [password user]',
  ]) assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
  assert.equal(roleCert(env), clientCert(env));
  assert.deepEqual(env.state().kv['secret/']['data/webapp/app/config'], values);

  // The secret went in under the application's own token, not a root
  // token, and the run revoked that token when it was done.
  const [write] = requests(env, '/v1/secret/data/webapp/app/config', 'PUT');
  const writer = env.issuedToken(write.headers['x-vault-token']);
  assert.equal(writer?.kind, 'login');
  assert.equal(writer?.origin, 'auth/cert/login');
  assert.ok(writer.policies.includes('quorvel-policy'));
  assert.equal(writer.revokedBy, 'revoke-self');
  // The initial root token itself did the setup, untraded; once the login
  // had worked with that setup it was revoked and left the store.
  assert.equal(requests(env, '/v1/auth/token/create-orphan').length, 0, 'no trade');
  const [initRoot] = env.issuedTokens().filter((tk) => tk.origin === 'sys/init');
  assert.equal(requests(env, '/v1/sys/auth')[0].headers['x-vault-token'], initRoot.id);
  const revokes = requests(env, '/v1/auth/token/revoke-self');
  assert.deepEqual(revokes.map((e) => [e.headers['x-vault-token'], e.status]), [[initRoot.id, 204], [write.headers['x-vault-token'], 204]]);
  const at = (entry) => env.journal().indexOf(entry);
  assert.ok(at(revokes[0]) > env.journal().findIndex((e) => e.path === LOGIN && e.status === 200), 'the root token outlives the login');
  assert.ok(at(revokes[0]) < at(write), 'and is gone before the secret');
  assert.equal(at(revokes[1]), env.journal().length - 1, 'the application\'s token last');
  assert.equal(initRoot.revokedBy, 'revoke-self');
  assert.ok(findLine(first, 'Revoked the initial root token: the first setup is complete'), first.stderr);
  assert.equal(env.storedUnsealKeys([env.storeKey]).length, 5);
  assert.deepEqual(env.storedRootTokens(), [], 'no root token entry left in the store');
  assert.deepEqual(env.leftoverAccessors(), []);
  assert.equal(fs.existsSync(leftoverAccessorsPath(env.vaultDir)), false);

  env.clearJournal();
  const again = await env.run(['-c', JSON.stringify({ path: 'app/config' })]);
  assert.equal(again.status, 0, again.stderr);
  assert.ok(findLine(again, 'Secrets at path secret/data/webapp/app/config: [password user]'), again.stderr);
  const seen = env.journal();
  assert.deepEqual(seen.map((e) => `${e.method} ${e.path}`), [
    'GET /v1/sys/health',
    `PUT ${LOGIN}`,
    'GET /v1/sys/internal/ui/mounts/secret/data/webapp/app/config',
    'GET /v1/secret/data/webapp/app/config',
    'PUT /v1/auth/token/revoke-self',
  ]);
  const [health, login, lookup, read, revoke] = seen;
  assert.equal(lookup.status, 200, 'the application\'s token may look up the engine\'s version');
  assert.equal(lookup.headers['x-vault-token'], read.headers['x-vault-token']);
  assert.equal(lookup.connection, health.connection);
  assert.notEqual(login.connection, health.connection, 'the login has its own TLS connection');
  assert.equal(read.connection, health.connection, 'the run keeps one connection');
  assert.equal(login.clientCert, clientCert(env));
  assert.equal(health.clientCert, null);
  assert.equal(login.headers['x-vault-token'], undefined);
  assert.equal(env.issuedToken(read.headers['x-vault-token'])?.kind, 'login');
  assert.equal(revoke.headers['x-vault-token'], read.headers['x-vault-token'], 'the application\'s token is revoked after its read');
  assert.equal(revoke.status, 204);
  assert.equal(env.validToken(read.headers['x-vault-token']), undefined);
});

test('a server without the role: the role is written again, trusting the client pair the tool has', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  const first = await env.run(['-r', rootToken]);
  assert.equal(first.status, 0, first.stderr);
  const before = clientCert(env);
  assert.equal((await request(env.server, 'DELETE', ROLE, { token: rootToken })).status, 204);
  env.clearJournal();

  const second = await env.run(['-r', rootToken]);
  assert.equal(second.status, 0, second.stderr);
  assert.ok(findLine(second, 'Client certificate and key already exist'), second.stderr);
  assert.ok(findLine(second, 'Successfully configured certificate role: '), second.stderr);
  const after = clientCert(env);
  assert.equal(after, before, 'a usable pair is not issued anew for want of a role');
  assert.equal(roleCert(env), after);
  assert.equal(JSON.parse(requests(env, ROLE, 'PUT')[0].body).certificate, after);
  assert.deepEqual(requests(env, LOGIN).map((e) => e.status), [400, 200], 'the login first; -r only for the setup');
  // A token the operator gave is never revoked: the application's alone is.
  const revoked = requests(env, '/v1/auth/token/revoke-self').map((e) => env.issuedToken(e.headers['x-vault-token']));
  assert.deepEqual(revoked.map((tk) => [tk?.origin, tk?.revoked]), [['auth/cert/login', true]]);
  assert.equal(env.validToken(rootToken)?.kind, 'root');
});

test('a refused first login without -r: a root token is regenerated from the store and the setup completes', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  const keys = requests(env, '/v1/sys/unseal').map((e) => JSON.parse(e.body).key);
  // The operator removes the role with a root token of their own, then gives it up.
  const operator = await generateRoot(env.server, keys);
  env.watchSecrets(operator);
  assert.equal((await request(env.server, 'DELETE', ROLE, { token: operator })).status, 204);
  assert.equal((await request(env.server, 'PUT', '/v1/auth/token/revoke-self', { token: operator })).status, 204);
  env.clearJournal();

  const result = await env.run();
  assert.equal(result.status, 0, result.stderr);
  const lines = [
    'failed to login: ',
    'The application could not log in, setting the server up: ',
    'Successfully updated root token generate process: 3',
    'Successfully regenerated root token',
    'Successfully configured certificate role: ',
  ];
  const at = lines.map((l) => result.lines.findIndex((line) => line.startsWith(l)));
  assert.ok(at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])), `in order:\n${result.stderr}`);
  const logins = requests(env, LOGIN);
  assert.deepEqual(logins.map((e) => e.status), [400, 200]);
  // No token to try first: the root token is regenerated before any setup request.
  const [list] = requests(env, '/v1/sys/auth');
  assert.equal(list.status, 200);
  // The regenerated token was traded for a short-lived one, which did the
  // setup; the application's token went last.
  const revoked = requests(env, '/v1/auth/token/revoke-self').map((e) => env.issuedToken(e.headers['x-vault-token']));
  assert.deepEqual(revoked.map((tk) => tk?.origin), ['sys/generate-root', 'auth/token/create-orphan', 'auth/cert/login']);
  assert.equal(revoked[1].id, list.headers['x-vault-token']);
  assert.equal(roleCert(env), clientCert(env));
});

test('a server certificate not issued by the local CA fails the login after the setup', async (t) => {
  const env = await E2E.create(t);
  // Another CA in the storage directory: it issues the client certificate,
  // but the server's certificate does not chain to it.
  const creds = path.join(env.vaultDir, 'creds');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=another-local-ca',
    '-keyout', path.join(creds, 'vault.key.base'), '-out', path.join(creds, 'vault.crt.base')], { stdio: 'ignore' });
  assert.equal(made.status, 0, 'openssl made the other CA');

  // The first setup is not complete: the init's root token stays valid,
  // kept in the store and its accessor noted, for the next run.
  const result = await env.run([], { keptRootToken: true });
  assert.equal(result.status, 1, result.stderr);
  const [initRoot] = env.issuedTokens().filter((tk) => tk.origin === 'sys/init');
  assert.equal(result.keptRootToken, initRoot.id);
  assert.equal(initRoot.revoked, false);
  assert.deepEqual(env.leftoverAccessors(), [initRoot.accessor]);
  assert.equal(env.storedUnsealKeys([env.storeKey]).length, 5);
  const failed = findMessage(result, 'failed to login: ');
  assert.ok(failed, result.stderr);
  assert.equal(logMessages(result.stderr).at(-1), `Failed to login after config: ${failed.slice('failed to login: '.length)}`, 'the same error, logged then fatal');
  assert.equal(requests(env, LOGIN).length, 0, 'no request went over the refused handshake');
  assert.ok(requests(env, ROLE, 'PUT').length === 1, 'the setup itself completed');
});
