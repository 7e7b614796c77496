// Root tokens against OpenBao as operators configure it. OpenBao 2.x refuses
// the unauthenticated sys/generate-root endpoints (405 "unsupported
// operation") unless the listener sets
// disable_unauthed_generate_root_endpoints = false. A configured server needs
// no root token after a restart, so the default listener costs nothing
// until the setup must change; then the run ends with status 1 and a line
// that says so, and loses no key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { RealE2E, findLine, lastMessage, requireBao } from './harness.mjs';

const REFUSED =
  'Vault refuses root token regeneration without a token (its sys/generate-root endpoints answer 405 or 403): ' +
  'on OpenBao set disable_unauthed_generate_root_endpoints = false in the server\'s listener, on HashiCorp Vault ' +
  '2.0 or later set enable_unauthenticated_access = ["generate-root"] in the server\'s configuration, or give a ' +
  'root token with -r; the unseal keys stay in the key store';

const regenerations = (result) => result.lines.filter((l) => l.includes('Successfully regenerated root token')).length;
// Root tokens the run made for itself, as the server's audit log has them:
// each obtained root token is traded at once for one that expires.
const rootTokensMade = (result) =>
  result.audited.filter((r) => r.path === 'auth/token/create-orphan' && r.policies.includes('root')).length;

test('OpenBao\'s default listener: a restart needs no root token; a setup that must change ends 1 naming both options, no key lost', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { allowGenerateRoot: false, audit: true });
  const values = { token: 'generate-root-secret-1' };
  env.watchSecrets(Object.values(values));

  // A fresh server needs no regeneration: the init answer has a root token.
  const first = await env.run(['-c', JSON.stringify({ path: 'g', data: values })]);
  assert.equal(first.status, 0, first.stderr);
  const keys = env.unsealKeys();
  assert.equal(keys.length, 5);

  await env.node.restart();
  const restarted = await env.run(['-c', JSON.stringify({ path: 'g' })]);
  assert.equal(restarted.status, 0, restarted.stderr);
  assert.equal(findLine(restarted, 'Successfully initialzed root token generate process'), undefined, restarted.stderr);
  assert.equal(findLine(restarted, 'Failed to initialize root token generate process'), undefined, restarted.stderr);
  assert.ok(findLine(restarted, 'Secrets at path secret/data/webapp/g: [token]'), restarted.stderr);
  // What the server served, beyond the unaudited health and unseal: the
  // application's login, then its engine lookup and its read (sent together,
  // served in either order), all under its own token, which it revokes last.
  const served = restarted.audited.map((r) => `${r.operation} ${r.path}`);
  assert.deepEqual([served[0], ...served.slice(1, -1).sort(), served.at(-1)], [
    'update auth/cert/login',
    'read secret/data/webapp/g',
    'read sys/internal/ui/mounts/secret/data/webapp/g',
    'update auth/token/revoke-self',
  ]);
  assert.ok(restarted.audited.every((r) => !r.policies.includes('root')), JSON.stringify(restarted.audited));

  // A missing client pair: the setup must run, and no root token can be had.
  fs.rmSync(path.join(env.vaultDir, 'creds', 'client.crt'));
  const refused = await env.run(['-c', JSON.stringify({ path: 'g' })]);
  assert.equal(refused.status, 1, refused.stderr);
  assert.equal(lastMessage(refused), REFUSED);
  assert.deepEqual(env.unsealKeys(), keys, 'the store is untouched');

  // Once the listener allows it, the same store mends the setup.
  await env.node.restart({ allowGenerateRoot: true });
  const allowed = await env.run(['-c', JSON.stringify({ path: 'g' })]);
  assert.equal(allowed.status, 0, allowed.stderr);
  assert.equal(regenerations(allowed), 1, allowed.stderr);
  assert.ok(findLine(allowed, 'Secrets at path secret/data/webapp/g: [token]'), allowed.stderr);
  assert.deepEqual(env.unsealKeys(), keys);
});

