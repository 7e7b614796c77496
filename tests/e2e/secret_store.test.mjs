// The key store in a Kubernetes Secret (-s), and the review of a refused
// Kubernetes login, from end to end: each run plays a pod (its own mount
// namespace with the service-account files), and the test server's
// stand-in API server (tests/vault_server/kube_api.mjs) plays the cluster.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { E2E, findLine, kubernetesSupported, lastMessage } from './harness.mjs';
import { SERVICE_ACCOUNT_DIR, keyStorePath, storeTextEntries } from '../common/run.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';

const SECRET = 'vault-keys';
const INIT = '/v1/sys/init';
const skip = !kubernetesSupported() && 'private mount namespaces (unshare --mount) are not permitted here';

// A run of a pod of `namespace` whose cluster is the test server's.
function podRun(env, args, { server = env.server, namespace = 'default', serviceAccount = 'default', token, vaultDir = env.vaultDir, ...options } = {}) {
  return env.run(['-s', SECRET, '-d', vaultDir, ...args], {
    server,
    kube: { token, namespace, serviceAccount, prepare: `echo ${namespace} > ${SERVICE_ACCOUNT_DIR}/namespace` },
    env: { KUBERNETES_SERVICE_HOST: '127.0.0.1', KUBERNETES_SERVICE_PORT: String(server.port) },
    ...options,
  });
}

// The unseal keys in the Secret, decrypted with the test's store key.
function secretKeys(env, server = env.server, namespace = 'default') {
  const secret = server.kube.secrets.get(`${namespace}/${SECRET}`);
  if (!secret?.data?.cks) return [];
  const keys = storeTextEntries(Buffer.from(secret.data.cks, 'base64').toString(), [env.storeKey]);
  env.watchSecrets(keys);
  return keys;
}

async function keysOpen(server, keys) {
  let sealed = true;
  for (const key of keys) sealed = (await request(server, 'PUT', '/v1/sys/unseal', { body: { key } })).json?.sealed;
  return sealed === false;
}

test('the usage lists -s', async (t) => {
  const env = await E2E.create(t);
  const result = await env.run(['-h'], { defaults: false });
  assert.equal(result.status, 0);
  assert.match(result.stderr, /\n {2}-r string\n {4}\tRoot key\n {2}-s string\n {4}\tKubernetes Secret holding the unseal key store\n {2}-u string\n/);
});

test('a fresh server: its keys go to the Secret, never to -d, and the next run unseals from it', { skip }, async (t) => {
  const env = await E2E.create(t);
  const first = await podRun(env, ['-c', '{"path":"pod/cfg","data":{"k":"secret-store-value-1"}}']);
  env.watchSecrets('secret-store-value-1');
  assert.equal(first.status, 0, first.stderr);
  for (const line of ['Claimed the Secret default/vault-keys for vault\'s init', 'Init successful', 'Stored the unseal keys in the Secret default/vault-keys']) {
    assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
  }
  const keys = secretKeys(env);
  assert.equal(keys.length, 5);
  assert.equal(fs.existsSync(keyStorePath(env.vaultDir)), false, 'no store file below -d');
  const secret = env.server.kube.secrets.get(`default/${SECRET}`);
  assert.deepEqual(Object.keys(secret.data), ['cks']);
  assert.equal(secret.metadata.annotations?.['sealkeep/init-claim'], undefined);

  env.server.seal();
  env.clearJournal();
  const second = await podRun(env, ['-c', '{"path":"pod/cfg"}']);
  assert.equal(second.status, 0, second.stderr);
  assert.equal(findLine(second, 'Init successful'), undefined);
  assert.equal(env.state().sealed, false);
  assert.equal(second.lines.at(-1), 'Secrets at path secret/data/webapp/pod/cfg: [k]');
});

test('a pod stopped (SIGTERM) in its first setup: the Secret keeps the init\'s root token, and the next pod completes with it', { skip }, async (t) => {
  const env = await E2E.create(t, { generateRoot: 'disabled' });
  env.server.addRule({ method: 'PUT', path: '/v1/sys/policy/quorvel-policy', hold: true });
  let child;
  const stopped = podRun(env, [], { keptRootToken: true, onSpawn: (c) => { child = c; } });
  while (env.server.held === 0) await sleep(10);
  process.kill(-child.pid, 'SIGTERM');
  const first = await stopped;
  env.server.releaseHeld();
  env.server.clearRules();
  assert.equal(first.status, 143, first.stderr);
  assert.equal(lastMessage(first), 'Interrupted by SIGTERM: stopping the run; the next run takes up from what it left');
  const kept = env.storedRootTokens();
  assert.deepEqual(kept, [first.keptRootToken]);
  assert.equal(env.validToken(kept[0])?.origin, 'sys/init');
  assert.equal(secretKeys(env).length, 6, 'five keys and the token');
  assert.equal(fs.existsSync(keyStorePath(env.vaultDir)), false, 'nothing in -d');

  const next = await podRun(env, []);
  assert.equal(next.status, 0, next.stderr);
  assert.ok(findLine(next, 'Using the initial root token kept in the Secret vault-keys since the init'), next.stderr);
  assert.deepEqual(env.journal().filter((e) => e.path.startsWith('/v1/sys/generate-root')), []);
  assert.deepEqual(env.validRootTokens(), []);
  assert.deepEqual(env.storedRootTokens(), []);
  assert.equal(secretKeys(env).length, 5);
});

