// Kubernetes mode from end to end, each run inside a private mount
// namespace that plays the pod: the service-account token and CA file at
// their standard paths, the token registered with the test server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { E2E, findLine, findMessage, kubernetesSupported, lastMessage } from './harness.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';

const requests = (env, p, method) => env.journal().filter((e) => e.path === p && (!method || e.method === method));

function needsNamespaces(t) {
  if (kubernetesSupported()) return false;
  t.skip('private mount namespaces (unshare --mount) are not permitted here');
  return true;
}

test('a fresh server: init, kubernetes setup, login with the pod token and a -c write', async (t) => {
  if (needsNamespaces(t)) return;
  const env = await E2E.create(t);
  const jwt = 'eyJhbGciOiJSUzI1NiJ9.e2e-pod-account.c2lnbmF0dXJl';
  env.watchSecrets('kube-secret-value-1');

  const result = await env.run(['-c', '{"path":"pod/cfg","data":{"token":"kube-secret-value-1"}}'], { kube: { token: jwt } });
  assert.equal(result.status, 0, result.stderr);
  for (const line of [
    'Init successful',
    'Successfully set kubernetes auth settings: ',
    'Successfully set kube config: ',
    'Successfully created role: ',
    'Successfully enabled kv engine on path /secret: ',
    'Successfully created secrets at path secret/data/webapp/pod/cfg: [token]',
  ]) assert.ok(findLine(result, line), `"${line}" in:\n${result.stderr}`);
  assert.equal(findLine(result, 'Successfully created certificate role'), undefined, 'no certificate setup');

  const config = env.state().authConfig['kubernetes/'];
  assert.equal(config.kubernetes_ca_cert, fs.readFileSync(env.server.caCert, 'utf8'));
  assert.equal(config.kubernetes_host, 'https://kubernetes.default.svc');
  const [login] = requests(env, '/v1/auth/kubernetes/login');
  assert.deepEqual(JSON.parse(login.body), { jwt, role: 'webapp' });
  assert.equal(login.status, 200);
  const [write] = requests(env, '/v1/secret/data/webapp/pod/cfg', 'PUT');
  const writer = env.issuedToken(write.headers['x-vault-token']);
  assert.equal(writer?.origin, 'auth/kubernetes/login');
  assert.ok(writer.policies.includes('quorvel-policy'));
  assert.equal(requests(env, '/v1/auth/cert/login').length, 0);
  // The init's root token did the setup and was revoked after the login,
  // the application's token once the run was done with it.
  const revoked = requests(env, '/v1/auth/token/revoke-self').map((e) => env.issuedToken(e.headers['x-vault-token']));
  assert.deepEqual(revoked.map((tk) => [tk?.origin, tk?.revoked]), [['sys/init', true], ['auth/kubernetes/login', true]]);
  assert.equal(revoked[1].id, writer.id);
  assert.equal(requests(env, '/v1/auth/token/create-orphan').length, 0);
  assert.deepEqual(env.storedRootTokens(), []);

  // Next run: the first login succeeds and the secret reads back.
  env.clearJournal();
  const again = await env.run(['-c', '{"path":"pod/cfg"}'], { kube: { token: jwt, register: false } });
  assert.equal(again.status, 0, again.stderr);
  assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/pod/cfg: [token]');
  // The engine's version is looked up under the application's token, then the secret read.
  assert.deepEqual(env.journal().map((e) => `${e.method} ${e.path} ${e.status}`), [
    'GET /v1/sys/health 200',
    'PUT /v1/auth/kubernetes/login 200',
    'GET /v1/sys/internal/ui/mounts/secret/data/webapp/pod/cfg 200',
    'GET /v1/secret/data/webapp/pod/cfg 200',
    'PUT /v1/auth/token/revoke-self 204',
  ]);
  const [, , , read, revoke] = env.journal();
  assert.equal(revoke.headers['x-vault-token'], read.headers['x-vault-token']);
  assert.equal(env.issuedToken(read.headers['x-vault-token'])?.origin, 'auth/kubernetes/login');
});

test('a method that already has another role still gets the role "webapp"', async (t) => {
  if (needsNamespaces(t)) return;
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  assert.equal((await request(env.server, 'PUT', '/v1/sys/auth/kubernetes', { token: rootToken, body: { type: 'kubernetes' } })).status, 204);
  const role = { bound_service_account_names: 'default', bound_service_account_namespaces: 'default', policies: 'quorvel-policy' };
  assert.equal((await request(env.server, 'PUT', '/v1/auth/kubernetes/role/legacy-app', { token: rootToken, body: role })).status, 204);
  env.clearJournal();

  const result = await env.run(['-r', rootToken], { kube: {} });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(requests(env, '/v1/auth/kubernetes/role/webapp', 'PUT').length, 1);
  assert.deepEqual(Object.keys(env.state().roles['kubernetes/']).sort(), ['legacy-app', 'webapp']);
  assert.deepEqual(requests(env, '/v1/auth/kubernetes/login').map((e) => e.status), [400, 200]);
  assert.equal(env.validToken(rootToken)?.kind, 'root');
});

test('a pod token the server refuses ends the run with status 1', async (t) => {
  if (needsNamespaces(t)) return;
  const env = await E2E.create(t);
  const result = await env.run([], { kube: { register: false }, keptRootToken: true });
  assert.equal(result.status, 1, result.stderr);
  assert.ok(findLine(result, 'Successfully created role: '), 'the setup itself completed');
  // Without a login the first setup is not complete: the store keeps the
  // init's root token for the next run.
  assert.equal(result.keptRootToken, env.issuedTokens().find((tk) => tk.origin === 'sys/init').id);
  assert.equal(env.validToken(result.keptRootToken)?.kind, 'root');
  assert.ok(findMessage(result, 'unable to log in with auth: ')?.includes('permission denied'), result.stderr);
  assert.ok(lastMessage(result).startsWith('Failed to login after config: '), result.stderr);
  assert.deepEqual(requests(env, '/v1/auth/kubernetes/login').map((e) => e.status), [403]);
});
