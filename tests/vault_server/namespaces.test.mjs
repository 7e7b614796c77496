import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshServer, request, initAndUnseal, control } from './test_helpers.mjs';

async function withNamespace(t) {
  const server = await freshServer(t);
  const { rootToken, keys } = await initAndUnseal(server);
  const call = (method, p, { ns, token = rootToken, body } = {}) => request(server, method, p, { token, body, headers: ns ? { 'X-Vault-Namespace': ns } : {} });
  assert.equal((await call('PUT', '/v1/sys/namespaces/team1')).status, 200);
  return { server, rootToken, keys, call };
}

test('the server\'s own endpoints refuse a namespace, by header or by path, as OpenBao does', async (t) => {
  const { call, keys } = await withNamespace(t);
  const unavailable = [400, { errors: ['operation unavailable in namespaces'] }];
  const rootOnly = [400, { errors: ['operation only available in root namespace'] }];
  const cases = [
    // [method, path, namespace header, expected status and body]
    ['GET', '/v1/sys/health', 'team1', unavailable],
    ['GET', '/v1/sys/health', 'nope', unavailable],
    ['PUT', '/v1/sys/init', 'team1', unavailable],
    ['PUT', '/v1/sys/unseal', 'team1', unavailable],
    ['PUT', '/v1/sys/seal', 'team1', unavailable],
    ['GET', '/v1/sys/generate-root/attempt', 'team1', unavailable],
    ['PUT', '/v1/sys/generate-root/update', 'team1/', unavailable],
    ['GET', '/v1/team1/sys/health', undefined, rootOnly],
    ['PUT', '/v1/team1/sys/unseal', undefined, rootOnly],
    ['GET', '/v1/team1/sys/generate-root/attempt', undefined, rootOnly],
    ['GET', '/v1/sys/quotas/rate-limit?list=true', 'team1', rootOnly],
    ['PUT', '/v1/team1/sys/quotas/rate-limit/q', undefined, rootOnly],
    ['GET', '/v1/sys/mounts', 'nope', [404, { errors: ['namespace not found'] }]],
  ];
  for (const [method, p, ns, expected] of cases) {
    const res = await call(method, p, { ns, body: method === 'PUT' ? { key: keys[0] } : undefined });
    assert.deepEqual([res.status, res.json], expected, `${method} ${p} ${ns ?? ''}`);
  }
  assert.equal((await call('GET', '/v1/sys/mounts', { ns: 'nope', token: null })).status, 404, 'before the token');
  assert.equal((await call('GET', '/v1/nope/sys/health', { token: null })).status, 403, 'not a namespace: an ordinary path');
  for (const [p, ns] of [['/v1/sys/seal-status', 'team1'], ['/v1/sys/seal-status', 'nope'], ['/v1/team1/sys/seal-status']]) {
    const res = await call('GET', p, { ns, token: null });
    assert.deepEqual([res.status, res.json.sealed], [200, false], `${p} ${ns ?? ''}: the server's seal status`);
  }
  assert.equal((await call('GET', '/v1/sys/health')).status, 200, 'the root namespace as before');
});

test('namespaces are created, read, listed, nested and deleted', async (t) => {
  const { server, call } = await withNamespace(t);
  const again = await call('PUT', '/v1/sys/namespaces/team1');
  const first = (await call('GET', '/v1/sys/namespaces/team1')).json.data;
  assert.deepEqual(again.json.data, first, 'creating it again answers it unchanged');
  assert.deepEqual([first.path, first.locked, first.tainted, first.custom_metadata], ['team1/', false, false, {}]);
  assert.match(first.id, /^[A-Za-z0-9]{6}$/);
  for (const [name, message] of [['sys', '"sys/" is a reserved path and cannot be used as a namespace name'], ['a%20b', '"a b" contains space characters that cannot be used in a namespace name']]) {
    assert.deepEqual((await call('PUT', `/v1/sys/namespaces/${name}`)).json, { errors: [message] });
  }
  const nested = await call('PUT', '/v1/sys/namespaces/sub', { ns: 'team1' });
  assert.equal(nested.json.data.path, 'team1/sub/');
  assert.deepEqual((await call('GET', '/v1/sys/namespaces?list=true')).json.data.keys, ['team1/']);
  assert.deepEqual((await call('GET', '/v1/team1/sys/namespaces?list=true')).json.data.keys, ['sub/']);
  assert.equal((await call('GET', '/v1/sys/namespaces?list=true', { ns: 'team1/sub' })).status, 404);
  assert.equal((await call('GET', '/v1/sys/mounts', { ns: 'team1' })).json.data['sys/'].type, 'ns_system');
  assert.equal((await call('GET', '/v1/sub/sys/mounts', { ns: 'team1' })).status, 200, 'header and path prefix together');
  assert.deepEqual((await control(server, 'GET', '/state')).json.namespaces, ['team1/', 'team1/sub/']);

  assert.equal((await call('GET', '/v1/sys/namespaces/nope')).status, 404);
  assert.deepEqual((await call('DELETE', '/v1/sys/namespaces/nope')).json.warnings, ['requested namespace does not exist']);
  assert.equal((await call('DELETE', '/v1/sys/namespaces/team1')).status, 204);
  assert.deepEqual((await control(server, 'GET', '/state')).json.namespaces, []);
  assert.equal((await call('GET', '/v1/sys/mounts', { ns: 'team1' })).status, 404);
});

