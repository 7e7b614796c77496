import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { freshServer, request, initAndUnseal, tempDir } from './test_helpers.mjs';
import { issueCertificate } from './tls.mjs';
import { verifyCertLogin } from './auth_cert.mjs';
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

// One set of certificates for the whole file: RSA key generation is slow.
let certificateSet = null;
function certificates() {
  if (certificateSet) return certificateSet;
  const dir = tempDir('vault-test-certs-');
  const caExtensions = 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\n';
  const leaf = (usage) => `basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\n${usage ? `extendedKeyUsage=${usage}\n` : ''}`;
  const ca = issueCertificate({ dir, name: 'ca', subject: '/CN=test CA', extensions: caExtensions });
  const otherCa = issueCertificate({ dir, name: 'other-ca', subject: '/CN=other CA', extensions: caExtensions });
  const issue = (name, subject, usage, by = ca, days = 365) => issueCertificate({ dir, name, subject: `/CN=${subject}`, caCert: by.cert, caKey: by.key, extensions: leaf(usage), days });
  const files = {
    ca,
    otherCa,
    webapp: issue('webapp', 'webapp', 'clientAuth'),
    sibling: issue('sibling', 'sibling', 'clientAuth'),
    serverOnly: issue('server-only', 'web-server', 'serverAuth'),
    noUsage: issue('no-usage', 'plain', null),
    app: issue('app', 'app-1', 'clientAuth', ca, 3650),
    foreign: issue('foreign', 'foreign', 'clientAuth', otherCa),
  };
  certificateSet = Object.fromEntries(Object.entries(files).map(([k, pair]) => [k, { ...pair, pem: fs.readFileSync(pair.cert, 'utf8') }]));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return certificateSet;
}

async function setUpCert(t) {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const put = (p, body) => request(server, 'PUT', p, { token: rootToken, body });
  const get = (p) => request(server, 'GET', p, { token: rootToken });
  const del = (p) => request(server, 'DELETE', p, { token: rootToken });
  assert.equal((await put('/v1/sys/auth/cert', { type: 'cert', description: 'certificate auth' })).status, 204);
  assert.equal((await put('/v1/sys/policy/quorvel-policy', { policy: APP_POLICY })).status, 204);
  assert.equal((await put('/v1/sys/mounts/secret', { type: 'kv' })).status, 204);
  return { server, rootToken, put, get, del };
}

