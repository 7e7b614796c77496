import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { freshServer, request, initAndUnseal, tempDir } from './test_helpers.mjs';
import { issueCertificate } from './tls.mjs';
import { parsePolicy, capabilitiesOf } from './policy.mjs';

const APP_POLICY = 'path "secret/data/*" { capabilities = ["create", "read", "update", "delete", "list"] }';

test('policy rules: glob, exact, segment wildcard and deny', () => {
  const policy = `
    # comments are allowed
    path "secret/data/*" { capabilities = ["create", "read"] }
    path "secret/data/locked" { capabilities = ["deny"] }
    path "secret/+/meta" { capabilities = ["list"] }
    path "sys/*" { capabilities = ["read"] }
    path "sys/mounts/*" { capabilities = ["update", "sudo"] }`;
  const cases = [
    ['secret/data/webapp/a', ['create', 'read']],
    ['secret/data/locked', []],
    ['secret/data', []],
    ['secret/x/meta', ['list']],
    ['sys/mounts/secret', ['update', 'sudo']],
    ['sys/auth', ['read']],
    ['auth/cert/login', []],
  ];
  for (const [p, expected] of cases) assert.deepEqual([...capabilitiesOf([policy], p)].sort(), expected.sort(), p);
  assert.deepEqual([...capabilitiesOf([APP_POLICY, 'path "sys/auth" { capabilities = ["read"] }'], 'sys/auth')], ['read'], 'policies add up');
  for (const bad of ['path "x" { capabilities = ["fly"] }', 'path "x" {', 'paths "x" {}', 'path x { capabilities = [] }']) {
    assert.throws(() => parsePolicy(bad), SyntaxError, bad);
  }
});

async function setUpCert(t) {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const put = (p, body) => request(server, 'PUT', p, { token: rootToken, body });
  assert.equal((await put('/v1/sys/auth/cert', { type: 'cert', description: 'certificate auth' })).status, 204);
  assert.equal((await put('/v1/sys/policy/quorvel-policy', { policy: APP_POLICY })).status, 204);
  assert.equal((await put('/v1/sys/mounts/secret', { type: 'kv' })).status, 204);
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return { server, rootToken, put, dir };
}

test('cert auth: config, roles and the usual refusals', async (t) => {
  const { server, rootToken, put } = await setUpCert(t);
  const again = await put('/v1/sys/auth/cert', { type: 'cert' });
  assert.deepEqual([again.status, again.json.errors], [400, ['path is already in use at cert/']]);
  const auth = await request(server, 'GET', '/v1/sys/auth', { token: rootToken });
  assert.deepEqual(Object.keys(auth.json.data).sort(), ['cert/', 'token/']);
  assert.equal(auth.json['cert/'].type, 'cert', 'also at top level');

  assert.equal((await put('/v1/auth/cert/config', { disable_binding: 'false' })).status, 204);
  assert.equal((await put('/v1/auth/cert/config', { disable_binding: 'maybe' })).status, 400);
  const config = await request(server, 'GET', '/v1/auth/cert/config', { token: rootToken });
  assert.equal(config.json.data.disable_binding, false);

  assert.equal((await request(server, 'GET', '/v1/auth/cert/certs/webapp', { token: rootToken })).status, 404);
  assert.equal((await put('/v1/auth/cert/certs/webapp', { certificate: 'junk' })).status, 400);
  const policy = await request(server, 'GET', '/v1/sys/policy/quorvel-policy', { token: rootToken });
  assert.deepEqual([policy.json.name, policy.json.rules, policy.json.data.rules], ['quorvel-policy', APP_POLICY, APP_POLICY]);
  assert.deepEqual((await request(server, 'GET', '/v1/sys/policy/none', { token: rootToken })).json, { errors: [] });
  assert.equal((await put('/v1/sys/policy/broken', { policy: 'path "x" {' })).status, 400);
});

