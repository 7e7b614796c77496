// VAULT_NAMESPACE against the real server (OpenBao 2.x namespaces): the
// application's auth method, policy, role, engine, login and secret live in
// the namespace, while health, seal, init, unseal, generate-root and the
// run's own root tokens stay in the root namespace, the only one that
// serves them. A namespace the server does not have ends the run, naming it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RealE2E, findLine, lastMessage, requireBao } from './harness.mjs';

const NAMESPACE = 'team1';
const inNamespace = { VAULT_NAMESPACE: NAMESPACE };
const values = { user: 'ns-user', password: 'ns-secret-value-1' };
const write = JSON.stringify({ path: 'app/config', data: values });
const read = JSON.stringify({ path: 'app/config' });

// A request of the test's own, as its root token, in `ns` ('' for the root namespace).
async function ask(env, method, apiPath, ns, body) {
  const headers = ns ? { 'X-Vault-Namespace': ns } : {};
  return env.api(method, apiPath, { token: await env.rootToken(), headers, body });
}

// The application's objects in the namespace, and none of them in the root one.
async function assertSetUpInNamespace(env) {
  const auth = await ask(env, 'GET', 'sys/auth', NAMESPACE);
  assert.equal(auth.json.data['cert/']?.type, 'cert', auth.text);
  const role = await ask(env, 'GET', 'auth/cert/certs/webapp', NAMESPACE);
  assert.deepEqual(role.json?.data?.token_policies, ['quorvel-policy'], role.text);
  assert.equal((await ask(env, 'GET', 'sys/policy/quorvel-policy', NAMESPACE)).status, 200);
  const mounts = await ask(env, 'GET', 'sys/mounts', NAMESPACE);
  assert.equal(mounts.json.data['secret/']?.type, 'kv', mounts.text);
  const secret = await ask(env, 'GET', 'secret/data/webapp/app/config', NAMESPACE);
  assert.deepEqual(secret.json?.data, values);

  const rootAuth = await ask(env, 'GET', 'sys/auth', '');
  assert.deepEqual(Object.keys(rootAuth.json.data).filter((k) => k.endsWith('/')), ['token/']);
  assert.equal((await ask(env, 'GET', 'sys/policy/quorvel-policy', '')).status, 404);
  const rootMounts = await ask(env, 'GET', 'sys/mounts', '');
  assert.equal(rootMounts.json.data['secret/'], undefined);

  // The namespace's own token store holds the application's tokens, never a root token.
  const listed = await ask(env, 'GET', 'auth/token/accessors?list=true', NAMESPACE);
  for (const accessor of listed.json?.data?.keys ?? []) {
    const looked = await ask(env, 'POST', 'auth/token/lookup-accessor', NAMESPACE, { accessor });
    assert.ok(!looked.json?.data?.policies?.includes('root'), `a root token in ${NAMESPACE}: ${looked.text}`);
  }
}

test('VAULT_NAMESPACE: a namespace the server lacks ends the run naming it; once made, setup, repeat and restart runs complete inside it', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  env.watchSecrets(Object.values(values));

  // A fresh server: the init and unseal happen in the root namespace, the
  // setup finds no namespace and stops there; the init's root token stays
  // in the key store for the run that can finish the setup.
  const missing = await env.run(['-c', write], { env: inNamespace });
  assert.equal(missing.status, 1, missing.stderr);
  assert.ok(findLine(missing, 'Init successful'), missing.stderr);
  assert.match(lastMessage(missing), /Vault has no namespace "team1", which VAULT_NAMESPACE names \(GET sys\/auth answered 404 "namespace not found"\): create the namespace/);
  assert.equal(env.unsealKeys().length, 5, 'the keys are stored all the same');

  const made = await ask(env, 'PUT', `sys/namespaces/${NAMESPACE}`, '', {});
  assert.equal(made.status, 200, made.text);

  // The first run with the namespace in place: the init's root token, which
  // the key store kept since the first run stopped, sets the application up
  // inside the namespace; no root token is regenerated.
  const first = await env.run(['-c', write], { env: inNamespace });
  assert.equal(first.status, 0, first.stderr);
  assert.equal(findLine(first, 'Successfully initialzed root token generate process'), undefined, first.stderr);
  for (const line of [
    'Using the initial root token kept in the key store ',
    'Successfully set certificate auth settings: ',
    'Successfully enabled kv engine on path /secret: ',
    'Revoked the initial root token: the first setup is complete',
    'Successfully created secrets at path secret/data/webapp/app/config: [password user]',
  ]) assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
  await assertSetUpInNamespace(env);

  const again = await env.run(['-c', read], { env: inNamespace });
  assert.equal(again.status, 0, again.stderr);
  assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [password user]');
  assert.equal(findLine(again, 'Successfully initialzed root token generate process'), undefined, 'a repeat run needs no root token');

  await env.node.restart();
  const restarted = await env.run(['-c', read], { env: inNamespace });
  assert.equal(restarted.status, 0, restarted.stderr);
  assert.ok(findLine(restarted, 'Secrets at path secret/data/webapp/app/config: [password user]'), restarted.stderr);
  assert.equal(findLine(restarted, 'Successfully initialzed root token generate process'), undefined);
  await assertSetUpInNamespace(env);

  // Another namespace, never made: the login, the run's first request into
  // it, ends the run before any root token is regenerated.
  const other = await env.run(['-c', JSON.stringify({ path: 'other', data: { k: 'v' } })], { env: { VAULT_NAMESPACE: 'team2' } });
  assert.equal(other.status, 1, other.stderr);
  assert.match(lastMessage(other), /Vault has no namespace "team2"/);
  assert.equal(findLine(other, 'Successfully initialzed root token generate process'), undefined, 'nothing is regenerated for a namespace that is not there');
});