test('two pods at once, each with a -d of its own: one init, one Secret, both runs end 0', { skip }, async (t) => {
  const env = await E2E.create(t);
  // The init is held, so that the second pod meets the first one's claim.
  env.server.addRule({ method: 'PUT', path: INIT, delayMs: 2000 });
  const dirs = [1, 2].map((n) => {
    const dir = path.join(env.tmp, `pod${n}`);
    fs.mkdirSync(dir);
    env.seedStorage(dir);
    return dir;
  });
  const runs = await Promise.all(dirs.map((vaultDir) => podRun(env, [], { vaultDir, rootTokensLeft: true })));
  assert.deepEqual(env.server.validTokens().filter((tk) => tk.kind === 'root' && tk.expires === null), [], 'no root token left');
  assert.deepEqual(runs.map((r) => r.status), [0, 0], runs.map((r) => r.stderr).join('\n---\n'));
  assert.equal(env.journal().filter((e) => e.path === INIT).length, 1, 'one init');
  const loser = runs.find((r) => !findLine(r, 'Init successful'));
  assert.ok(findLine(loser, 'Waiting up to 150 s for another run ('), loser.stderr);
  assert.ok(findLine(loser, 'Another run initialized vault and stored its keys in the Secret vault-keys: unsealing vault with them'), loser.stderr);
  assert.equal(env.server.kube.list().length, 1);
  const keys = secretKeys(env);
  assert.equal(keys.length, 5);
  for (const dir of dirs) assert.equal(fs.existsSync(keyStorePath(dir)), false);
  env.server.seal();
  assert.ok(await keysOpen(env.server, keys), 'the Secret holds the server\'s keys');
});

test('an API server that forbids the Secret: the server is left untouched', { skip }, async (t) => {
  const env = await E2E.create(t);
  env.server.kube.forbidden = [{ verb: 'update', resource: 'secrets' }];
  const result = await podRun(env, []);
  assert.equal(result.status, 1, result.stderr);
  assert.equal(lastMessage(result), 'Cannot store unseal keys, not initializing vault: cannot update the Secret default/vault-keys: '
    + '403 Forbidden: secrets "vault-keys" is forbidden: User "system:serviceaccount:default:default" cannot update resource "secrets" in API group "" in the namespace "default"');
  assert.equal(env.state().initialized, false);
  assert.equal(env.journal().filter((e) => e.path === INIT).length, 0);
});

test('a refused login the API server explains ends the run before any root token or setup', { skip }, async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  const cases = [
    {
      account: { namespace: 'team', serviceAccount: 'app' },
      line: 'The application\'s token is that of the service account team/app, which the role webapp does not allow: it allows the service account default of the namespace default',
    },
    {
      refusals: [{ verb: 'create', resource: 'tokenreviews' }],
      line: 'The Kubernetes API server refused to review the application\'s service-account token (403 Forbidden: tokenreviews.authentication.k8s.io is forbidden: '
        + 'User "system:serviceaccount:default:default" cannot create resource "tokenreviews" in API group "authentication.k8s.io" at the cluster scope): '
        + 'the application\'s service account lacks the system:auth-delegator binding, which the Vault server needs to check its logins with its own token; '
        + 'bind the ClusterRole system:auth-delegator to it',
    },
  ];
  for (const { account = {}, refusals = [], line } of cases) {
    env.server.kube.forbidden = refusals;
    env.clearJournal();
    const result = await podRun(env, ['-r', rootToken], account);
    assert.equal(result.status, 1, result.stderr);
    assert.equal(lastMessage(result), line);
    assert.deepEqual(env.journal().map((e) => `${e.method} ${e.path}`), [
      'GET /v1/sys/health',
      'PUT /v1/auth/kubernetes/login',
      'POST /apis/authentication.k8s.io/v1/tokenreviews',
    ], 'no setup request, no use of -r');
  }
});
