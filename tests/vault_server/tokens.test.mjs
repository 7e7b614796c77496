import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { freshServer, request, initAndUnseal, control, generateRoot } from './test_helpers.mjs';

// A server with a kubernetes role "webapp" whose logins last `ttl`.
async function withKubernetesLogin(t, ttl = '24h') {
  const server = await freshServer(t);
  const { keys, rootToken } = await initAndUnseal(server);
  const put = (p, body) => request(server, 'PUT', p, { token: rootToken, body });
  await put('/v1/sys/auth/kubernetes', { type: 'kubernetes' });
  await put('/v1/auth/kubernetes/config', { kubernetes_host: 'https://kubernetes.default.svc' });
  await put('/v1/auth/kubernetes/role/webapp', { bound_service_account_names: 'default', bound_service_account_namespaces: 'default', policies: 'quorvel-policy', ttl });
  server.registerServiceAccountToken({ jwt: 'service-account-jwt' });
  const login = async () => (await request(server, 'PUT', '/v1/auth/kubernetes/login', { body: { jwt: 'service-account-jwt', role: 'webapp' } })).json.auth.client_token;
  return { server, keys, rootToken, login };
}

const DENIED = [403, { errors: ['permission denied'] }];

test('the control API lists the valid tokens with their kind, policies and origin', async (t) => {
  const { server, keys, rootToken, login } = await withKubernetesLogin(t);
  const regenerated = await generateRoot(server, keys);
  const loginToken = await login();
  const res = await control(server, 'GET', '/tokens');
  assert.equal(res.status, 200);
  const byId = Object.fromEntries(res.json.map((tk) => [tk.id, tk]));
  assert.deepEqual(Object.keys(byId).sort(), [rootToken, regenerated, loginToken].sort());
  const shape = (tk) => [tk.kind, tk.policies, tk.origin, tk.expires === null];
  assert.deepEqual(shape(byId[rootToken]), ['root', ['root'], 'sys/init', true]);
  assert.deepEqual(shape(byId[regenerated]), ['root', ['root'], 'sys/generate-root', true]);
  assert.deepEqual(shape(byId[loginToken]), ['login', ['default', 'quorvel-policy'], 'auth/kubernetes/login', false]);
  assert.equal(byId[loginToken].expires - byId[loginToken].issued, 86400);
  assert.deepEqual(server.validTokens(), res.json, 'the same list in-process');
});

test('revoke-self ends the calling token, root or login, and only that one', async (t) => {
  const { server, keys, rootToken, login } = await withKubernetesLogin(t);
  const tokens = { init: rootToken, regenerated: await generateRoot(server, keys), login: await login() };
  const remaining = new Set(Object.values(tokens));
  for (const [which, method] of [['login', 'PUT'], ['regenerated', 'POST'], ['init', 'PUT']]) {
    const token = tokens[which];
    assert.equal((await request(server, 'GET', '/v1/auth/token/lookup-self', { token })).status, 200, which);
    const revoked = await request(server, method, '/v1/auth/token/revoke-self', { token });
    assert.deepEqual([revoked.status, revoked.text], [204, ''], which);
    for (const p of ['/v1/auth/token/lookup-self', '/v1/sys/mounts']) {
      const after = await request(server, 'GET', p, { token });
      assert.deepEqual([after.status, after.json], DENIED, `${which}: ${p}`);
    }
    assert.deepEqual([(await request(server, method, '/v1/auth/token/revoke-self', { token })).status], [403], `${which}: twice`);
    remaining.delete(token);
    const valid = (await control(server, 'GET', '/tokens')).json.map((tk) => tk.id);
    assert.deepEqual(valid.sort(), [...remaining].sort(), `${which} no longer listed, the others still`);
  }
  const anonymous = await request(server, 'PUT', '/v1/auth/token/revoke-self');
  assert.deepEqual([anonymous.status, anonymous.json], DENIED);
});

test('an expired login token is refused and no longer listed', async (t) => {
  const { server, login } = await withKubernetesLogin(t, '1s');
  const token = await login();
  assert.ok((await control(server, 'GET', '/tokens')).json.some((tk) => tk.id === token));
  await sleep(1100);
  const res = await request(server, 'GET', '/v1/auth/token/lookup-self', { token });
  assert.deepEqual([res.status, res.json], DENIED);
  assert.ok(!(await control(server, 'GET', '/tokens')).json.some((tk) => tk.id === token));
});

