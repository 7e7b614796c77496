// The initialisation window: from the init request until the first setup
// with the init's root token is complete. Every run here stops somewhere in
// it (a signal, a kill, a failed setup), on a server that refuses
// generate-root as OpenBao does by default (405): only the root token the
// init handed out, kept in the key store, can finish the setup. The next
// run with the same arguments must complete with it, and leave no root
// token valid, none in the store and no accessor noted beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { E2E, findLine, kubernetesSupported, lastMessage } from './harness.mjs';
import { keyStorePath } from '../common/run.mjs';
import { control, generateRoot, request } from '../vault_server/test_helpers.mjs';

const INIT = '/v1/sys/init';
const SECRET = 'data/webapp/db';
const VALUE = { pw: 'init-window-secret-1' };
const ARGS = ['-c', JSON.stringify({ path: 'db', data: VALUE })];
const REFUSING = { generateRoot: 'disabled' };
const SIGNALS = { SIGHUP: 1, SIGINT: 2, SIGQUIT: 3, SIGTERM: 15 };

const storeName = (env) => `the key store ${keyStorePath(env.vaultDir)}`;
const interruptedBy = (signal) => `Interrupted by ${signal}: stopping the run; the next run takes up from what it left`;

// A fresh server that refuses generate-root, with a test's secret watched.
async function refusingServer(t, options = {}) {
  const env = await E2E.create(t, { ...REFUSING, ...options });
  env.watchSecrets(Object.values(VALUE));
  return env;
}

// Starts a run whose request `rule` matches is held by the server; answers
// once it is held, with the run still under way.
async function runHeldAt(env, rule, options = {}) {
  env.server.addRule({ nth: 1, times: 1, ...rule, hold: true });
  let child;
  const running = env.run(ARGS, { keptRootToken: true, ...options, onSpawn: (c) => { child = c; } });
  while (env.server.held === 0) await sleep(10);
  return { running, child };
}

// Lets the held request go on to the emulation, its answer to nobody when
// the run is gone, and waits until it is answered.
async function release(env) {
  const held = env.journal().filter((e) => e.status === null);
  env.server.releaseHeld();
  env.server.clearRules();
  while (held.some((e) => e.status === null)) await sleep(10);
}

// The store holds the five keys and the init's root token, still valid.
function assertKept(env, where) {
  assert.equal(env.storedUnsealKeys([env.storeKey]).length, 5, where);
  const [kept] = env.storedRootTokens();
  assert.equal(env.issuedToken(kept)?.origin, 'sys/init', where);
  assert.equal(env.validToken(kept)?.kind, 'root', `${where}: the kept token is valid`);
}

// The next run with the same arguments completes with the kept token, sends
// no generate-root request, and nothing of the init's root token is left.
async function assertNextRunConverges(env, where, options = {}) {
  const before = env.journal().length;
  const next = await env.run(ARGS, options);
  assert.equal(next.status, 0, `${where}\n${next.stderr}`);
  const sent = env.journal().slice(before);
  assert.deepEqual(sent.filter((e) => e.path.startsWith('/v1/sys/generate-root')).map((e) => e.path), [], `${where}: no generate-root`);
  assert.deepEqual(env.state().kv['secret/']?.[SECRET], VALUE, where);
  assert.deepEqual(env.validRootTokens(), [], `${where}: no root token left valid`);
  assert.deepEqual(env.storedRootTokens(), [], `${where}: no root token in the store`);
  assert.deepEqual(env.leftoverAccessors(), [], `${where}: no accessor noted`);
  assert.equal(env.storedUnsealKeys([env.storeKey]).length, 5, where);
  return next;
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`${signal} while the server holds the init: the run waits, stores, ends ${128 + SIGNALS[signal]}; the next run completes with the kept token`, async (t) => {
    const env = await refusingServer(t);
    const { running, child } = await runHeldAt(env, { method: 'PUT', path: INIT });
    process.kill(-child.pid, signal);
    await sleep(500);
    assert.deepEqual([child.exitCode, child.signalCode], [null, null], 'the run waits for the answer to its init');
    await release(env);

    const first = await running;
    assert.equal(first.status, 128 + SIGNALS[signal], first.stderr);
    assert.ok(findLine(first, 'Init successful'), first.stderr);
    assert.equal(lastMessage(first), `Interrupted after the unseal keys and the initial root token were stored in ${storeName(env)}: `
      + `the next run goes on from there (${signal})`);
    assert.equal(first.lines.filter((l) => l.startsWith('Interrupted')).length, 1, first.stderr);
    assert.deepEqual(env.journal().map((e) => e.path).slice(-1), [INIT], 'not one request after the init');
    assertKept(env, signal);
    assert.equal(first.keptRootToken, env.storedRootTokens()[0]);

    const next = await assertNextRunConverges(env, signal);
    assert.ok(findLine(next, 'Using the initial root token kept in '), next.stderr);
    assert.ok(findLine(next, 'Revoked the initial root token: the first setup is complete'), next.stderr);
    assert.equal(env.issuedToken(first.keptRootToken)?.revokedBy, 'revoke-self');
  });
}