test('cert auth: config, role writes and reads as a real server answers them', async (t) => {
  const { put, get } = await setUpCert(t);
  const certs = certificates();
  const again = await put('/v1/sys/auth/cert', { type: 'cert' });
  assert.deepEqual([again.status, again.json.errors], [400, ['path is already in use at cert/']]);
  const auth = await get('/v1/sys/auth');
  assert.deepEqual(Object.keys(auth.json.data).sort(), ['cert/', 'token/']);
  assert.equal(auth.json['cert/'].type, 'cert', 'also at top level');

  assert.equal((await put('/v1/auth/cert/config', { disable_binding: 'false' })).status, 204);
  assert.equal((await put('/v1/auth/cert/config', { disable_binding: 'maybe' })).status, 400);
  assert.equal((await get('/v1/auth/cert/config')).json.data.disable_binding, false);

  const refusals = [
    [{}, 'failed to parse certificate'],
    [{ certificate: 'junk' }, 'failed to parse certificate'],
    [{ certificate: '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n' }, 'failed to parse certificate'],
    [{ certificate: certs.serverOnly.pem }, 'nonCA certificates should have TLS client authentication set as an extended key usage'],
  ];
  for (const [body, message] of refusals) {
    const res = await put('/v1/auth/cert/certs/webapp', body);
    assert.deepEqual([res.status, res.json], [400, { errors: [message] }], message);
  }
  // A CA, and a leaf that names no extended key usage at all, are taken.
  for (const cert of [certs.ca, certs.noUsage]) assert.equal((await put('/v1/auth/cert/certs/other', { certificate: cert.pem })).status, 204);

  assert.deepEqual([(await get('/v1/auth/cert/certs/webapp')).status, (await get('/v1/auth/cert/certs/webapp')).json], [404, { errors: [] }]);
  assert.equal((await put('/v1/auth/cert/certs/webapp', {
    certificate: certs.webapp.pem, policies: 'quorvel-policy', display_name: 'webapp', ttl: '24h', allowed_common_names: 'webapp,app-*',
  })).status, 204);
  const role = (await get('/v1/auth/cert/certs/webapp')).json.data;
  assert.deepEqual(
    [role.certificate, role.display_name, role.policies, role.token_policies, role.ttl, role.token_ttl, role.allowed_common_names, role.allowed_dns_sans, role.token_type],
    [certs.webapp.pem, 'webapp', ['quorvel-policy'], ['quorvel-policy'], 86400, 86400, ['webapp', 'app-*'], [], 'default'],
  );
  // The newer field names replace the deprecated ones, which then no longer show.
  await put('/v1/auth/cert/certs/webapp', { token_policies: ['quorvel-policy', 'extra'], token_ttl: 3600 });
  const renamed = (await get('/v1/auth/cert/certs/webapp')).json.data;
  assert.deepEqual([renamed.token_policies, renamed.token_ttl, 'policies' in renamed, 'ttl' in renamed], [['quorvel-policy', 'extra'], 3600, false, false]);
  assert.equal(renamed.certificate, certs.webapp.pem, 'fields not sent are kept');

  const policy = await get('/v1/sys/policy/quorvel-policy');
  assert.deepEqual([policy.json.name, policy.json.rules, policy.json.data.rules], ['quorvel-policy', APP_POLICY, APP_POLICY]);
  for (const p of ['/v1/sys/policy/none', '/v1/sys/policies/acl/none']) assert.deepEqual([(await get(p)).status, (await get(p)).json], [404, { errors: [] }], p);
  assert.equal((await put('/v1/sys/policy/broken', { policy: 'path "x" {' })).status, 400);
});

test('cert login takes a registered leaf or a certificate a registered CA issued for client auth, within the role constraints', async (t) => {
  const { server, put, get, del } = await setUpCert(t);
  const certs = certificates();
  const none = await get('/v1/auth/cert/certs?list=true');
  assert.deepEqual([none.status, none.json], [404, { errors: [] }], 'no roles yet');
  const untrusted = 'invalid certificate or no client certificate supplied';
  const constraints = 'no chain matching all constraints could be found for this login certificate';
  const cases = [
    // [why, roles, presented, login body, status, certificate name or error]
    ['the registered leaf', { webapp: { certificate: 'webapp' } }, 'webapp', {}, 200, 'webapp'],
    ['a sibling of the registered leaf', { webapp: { certificate: 'webapp' } }, 'sibling', {}, 400, untrusted],
    ['a certificate of another CA', { webapp: { certificate: 'webapp' } }, 'foreign', {}, 400, untrusted],
    ['no certificate', { webapp: { certificate: 'webapp' } }, null, {}, 400, 'client certificate must be supplied'],
    ['a named role that does not exist', { webapp: { certificate: 'webapp' } }, 'webapp', { name: 'other' }, 400, untrusted],
    ['a leaf whose common name is not allowed', { webapp: { certificate: 'webapp', allowed_common_names: 'app-*' } }, 'webapp', {}, 400, untrusted],
    ['a client certificate of the registered CA', { webapp: { certificate: 'ca' } }, 'sibling', {}, 200, 'webapp'],
    ['one without any extended key usage', { webapp: { certificate: 'ca' } }, 'noUsage', {}, 200, 'webapp'],
    ['one for servers only', { webapp: { certificate: 'ca' } }, 'serverOnly', {}, 500, "failed to verify client's certificate: x509: certificate specifies an incompatible key usage"],
    ['a common name the CA role does not allow', { webapp: { certificate: 'ca', allowed_common_names: 'app-*' } }, 'sibling', {}, 400, constraints],
    ['a common name the CA role allows', { webapp: { certificate: 'ca', allowed_common_names: 'app-*' } }, 'app', {}, 200, 'webapp'],
    ['the role that trusts it among several', { a: { certificate: 'otherCa' }, b: { certificate: 'webapp' } }, 'webapp', {}, 200, 'b'],
    ['the named role only', { a: { certificate: 'otherCa' }, b: { certificate: 'webapp' } }, 'webapp', { name: 'a' }, 400, untrusted],
  ];
  for (const [why, roles, presented, body, status, expected] of cases) {
    for (const name of (await get('/v1/auth/cert/certs?list=true')).json.data?.keys ?? []) await del(`/v1/auth/cert/certs/${name}`);
    for (const [name, role] of Object.entries(roles)) {
      const res = await put(`/v1/auth/cert/certs/${name}`, { policies: 'quorvel-policy', ...role, certificate: certs[role.certificate].pem });
      assert.equal(res.status, 204, `${why}: role ${name}`);
    }
    const res = await request(server, 'PUT', '/v1/auth/cert/login', { body, ...(presented ? certs[presented] : {}) });
    if (status === 200) {
      assert.equal(res.status, 200, `${why}: ${res.text}`);
      assert.equal(res.json.auth.metadata.cert_name, expected, why);
    } else {
      assert.deepEqual([res.status, res.json], [status, { errors: [expected] }], why);
    }
  }
});