test('create-orphan: a root token hands out a short-lived root token; others only what they hold', async (t) => {
  const { server, rootToken, login } = await withKubernetesLogin(t);
  const create = (token, body, p = '/v1/auth/token/create-orphan') => request(server, 'PUT', p, { token, body });

  const short = await create(rootToken, { policies: ['root'], ttl: '15m' });
  assert.equal(short.status, 200);
  assert.equal(short.json.auth.lease_duration, 900);
  const entry = server.validTokens().find((tk) => tk.id === short.json.auth.client_token);
  assert.deepEqual([entry.kind, entry.policies, entry.expires - entry.issued], ['root', ['root'], 900]);
  assert.equal((await request(server, 'GET', '/v1/sys/auth', { token: short.json.auth.client_token })).status, 200);

  const appToken = await login();
  assert.deepEqual([(await create(appToken, { policies: ['root'], ttl: '15m' })).status], [403], 'no sudo on the path');
  const noParent = await create(rootToken, { policies: ['quorvel-policy'], ttl: '1h', no_parent: true }, '/v1/auth/token/create');
  assert.equal(noParent.status, 200);
  assert.deepEqual(noParent.json.auth.policies, ['default', 'quorvel-policy']);
  assert.equal((await create(rootToken, { policies: ['root'], ttl: 'soon' })).status, 400);
});

test('a short-lived token stops working when its TTL has passed', async (t) => {
  const { server, rootToken } = await withKubernetesLogin(t);
  const { client_token: id } = (await request(server, 'PUT', '/v1/auth/token/create-orphan', { token: rootToken, body: { policies: ['root'], ttl: '1s' } })).json.auth;
  assert.equal((await request(server, 'GET', '/v1/sys/auth', { token: id })).status, 200);
  await sleep(1100);
  assert.deepEqual([(await request(server, 'GET', '/v1/sys/auth', { token: id })).status], [403]);
  assert.equal(server.validTokens().some((tk) => tk.id === id), false);
});

test('lookup-accessor shows a token without its id; revoke-accessor ends it; both need the path capability', async (t) => {
  const { server, rootToken, login } = await withKubernetesLogin(t);
  const appToken = await login();
  const { accessor } = (await request(server, 'GET', '/v1/auth/token/lookup-self', { token: appToken })).json.data;
  const call = (p, token, body) => request(server, 'PUT', `/v1/auth/token/${p}`, { token, body });

  const found = await call('lookup-accessor', rootToken, { accessor });
  assert.equal(found.status, 200);
  assert.deepEqual([found.json.data.id, found.json.data.accessor, found.json.data.policies, found.json.data.path], ['', accessor, ['default', 'quorvel-policy'], 'auth/kubernetes/login']);
  assert.equal(found.json.data.renewable, true);
  assert.match(found.json.data.issue_time, /^\d{4}-\d\d-\d\dT/);
  const rootRecord = (await request(server, 'GET', '/v1/auth/token/lookup-self', { token: rootToken })).json.data;
  assert.deepEqual(['renewable' in rootRecord, 'issue_time' in rootRecord, rootRecord.expire_time], [false, false, null], 'the init root token as a real server shows it');

  const multi = (text) => ({ errors: [`1 error occurred:\n\t* ${text}\n\n`] });
  for (const [p, body, status, answer] of [
    ['lookup-accessor', {}, 400, multi('missing accessor')],
    ['lookup-accessor', { accessor: 'nope' }, 400, multi('invalid accessor')],
    ['revoke-accessor', {}, 400, multi('missing accessor')],
  ]) {
    const res = await call(p, rootToken, body);
    assert.deepEqual([res.status, res.json], [status, answer], `${p} ${JSON.stringify(body)}`);
  }
  for (const p of ['lookup-accessor', 'revoke-accessor']) {
    const res = await call(p, appToken, { accessor });
    assert.deepEqual([res.status, res.json], [403, multi('permission denied')], `${p} with the default policy`);
  }

  assert.equal((await call('revoke-accessor', rootToken, { accessor })).status, 204);
  assert.equal((await request(server, 'GET', '/v1/auth/token/lookup-self', { token: appToken })).status, 403);
  const again = await call('revoke-accessor', rootToken, { accessor });
  assert.deepEqual([again.status, again.json.warnings], [200, ['No token found with this accessor']]);
  assert.equal((await call('lookup-accessor', rootToken, { accessor })).status, 400);
});