// [what the run was doing, the request held when the signal came, signal]
const STOPS = [
  ['after the init answer, unsealing', { method: 'PUT', path: '/v1/sys/unseal', nth: 2 }, 'SIGTERM'],
  ['after the init answer, its root token looked up', { method: 'GET', path: '/v1/auth/token/lookup-self' }, 'SIGHUP'],
  ['during the setup', { method: 'PUT', path: '/v1/sys/policy/quorvel-policy' }, 'SIGINT'],
  ['setup written, at the login', { method: 'PUT', path: '/v1/auth/cert/login' }, 'SIGQUIT'],
  ['right after "Init successful" and the store', { method: 'PUT', path: '/v1/sys/unseal' }, 'SIGKILL'],
  ['during the setup', { method: 'PUT', path: '/v1/sys/mounts/secret' }, 'SIGKILL'],
];

test('a signal or a kill anywhere after the init: one line and 128 + the signal, or killed; the next run completes with the kept token', async (t) => {
  for (const [doing, rule, signal] of STOPS) {
    const where = `${signal} ${doing} (${rule.method} ${rule.path})`;
    const env = await refusingServer(t);
    const { running, child } = await runHeldAt(env, rule);
    process.kill(-child.pid, signal);
    const first = await running;
    await release(env);
    if (signal === 'SIGKILL') {
      assert.equal(first.signal, 'SIGKILL', where);
    } else {
      assert.equal(first.status, 128 + SIGNALS[signal], `${where}\n${first.stderr}`);
      assert.equal(lastMessage(first), interruptedBy(signal), where);
      assert.equal(first.lines.filter((l) => l.startsWith('Interrupted')).length, 1, `${where}\n${first.stderr}`);
    }
    assert.ok(findLine(first, 'Init successful'), `${where}\n${first.stderr}`);
    assertKept(env, where);
    await assertNextRunConverges(env, where);
  }
});

// A run cut short after it revoked the kept token but before it rewrote the
// store leaves a dead token in the store and its note beside it: the next
// run drops both, and asks generate-root for nothing.
test('a kill while the kept token is being revoked: the next run cleans up without generate-root', async (t) => {
  const env = await refusingServer(t);
  const { running, child } = await runHeldAt(env, { method: 'PUT', path: '/v1/auth/token/revoke-self' });
  process.kill(-child.pid, 'SIGKILL');
  await running;
  await release(env);
  assert.equal(env.validRootTokens().length, 0, 'the revocation went through');
  await assertNextRunConverges(env, 'killed at the revoke-self');
  await assertNextRunConverges(env, 'and the run after it');
});

test('a first setup that fails after the init (the CA key gone): status 1, the token kept; with the key back the next run completes', async (t) => {
  const env = await refusingServer(t);
  const caKey = path.join(env.vaultDir, 'creds', 'vault.key.base');
  const keyText = fs.readFileSync(caKey);
  // Checked before the init, removed right after it.
  const { running } = await runHeldAt(env, { method: 'PUT', path: '/v1/sys/unseal' });
  fs.rmSync(caKey);
  await release(env);
  const first = await running;
  assert.equal(first.status, 1, first.stderr);
  assert.ok(findLine(first, 'Init successful'), first.stderr);
  assert.equal(lastMessage(first), `Failed to ensure client certificate: failed to read CA private key: open ${caKey}: no such file or directory`);
  assertKept(env, 'a failed setup');
  assert.deepEqual(env.leftoverAccessors(), [env.issuedToken(first.keptRootToken).accessor]);

  fs.writeFileSync(caKey, keyText, { mode: 0o600 });
  await assertNextRunConverges(env, 'the CA key back');
});