test('a cert login token carries the role settings and works under its policy only', async (t) => {
  const { server, put } = await setUpCert(t);
  const certs = certificates();
  await put('/v1/auth/cert/certs/webapp', { certificate: certs.webapp.pem, policies: 'quorvel-policy', display_name: 'webapp', ttl: '24h' });
  const ok = await request(server, 'PUT', '/v1/auth/cert/login', { body: {}, ...certs.webapp });
  const { auth } = ok.json;
  assert.deepEqual([auth.policies, auth.lease_duration, auth.metadata.common_name], [['default', 'quorvel-policy'], 86400, 'webapp']);
  const fromOpenssl = (ext) => execFileSync('openssl', ['x509', '-in', certs.webapp.cert, '-noout', '-ext', ext], { encoding: 'utf8' }).split('\n')[1].trim().toLowerCase();
  assert.equal(auth.metadata.subject_key_id, fromOpenssl('subjectKeyIdentifier'));
  assert.equal(auth.metadata.authority_key_id, fromOpenssl('authorityKeyIdentifier'));
  assert.equal(BigInt(auth.metadata.serial_number), BigInt(`0x${new X509Certificate(certs.webapp.pem).serialNumber}`));

  const token = auth.client_token;
  assert.equal((await request(server, 'PUT', '/v1/secret/data/webapp/a', { token, body: { k: 'v' } })).status, 204);
  assert.equal((await request(server, 'GET', '/v1/secret/data/webapp/a', { token })).json.data.k, 'v');
  for (const p of ['/v1/sys/auth', '/v1/sys/policy/quorvel-policy', '/v1/auth/cert/certs/webapp']) {
    const res = await request(server, 'GET', p, { token });
    // A valid token without the right: the ACL's multi-error text.
    assert.deepEqual([res.status, res.json], [403, { errors: ['1 error occurred:\n\t* permission denied\n\n'] }], p);
  }
  assert.equal((await request(server, 'GET', '/v1/auth/token/lookup-self', { token })).status, 200, 'default policy');
  assert.deepEqual((await request(server, 'GET', '/v1/sys/auth', { token: 'hvs.unknown' })).json, { errors: ['permission denied'] });
});

test('cert login verification checks the validity of the certificate and of the CA it chains to', () => {
  const certs = certificates();
  const x509 = (name) => new X509Certificate(certs[name].pem);
  const day = 86400000;
  const failure = (roles, presented, now) => {
    try {
      verifyCertLogin(roles, x509(presented), now);
    } catch (e) {
      return [e.response.status, JSON.parse(e.response.body).errors[0]];
    }
    return null;
  };
  const leafRole = [{ name: 'webapp', role: { certificate: certs.webapp.pem } }];
  const caRole = [{ name: 'webapp', role: { certificate: certs.ca.pem } }];
  const expiry = /^failed to verify client's certificate: x509: certificate has expired or is not yet valid: current time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ is (after|before) \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;
  for (const [roles, presented, now, status, message] of [
    [leafRole, 'webapp', Date.now() + 400 * day, 500, /is after/],
    [leafRole, 'webapp', Date.now() - day, 500, /is before/],
    [caRole, 'app', Date.now() + 400 * day, 400, /^invalid certificate or no client certificate supplied$/],
  ]) {
    const [gotStatus, gotMessage] = failure(roles, presented, now);
    assert.equal(gotStatus, status);
    assert.match(gotMessage, message);
    if (status === 500) assert.match(gotMessage, expiry);
  }
  assert.equal(failure(caRole, 'app', Date.now()), null, 'inside both validity periods');
});