test('a TTL over the maximum lease is capped with a warning: the token store tune first, then the system setting', async (t) => {
  const { server, rootToken, login } = await withKubernetesLogin(t, '10h');
  const create = async (body) => (await request(server, 'PUT', '/v1/auth/token/create-orphan', { token: rootToken, body: { policies: ['default'], ...body } })).json;
  const capped = (asked, max) => [`TTL of "${asked}" exceeded the effective max_ttl of "${max}"; TTL value is capped accordingly`];

  const plain = await create({ ttl: '15m' });
  assert.deepEqual([plain.auth.lease_duration, plain.warnings], [900, null], 'under the 768h default');
  assert.match(plain.auth.accessor, /^[A-Za-z0-9]{24}$/);
  assert.deepEqual((await create({ ttl: '800h' })).warnings, capped('800h', '768h'));

  assert.equal((await control(server, 'POST', '/settings', { maxLeaseTtl: '2m' })).json.maxLeaseTtl, 120);
  const cases = [
    // [requested ttl, lease, warning]
    ['15m', 120, capped('15m', '2m')],
    [3601, 120, capped('1h1s', '2m')],
    ['2m', 120, null],
    ['1m', 60, null],
    [undefined, 120, null],
  ];
  for (const [ttl, lease, warnings] of cases) {
    const res = await create({ ttl });
    assert.deepEqual([res.auth.lease_duration, res.warnings], [lease, warnings], String(ttl));
  }
  const rootForever = await create({ policies: ['root'] });
  assert.deepEqual([rootForever.auth.lease_duration, rootForever.warnings], [0, null], 'a root token without a TTL is not capped');
  assert.equal((await create({ policies: ['root'], ttl: '15m' })).auth.lease_duration, 120);
  const loginToken = await login();
  const entry = server.validTokens().find((tk) => tk.id === loginToken);
  assert.equal(entry.expires - entry.issued, 120, 'logins are capped too');

  // The token store's own maximum wins over the system's, even above it.
  const tune = (body) => request(server, 'PUT', '/v1/sys/mounts/auth/token/tune', { token: rootToken, body });
  assert.equal((await tune({ max_lease_ttl: '90s' })).status, 204);
  const tuned = await request(server, 'GET', '/v1/sys/auth/token/tune', { token: rootToken });
  assert.deepEqual([tuned.json.data.max_lease_ttl, tuned.json.max_lease_ttl, tuned.json.data.token_type], [90, 90, 'default-service']);
  assert.deepEqual((await create({ ttl: '15m' })).warnings, capped('15m', '1m30s'));
  await tune({ max_lease_ttl: '10m' });
  assert.deepEqual((await create({ ttl: '15m' })).auth.lease_duration, 600);
  await tune({ max_lease_ttl: '0' });
  assert.equal((await request(server, 'GET', '/v1/sys/mounts/auth/token/tune', { token: rootToken })).json.data.max_lease_ttl, 120, 'back to the system maximum');
  const missing = await request(server, 'GET', '/v1/sys/mounts/nowhere/tune', { token: rootToken });
  assert.deepEqual([missing.status, missing.json], [400, { errors: ['cannot fetch sysview for path "nowhere/"'] }]);
});

test('?all=true lists every token made, in order, the revoked ones marked with how, across a restart', async (t) => {
  const { server, keys, rootToken, login } = await withKubernetesLogin(t, '1s');
  const put = (p, token, body, headers) => request(server, 'PUT', p, { token, body, headers });
  const expired = await login();
  const bySelf = await login();
  const byAccessor = await login();
  const regenerated = await generateRoot(server, keys);
  assert.equal((await put('/v1/sys/namespaces/team1', rootToken)).status, 200);
  const inNamespace = (await put('/v1/auth/token/create-orphan', rootToken, { policies: ['default'], ttl: '1h' }, { 'X-Vault-Namespace': 'team1' })).json.auth.client_token;
  assert.match(inNamespace, /\.[A-Za-z0-9]+$/, 'made inside team1');

  assert.equal((await put('/v1/auth/token/revoke-self', bySelf)).status, 204);
  const { accessor } = (await request(server, 'GET', '/v1/auth/token/lookup-self', { token: byAccessor })).json.data;
  assert.equal((await put('/v1/auth/token/revoke-accessor', rootToken, { accessor })).status, 204);
  assert.equal((await request(server, 'DELETE', '/v1/sys/namespaces/team1', { token: rootToken })).status, 204);
  await sleep(1100);

  const expected = [
    [rootToken, 'root', false, null],
    [expired, 'login', false, null],
    [bySelf, 'login', true, 'revoke-self'],
    [byAccessor, 'login', true, 'revoke-accessor'],
    [regenerated, 'root', false, null],
    [inNamespace, 'login', true, 'namespace deleted'],
  ];
  const all = await control(server, 'GET', '/tokens?all=true');
  assert.equal(all.status, 200);
  assert.deepEqual(all.json.map((tk) => [tk.id, tk.kind, tk.revoked, tk.revokedBy]), expected);
  assert.deepEqual(all.json.find((tk) => tk.id === bySelf).origin, 'auth/kubernetes/login');
  assert.deepEqual(all.json.find((tk) => tk.id === inNamespace).namespace, 'team1/');
  assert.deepEqual(server.issuedTokens(), all.json, 'the same list in-process');
  assert.deepEqual(server.validTokens().map((tk) => tk.id), [rootToken, regenerated], 'the plain listing: valid ones alone');

  for (const token of [bySelf, byAccessor, inNamespace]) {
    assert.equal((await request(server, 'GET', '/v1/auth/token/lookup-self', { token })).status, 403, 'a revoked token stays refused');
  }
  server.restart();
  assert.deepEqual(server.issuedTokens().map((tk) => [tk.id, tk.kind, tk.revoked, tk.revokedBy]), expected, 'kept in the storage');
});
