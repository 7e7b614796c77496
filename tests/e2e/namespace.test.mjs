// VAULT_NAMESPACE from end to end, in both modes: every request the tool
// sends is checked for the namespace it names. The server's own endpoints
// and the run's own root tokens go to the root namespace; the application's
// auth method, policy, role, engine, login and secret to the one given. A
// namespace the server lacks ends the run before any root token is made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { E2E, findLine, kubernetesSupported, lastMessage } from './harness.mjs';
import { control, initAndUnseal, request } from '../vault_server/test_helpers.mjs';

// What lives in the root namespace alone.
const ROOT_ONLY = /^\/v1\/(sys\/(health|seal-status|init|unseal|leader|generate-root\/[a-z]+)|auth\/token\/[a-z-]+)$/;

const namespaceOf = (entry) => entry.headers['x-vault-namespace'] ?? '';

// Every request of the journal named the namespace it belongs in. A token
// made in the namespace (the application's) revokes itself there: the
// token store of a namespace knows its own tokens alone.
function assertNamespaces(env, ns) {
  for (const entry of env.journal()) {
    const own = entry.path === '/v1/auth/token/revoke-self' && env.issuedToken(entry.headers['x-vault-token'])?.namespace === `${ns}/`;
    assert.equal(namespaceOf(entry), ROOT_ONLY.test(entry.path) && !own ? '' : ns, `${entry.method} ${entry.path}`);
  }
}

const modes = [
  { name: 'certificate', kube: null, method: 'cert/' },
  { name: 'Kubernetes', kube: {}, method: 'kubernetes/' },
];

for (const { name, kube, method } of modes) {
  test(`${name} mode in a namespace: the setup with a regenerated root token, a repeat run, and a namespace that is not there`, async (t) => {
    if (kube && !kubernetesSupported()) {
      t.skip('private mount namespaces (unshare --mount) are not permitted here');
      return;
    }
    const env = await E2E.create(t);
    const { keys, rootToken } = await initAndUnseal(env.server);
    env.watchSecrets(keys, rootToken, 'ns-secret-1');
    const made = await request(env.server, 'PUT', '/v1/sys/namespaces/team1', { token: rootToken, body: {} });
    assert.equal(made.status, 200, made.text);
    env.clearJournal();

    const write = JSON.stringify({ path: 'app/config', data: { k: 'ns-secret-1' } });
    // In Kubernetes mode each run gets a fresh service-account token the cluster knows.
    const runOptions = (ns) => ({ env: { VAULT_NAMESPACE: ns }, ...(kube ? { kube } : {}) });
    const first = await env.run(['-u', keys.slice(0, 3).join(' '), '-c', write], runOptions('team1'));
    assert.equal(first.status, 0, first.stderr);
    assert.ok(findLine(first, 'Successfully regenerated root token'), first.stderr);
    assert.equal(first.lines.at(-1), 'Successfully created secrets at path secret/data/webapp/app/config: [k]');
    assertNamespaces(env, 'team1');
    const paths = new Set(env.journal().map((e) => e.path));
    for (const p of ['/v1/sys/generate-root/update', '/v1/auth/token/create-orphan', '/v1/auth/token/revoke-self',
      `/v1/auth/${method}login`, '/v1/sys/auth', '/v1/secret/data/webapp/app/config']) {
      assert.ok(paths.has(p), `${p} was sent`);
    }

    // Inside the namespace, and nothing of it in the root namespace.
    const inside = (await control(env.server, 'GET', '/state?namespace=team1')).json;
    assert.ok(inside.roles[method]?.webapp, JSON.stringify(inside.roles));
    assert.equal(inside.authMethods[method]?.type, method.slice(0, -1));
    assert.ok('quorvel-policy' in inside.policies, JSON.stringify(inside.policies));
    assert.equal(inside.kv['secret/']['data/webapp/app/config'].k, 'ns-secret-1');
    const root = env.state();
    assert.equal(root.authMethods[method], undefined);
    assert.equal('quorvel-policy' in root.policies, false);
    assert.equal(root.mounts['secret/'], undefined);
    // The run's own root tokens were made in the root namespace; the namespace holds only the application's.
    assert.deepEqual(inside.tokens.filter((tok) => tok.namespace === 'team1/' && tok.root).length, 0);
    // The application's token was revoked in its namespace.
    const revokes = env.journal().filter((e) => e.path === '/v1/auth/token/revoke-self');
    const appRevoke = revokes.at(-1);
    assert.deepEqual([namespaceOf(appRevoke), appRevoke.status], ['team1', 204]);
    assert.deepEqual(env.issuedToken(appRevoke.headers['x-vault-token'])?.origin, `auth/${method}login`);

    env.clearJournal();
    const again = await env.run(['-c', JSON.stringify({ path: 'app/config' })], runOptions('team1'));
    assert.equal(again.status, 0, again.stderr);
    assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [k]');
    assert.deepEqual(env.journal().map((e) => `${e.method} ${e.path} ${namespaceOf(e)}`), [
      'GET /v1/sys/health ',
      `PUT /v1/auth/${method}login team1`,
      'GET /v1/sys/internal/ui/mounts/secret/data/webapp/app/config team1',
      'GET /v1/secret/data/webapp/app/config team1',
      'PUT /v1/auth/token/revoke-self team1',
    ]);
    assert.equal(env.journal().at(-1).status, 204);

    env.clearJournal();
    const missing = await env.run(['-c', write], runOptions('team9'));
    assert.equal(missing.status, 1, missing.stderr);
    assert.equal(lastMessage(missing), `Vault has no namespace "team9", which VAULT_NAMESPACE names (PUT auth/${method}login answered 404 "namespace not found"): create the namespace with a root token, or correct VAULT_NAMESPACE`);
    assert.deepEqual(env.journal().map((e) => `${e.method} ${e.path} ${e.status}`), [
      'GET /v1/sys/health 200',
      `PUT /v1/auth/${method}login 404`,
    ]);
  });
}