test('inputs the setup needs are checked before the init: a fault ends the run with status 1 and no sys/init', async (t) => {
  const creds = (env, name) => path.join(env.vaultDir, 'creds', name);
  // [fault, how to make it, the start of the reason in the line]
  const cases = [
    ['no CA certificate', (env) => fs.rmSync(creds(env, 'vault.crt.base')),
      (env) => `cannot read the CA certificate ${creds(env, 'vault.crt.base')}: no such file or directory`],
    ['a CA certificate that is no PEM', (env) => fs.writeFileSync(creds(env, 'vault.crt.base'), 'not a certificate\n'),
      (env) => `the CA certificate ${creds(env, 'vault.crt.base')} is not a PEM certificate: `],
    ['no CA key', (env) => fs.rmSync(creds(env, 'vault.key.base')),
      (env) => `cannot read the CA key ${creds(env, 'vault.key.base')}: no such file or directory`],
    ['a CA key that is no PEM key', (env) => fs.writeFileSync(creds(env, 'vault.key.base'), 'not a key\n'),
      (env) => `the CA key ${creds(env, 'vault.key.base')} is not a PEM private key: `],
    ['the key of another CA', (env) => assert.equal(spawnSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-out', creds(env, 'vault.key.base')]).status, 0),
    (env) => `the CA key ${creds(env, 'vault.key.base')} is not the key of the CA certificate ${creds(env, 'vault.crt.base')}`],
  ];
  for (const [fault, make, reason] of cases) {
    const env = await refusingServer(t);
    make(env);
    const result = await env.run(ARGS);
    assert.equal(result.status, 1, `${fault}\n${result.stderr}`);
    assert.ok(lastMessage(result).startsWith(`Not initializing vault, the setup after it would fail: ${reason(env)}`), `${fault}\n${result.stderr}`);
    assert.deepEqual(env.journal().map((e) => e.path), ['/v1/sys/health'], `${fault}: nothing but the health`);
    assert.equal(env.state().initialized, false, fault);
    assert.equal(fs.existsSync(keyStorePath(env.vaultDir)), false, fault);
  }
});

test('a usable client pair needs no CA key before the init', async (t) => {
  const env = await refusingServer(t);
  // A pair the tool issued for another server, from the same CA.
  const earlier = await env.startServer();
  assert.equal((await env.run(ARGS, { server: earlier })).status, 0);
  fs.rmSync(path.join(env.vaultDir, 'creds', 'vault.key.base'));
  fs.rmSync(keyStorePath(env.vaultDir));
  env.clearJournal();

  const result = await env.run(ARGS);
  assert.equal(result.status, 0, result.stderr);
  assert.ok(findLine(result, 'Init successful'), result.stderr);
  assert.ok(findLine(result, 'Client certificate and key already exist'), result.stderr);
  assert.deepEqual(env.state().kv['secret/']?.[SECRET], VALUE);
  assert.deepEqual(env.storedRootTokens(), []);
});

test('Kubernetes mode: a -f CA file that is no PEM, or no service-account token, is found before the init', { skip: !kubernetesSupported() && 'private mount namespaces (unshare --mount) are not permitted here' }, async (t) => {
  const tokenPath = '/var/run/secrets/kubernetes.io/serviceaccount/token';
  const cases = [
    // [fault, the run's -f, the pod's files, the start of the reason]
    ['a CA file that is no PEM', (env) => {
      const file = path.join(env.tmp, 'kube-ca.crt');
      fs.writeFileSync(file, 'not a certificate\n');
      return ['-f', file];
    }, {}, (env) => `the Kubernetes CA certificate ${path.join(env.tmp, 'kube-ca.crt')} is not a PEM certificate: `],
    ['no service-account token', () => [], { token: null }, () => `cannot read the service-account token ${tokenPath}: no such file or directory`],
  ];
  for (const [fault, args, kube, reason] of cases) {
    const env = await refusingServer(t);
    const result = await env.run([...args(env), ...ARGS], { kube });
    assert.equal(result.status, 1, `${fault}\n${result.stderr}`);
    assert.ok(lastMessage(result).startsWith(`Not initializing vault, the setup after it would fail: ${reason(env)}`), `${fault}\n${result.stderr}`);
    assert.deepEqual(env.journal().filter((e) => e.path === INIT), [], fault);
    assert.equal(env.state().initialized, false, fault);
  }
});

test('a namespace missing at the first run: the token stays kept; once the namespace is made the next run completes', async (t) => {
  const env = await refusingServer(t);
  const runOptions = { env: { VAULT_NAMESPACE: 'team9' } };
  const first = await env.run(ARGS, { ...runOptions, keptRootToken: true });
  assert.equal(first.status, 1, first.stderr);
  assert.ok(findLine(first, 'Init successful'), first.stderr);
  assert.equal(lastMessage(first), 'Error reading auth method enabled: Vault has no namespace "team9", which VAULT_NAMESPACE names '
    + '(GET sys/auth answered 404 "namespace not found"): create the namespace with a root token, or correct VAULT_NAMESPACE');
  assertKept(env, 'a missing namespace');

  // The operator makes the namespace, with the root token the store keeps.
  const made = await request(env.server, 'PUT', '/v1/sys/namespaces/team9', { token: first.keptRootToken, body: {} });
  assert.equal(made.status, 200, made.text);
  const before = env.journal().length;
  const next = await env.run(ARGS, runOptions);
  assert.equal(next.status, 0, next.stderr);
  assert.deepEqual(env.journal().slice(before).filter((e) => e.path.startsWith('/v1/sys/generate-root')), []);
  assert.deepEqual((await control(env.server, 'GET', '/state?namespace=team9')).json.kv['secret/']?.[SECRET], VALUE);
  assert.deepEqual(env.validRootTokens(), []);
  assert.deepEqual(env.storedRootTokens(), []);
  assert.deepEqual(env.leftoverAccessors(), []);
});

test('the application\'s tokens do not pile up: each run revokes its own, a second login\'s too', async (t) => {
  const env = await E2E.create(t);
  env.watchSecrets(Object.values(VALUE));
  const validLogins = () => env.server.validTokens().filter((tk) => tk.kind === 'login').length;
  const counts = [];
  for (let run = 1; run <= 4; run++) {
    if (run === 3) {
      // The operator narrows the policy: the login works but its token may
      // not read the secret, so the run sets the server up again and logs
      // in a second time.
      const operator = await generateRoot(env.server, env.storedUnsealKeys([env.storeKey]));
      env.watchSecrets(operator);
      const narrowed = await request(env.server, 'PUT', '/v1/sys/policy/quorvel-policy', { token: operator, body: { policy: 'path "nothing/*" { capabilities = ["read"] }' } });
      assert.equal(narrowed.status, 204);
      assert.equal((await request(env.server, 'PUT', '/v1/auth/token/revoke-self', { token: operator })).status, 204);
    }
    const before = env.journal().length;
    const result = await env.run(['-c', JSON.stringify({ path: 'db', ...(run === 1 ? { data: VALUE } : {}) })]);
    assert.equal(result.status, 0, `run ${run}\n${result.stderr}`);
    const logins = env.journal().slice(before).filter((e) => /^\/v1\/auth\/cert\/login$/.test(e.path) && e.status === 200).length;
    assert.equal(logins, run === 3 ? 2 : 1, `run ${run}: logins`);
    counts.push(validLogins());
  }
  assert.deepEqual(counts, [0, 0, 0, 0]);
  const made = env.server.issuedTokens().filter((tk) => tk.origin === 'auth/cert/login');
  assert.equal(made.length, 5);
  assert.ok(made.every((tk) => tk.revokedBy === 'revoke-self'));
});