test('cert login accepts the registered certificate or one issued by a registered CA, nothing else', async (t) => {
  const { server, rootToken, put, dir } = await setUpCert(t);
  const trusted = issueCertificate({ dir, name: 'trusted', caCert: server.caCert, caKey: server.caKey });
  const sibling = issueCertificate({ dir, name: 'sibling', caCert: server.caCert, caKey: server.caKey });
  const foreignCa = issueCertificate({ dir, name: 'foreign-ca', extensions: 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\n' });
  const foreign = issueCertificate({ dir, name: 'foreign', caCert: foreignCa.cert, caKey: foreignCa.key });
  const pem = (file) => fs.readFileSync(file, 'utf8');
  const login = (pair, body = {}) => request(server, 'PUT', '/v1/auth/cert/login', { body, ...(pair ?? {}) });
  const refused = { errors: ['invalid certificate or no client certificate supplied'] };

  await put('/v1/auth/cert/certs/webapp', { certificate: pem(trusted.cert), policies: 'quorvel-policy', display_name: 'webapp', ttl: '24h' });
  const ok = await login(trusted);
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.json.auth.policies, ['default', 'quorvel-policy']);
  assert.equal(ok.json.auth.lease_duration, 86400);
  assert.equal(ok.json.auth.metadata.cert_name, 'webapp');
  for (const [pair, why] of [[sibling, 'same CA, not registered'], [foreign, 'unrelated'], [null, 'no certificate']]) {
    const res = await login(pair);
    assert.deepEqual([res.status, res.json], [400, refused], why);
  }
  assert.deepEqual((await login(trusted, { name: 'other' })).json, refused, 'a named role must match');

  // The application's token works under its policy only.
  const token = ok.json.auth.client_token;
  assert.equal((await request(server, 'PUT', '/v1/secret/data/webapp/a', { token, body: { k: 'v' } })).status, 204);
  assert.equal((await request(server, 'GET', '/v1/secret/data/webapp/a', { token })).json.data.k, 'v');
  assert.equal((await request(server, 'GET', '/v1/sys/auth', { token })).status, 403);
  assert.equal((await request(server, 'GET', '/v1/auth/token/lookup-self', { token })).status, 200, 'default policy');
  assert.equal((await request(server, 'GET', '/v1/sys/auth', { token: 'hvs.unknown' })).status, 403);

  // A CA registered as the role's certificate trusts everything it signed.
  await put('/v1/auth/cert/certs/webapp', { certificate: pem(foreignCa.cert), policies: ['quorvel-policy'] });
  assert.equal((await login(foreign)).status, 200);
  assert.equal((await login(trusted)).status, 400);
  assert.equal(server.state.roles['cert/'].webapp.ttl, 86400, 'fields not sent are kept');
  assert.ok(rootToken);
});

test('kubernetes login checks the role, the token and its bindings', async (t) => {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const put = (p, body) => request(server, 'PUT', p, { token: rootToken, body });
  await put('/v1/sys/auth/kubernetes', { type: 'kubernetes', description: 'k8s' });
  assert.deepEqual((await request(server, 'GET', '/v1/auth/kubernetes/role?list=true', { token: rootToken })).json, { errors: [] });
  assert.equal((await request(server, 'GET', '/v1/auth/kubernetes/config', { token: rootToken })).status, 404);
  assert.equal((await put('/v1/auth/kubernetes/config', { kubernetes_host: 'https://kubernetes.default.svc:443', kubernetes_ca_cert: 'PEM', issuer: 'https://kubernetes.default.svc.cluster.local' })).status, 204);
  assert.equal((await put('/v1/auth/kubernetes/role/webapp', { bound_service_account_names: 'default', bound_service_account_namespaces: 'default,apps', policies: 'quorvel-policy', ttl: '24h' })).status, 204);
  const roles = await request(server, 'GET', '/v1/auth/kubernetes/role?list=true', { token: rootToken });
  assert.deepEqual(roles.json.data.keys, ['webapp']);
  const role = await request(server, 'GET', '/v1/auth/kubernetes/role/webapp', { token: rootToken });
  assert.deepEqual(role.json.data.bound_service_account_namespaces, ['default', 'apps']);

  server.registerServiceAccountToken({ jwt: 'jwt-good', namespace: 'apps', serviceAccount: 'default' });
  server.registerServiceAccountToken({ jwt: 'jwt-other-sa', namespace: 'default', serviceAccount: 'builder' });
  server.registerServiceAccountToken({ jwt: 'jwt-other-ns', namespace: 'kube-system', serviceAccount: 'default' });
  const cases = [
    [{ jwt: 'jwt-good' }, 400, 'missing role'],
    [{ jwt: 'jwt-good', role: 'x' }, 400, 'invalid role name "x"'],
    [{ jwt: 'jwt-unknown', role: 'webapp' }, 403, 'permission denied'],
    [{ jwt: 'jwt-other-sa', role: 'webapp' }, 403, 'service account name not authorized'],
    [{ jwt: 'jwt-other-ns', role: 'webapp' }, 403, 'namespace not authorized'],
  ];
  for (const [body, status, message] of cases) {
    const res = await request(server, 'PUT', '/v1/auth/kubernetes/login', { body });
    assert.deepEqual([res.status, res.json.errors], [status, [message]], message);
  }
  const ok = await request(server, 'PUT', '/v1/auth/kubernetes/login', { body: { jwt: 'jwt-good', role: 'webapp' } });
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.json.auth.policies, ['default', 'quorvel-policy']);
  assert.equal(ok.json.auth.metadata.service_account_namespace, 'apps');
});

test('login paths of a method that is not enabled have no handler', async (t) => {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const res = await request(server, 'PUT', '/v1/auth/cert/login', { body: {} });
  assert.equal(res.status, 403, 'unmounted paths need a token first');
  const withRoot = await request(server, 'PUT', '/v1/auth/cert/login', { token: rootToken, body: {} });
  assert.deepEqual([withRoot.status, withRoot.json.errors], [404, ['no handler for route "auth/cert/login". route entry not found.']]);
});