test('kubernetes auth: configuration, roles and their listing as a real server answers them', async (t) => {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const put = (p, body) => request(server, 'PUT', p, { token: rootToken, body });
  const get = (p) => request(server, 'GET', p, { token: rootToken });
  await put('/v1/sys/auth/kubernetes', { type: 'kubernetes', description: 'k8s' });
  const listRoles = () => get('/v1/auth/kubernetes/role?list=true');
  for (const p of ['/v1/auth/kubernetes/config', '/v1/auth/kubernetes/role/webapp']) assert.deepEqual([(await get(p)).status, (await get(p)).json], [404, { errors: [] }], p);
  assert.deepEqual([(await listRoles()).status, (await listRoles()).json], [404, { errors: [] }], 'no roles');

  const host = { kubernetes_host: 'https://kubernetes.default.svc', issuer: 'https://kubernetes.default.svc.cluster.local' };
  const noCertificates = 'The provided CA PEM data contains no valid certificates';
  const configs = [
    [{ ...host, kubernetes_ca_cert: 'PEM' }, 400, noCertificates],
    [{ ...host, kubernetes_ca_cert: '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n' }, 400, noCertificates],
    [{ kubernetes_ca_cert: certificates().ca.pem }, 400, 'no host provided'],
    [{ ...host, kubernetes_ca_cert: certificates().ca.pem }, 204, null],
  ];
  for (const [body, status, message] of configs) {
    const res = await put('/v1/auth/kubernetes/config', body);
    assert.deepEqual([res.status, res.json], [status, message ? { errors: [message] } : null], message);
  }
  const config = (await get('/v1/auth/kubernetes/config')).json.data;
  assert.deepEqual([config.kubernetes_host, config.kubernetes_ca_cert, config.issuer], [host.kubernetes_host, certificates().ca.pem, host.issuer]);

  assert.equal((await put('/v1/auth/kubernetes/role/webapp', { bound_service_account_names: 'default', bound_service_account_namespaces: 'default,apps', policies: 'quorvel-policy', ttl: '24h' })).status, 204);
  assert.deepEqual((await listRoles()).json.data.keys, ['webapp']);
  const role = (await get('/v1/auth/kubernetes/role/webapp')).json.data;
  assert.deepEqual(
    [role.bound_service_account_names, role.bound_service_account_namespaces, role.policies, role.token_policies, role.ttl, role.token_ttl],
    [['default'], ['default', 'apps'], ['quorvel-policy'], ['quorvel-policy'], 86400, 86400],
  );
  assert.equal((await request(server, 'DELETE', '/v1/auth/kubernetes/role/webapp', { token: rootToken })).status, 204);
  assert.deepEqual([(await listRoles()).status, (await listRoles()).json], [404, { errors: [] }], 'the last role removed');
});

test('kubernetes login checks the role, the token and its bindings', async (t) => {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const put = (p, body) => request(server, 'PUT', p, { token: rootToken, body });
  await put('/v1/sys/auth/kubernetes', { type: 'kubernetes', description: 'k8s' });
  assert.equal((await put('/v1/auth/kubernetes/config', { kubernetes_host: 'https://kubernetes.default.svc:443' })).status, 204);
  assert.equal((await put('/v1/auth/kubernetes/role/webapp', { bound_service_account_names: 'default', bound_service_account_namespaces: 'default,apps', policies: 'quorvel-policy', ttl: '24h' })).status, 204);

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