test('objects that drifted are brought back without -r: a policy rewritten, a role changed, a policy deleted', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { audit: true });
  const write = JSON.stringify({ path: 'drift', data: { k: 'drift-secret-1' } });
  env.watchSecrets(['drift-secret-1']);
  assert.equal((await env.run(['-c', write])).status, 0);
  const root = await env.rootToken();
  const policyText = async () => (await env.api('GET', 'sys/policy/quorvel-policy', { token: root })).json?.data?.rules;
  const wanted = await policyText();
  const drifts = [
    ['the policy rewritten', () => env.api('PUT', 'sys/policy/quorvel-policy', { token: root, body: { policy: 'path "sys/*" { capabilities = ["read"] }' } }), 'The access policy quorvel-policy differs'],
    ['the role changed', () => env.api('PUT', 'auth/cert/certs/webapp', { token: root, body: { token_policies: 'default', token_ttl: 60 } }), 'The certificate role webapp differs'],
    // A missing policy is simply written: the refusal that led there is the line.
    ['the policy deleted', () => env.api('DELETE', 'sys/policy/quorvel-policy', { token: root }), 'Vault refused the secret to the application'],
  ];
  for (const [name, drift, line] of drifts) {
    assert.ok([200, 204].includes((await drift()).status), name);
    const result = await env.run(['-c', JSON.stringify({ path: 'drift' })]);
    assert.equal(result.status, 0, `${name}:\n${result.stderr}`);
    assert.ok(result.lines.some((l) => l.includes(line)), `${name}: "${line}" in:\n${result.stderr}`);
    assert.equal(regenerations(result), 1, name);
    assert.equal(rootTokensMade(result), 1, name);
    assert.ok(findLine(result, 'Secrets at path secret/data/webapp/drift: [k]'), result.stderr);
    assert.equal(await policyText(), wanted, name);
    const role = (await env.api('GET', 'auth/cert/certs/webapp', { token: root })).json?.data;
    assert.deepEqual([role?.token_policies, role?.token_ttl], [['quorvel-policy'], 86400], name);
  }
});

test('a method or engine of another type at the tool\'s path ends the run naming it, with at most one root token regenerated', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { audit: true });
  assert.equal((await env.run()).status, 0);
  const root = await env.rootToken();

  assert.equal((await env.api('DELETE', 'sys/auth/cert', { token: root })).status, 204);
  assert.equal((await env.api('PUT', 'sys/auth/cert', { token: root, body: { type: 'userpass' } })).status, 204);
  const userpass = await env.run();
  assert.equal(userpass.status, 1, userpass.stderr);
  assert.ok(lastMessage(userpass).startsWith('An auth method of type "userpass" is mounted at cert/'), userpass.stderr);
  assert.ok(regenerations(userpass) <= 1, userpass.stderr);
  assert.ok(rootTokensMade(userpass) <= 1, userpass.stderr);

  // The cert method goes, and its role with it; an engine of another type
  // takes secret/. Every run then stops at the engine, before the role: the
  // client pair, still good, stays as it is however often the run is retried.
  const pairFiles = ['client.crt', 'client.key'].map((f) => path.join(env.vaultDir, 'creds', f));
  const pair = () => pairFiles.map((f) => fs.readFileSync(f, 'utf8'));
  const issued = pair();
  assert.equal((await env.api('DELETE', 'sys/auth/cert', { token: root })).status, 204);
  assert.equal((await env.api('DELETE', 'sys/mounts/secret', { token: root })).status, 204);
  assert.equal((await env.api('PUT', 'sys/mounts/secret', { token: root, body: { type: 'transit' } })).status, 204);
  for (const attempt of ['first', 'second']) {
    const transit = await env.run(['-c', JSON.stringify({ path: 'p' })]);
    assert.equal(transit.status, 1, transit.stderr);
    assert.ok(lastMessage(transit).startsWith('An engine of type "transit" is mounted at secret/'), transit.stderr);
    assert.ok(regenerations(transit) <= 1, transit.stderr);
    assert.ok(rootTokensMade(transit) <= 1, transit.stderr);
    assert.deepEqual(pair(), issued, `the ${attempt} run left the client pair as it was:\n${transit.stderr}`);
  }

  // Once secret/ is free the setup completes with that same pair, and the
  // application logs in with it.
  assert.equal((await env.api('DELETE', 'sys/mounts/secret', { token: root })).status, 204);
  env.watchSecrets(['engine-secret-1']);
  const freed = await env.run(['-c', JSON.stringify({ path: 'p', data: { k: 'engine-secret-1' } })]);
  assert.equal(freed.status, 0, freed.stderr);
  assert.ok(findLine(freed, 'Client certificate and key already exist'), freed.stderr);
  assert.ok(findLine(freed, 'Successfully created secrets at path secret/data/webapp/p: [k]'), freed.stderr);
  assert.deepEqual(pair(), issued);
  const role = await env.api('GET', 'auth/cert/certs/webapp', { token: root });
  assert.equal(role.json?.data?.certificate, issued[0]);

  // With the role in place, the application's login works and the engine is
  // what stops the run.
  assert.equal((await env.api('DELETE', 'sys/mounts/secret', { token: root })).status, 204);
  assert.equal((await env.api('PUT', 'sys/mounts/secret', { token: root, body: { type: 'transit' } })).status, 204);
  const transit = await env.run(['-c', JSON.stringify({ path: 'p' })]);
  assert.equal(transit.status, 1, transit.stderr);
  assert.ok(transit.stderr.includes('type "transit"'), transit.stderr);
  assert.ok(regenerations(transit) <= 1, transit.stderr);
  assert.ok(rootTokensMade(transit) <= 1, transit.stderr);
  assert.deepEqual(pair(), issued);
});