test('auth methods, policies, mounts, secrets and logins live in their namespace; its tokens work only there', async (t) => {
  const { server, call } = await withNamespace(t);
  await call('PUT', '/v1/sys/namespaces/team2');
  await call('PUT', '/v1/sys/namespaces/sub', { ns: 'team1' });
  const inTeam1 = (method, p, body, token) => call(method, p, { ns: 'team1', body, ...(token ? { token } : {}) });
  for (const [p, body] of [
    ['/v1/sys/auth/kubernetes', { type: 'kubernetes' }],
    ['/v1/auth/kubernetes/config', { kubernetes_host: 'https://kubernetes.default.svc' }],
    ['/v1/sys/policy/app', { policy: 'path "secret/data/*" { capabilities = ["read", "create", "update"] }' }],
    ['/v1/auth/kubernetes/role/webapp', { bound_service_account_names: 'default', bound_service_account_namespaces: 'default', policies: 'app' }],
    ['/v1/sys/mounts/secret', { type: 'kv-v2' }],
    ['/v1/secret/data/db', { data: { password: 'team1-only' } }],
  ]) assert.ok([200, 204].includes((await inTeam1('PUT', p, body)).status), p);

  // None of it is in the root namespace or in another one.
  assert.equal((await call('GET', '/v1/sys/policy/app')).status, 404);
  assert.equal((await call('GET', '/v1/sys/auth')).json.data['kubernetes/'], undefined);
  assert.equal((await call('GET', '/v1/secret/data/db')).status, 404);
  assert.equal((await call('GET', '/v1/secret/data/db', { ns: 'team2' })).status, 404);
  assert.equal((await call('GET', '/v1/auth/kubernetes/role/webapp', { ns: 'team2' })).status, 404);
  assert.deepEqual((await control(server, 'GET', '/state?namespace=team1')).json.kv['secret/'], { db: { password: 'team1-only' } });
  // The root token works inside, by header, by path prefix and further down.
  assert.equal((await call('GET', '/v1/team1/secret/data/db')).json.data.data.password, 'team1-only');
  assert.equal((await call('GET', '/v1/sys/mounts', { ns: 'team1/sub' })).status, 200);

  server.registerServiceAccountToken({ jwt: 'sa-jwt' });
  const login = await request(server, 'PUT', '/v1/auth/kubernetes/login', { body: { jwt: 'sa-jwt', role: 'webapp' }, headers: { 'X-Vault-Namespace': 'team1' } });
  assert.equal(login.status, 200);
  const { client_token: token, accessor } = login.json.auth;
  const nsId = (await call('GET', '/v1/sys/namespaces/team1')).json.data.id;
  assert.ok(token.endsWith(`.${nsId}`) && accessor.endsWith(`.${nsId}`), 'id and accessor name the namespace');
  assert.equal((await request(server, 'PUT', '/v1/auth/kubernetes/login', { body: { jwt: 'sa-jwt', role: 'webapp' } })).status, 403, 'no such method in the root namespace');

  assert.equal((await inTeam1('GET', '/v1/secret/data/db', undefined, token)).status, 200);
  assert.equal((await call('GET', '/v1/team1/secret/data/db', { token })).status, 200);
  const denied = [403, { errors: ['1 error occurred:\n\t* permission denied\n\n'] }];
  for (const ns of [undefined, 'team2']) {
    const res = await call('GET', '/v1/secret/data/db', { ns, token });
    assert.deepEqual([res.status, res.json], denied, `used in ${ns ?? 'the root namespace'}`);
  }
  const self = await call('GET', '/v1/auth/token/lookup-self', { token });
  assert.deepEqual([self.status, self.json.data.namespace_path, self.json.data.policies], [200, 'team1/', ['app', 'default']], 'lookup-self works from anywhere');
  assert.equal(server.validTokens().find((tk) => tk.id === token).namespace, 'team1/');
});
