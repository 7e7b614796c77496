import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshServer, request, initAndUnseal } from './test_helpers.mjs';

async function unsealed(t) {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const call = (method, p, body) => request(server, method, p, { token: rootToken, body });
  return { server, call };
}

test('mounts: no secret/ at first, the kv version from the type or from options (strings or numbers), path conflicts refused', async (t) => {
  const { call } = await unsealed(t);
  const before = await call('GET', '/v1/sys/mounts');
  assert.deepEqual(Object.keys(before.json.data).sort(), ['cubbyhole/', 'identity/', 'sys/']);
  const cases = [
    // [path, mount body, options in the table, version]
    ['secret', { type: 'kv' }, {}, 1],
    ['one', { type: 'kv', options: { version: '1' } }, { version: '1' }, 1],
    ['kv2', { type: 'kv-v2' }, { version: '2' }, 2],
    ['text', { type: 'kv', options: { version: '2' } }, { version: '2' }, 2],
    ['number', { type: 'kv', options: { version: 2 } }, { version: '2' }, 2],
  ];
  for (const [p, body] of cases) assert.equal((await call('PUT', `/v1/sys/mounts/${p}`, body)).status, 204, p);
  const mounts = (await call('GET', '/v1/sys/mounts')).json.data;
  for (const [p, , options, version] of cases) {
    assert.deepEqual([mounts[`${p}/`].type, mounts[`${p}/`].options], ['kv', options], p);
    // The secret's members sent unwrapped: stored by version 1, refused by version 2.
    const write = await call('PUT', `/v1/${p}/data/webapp/app`, { password: 'x' });
    assert.deepEqual([write.status, write.json], version === 1 ? [204, null] : [400, { errors: ['no data provided'] }], p);
  }
  for (const [p, type] of [['secret', 'kv'], ['secret/inner', 'kv'], ['sys/x', 'kv']]) {
    const res = await call('PUT', `/v1/sys/mounts/${p}`, { type });
    assert.equal(res.status, 400, p);
    assert.match(res.json.errors[0], /^path is already in use at (secret|sys)\/$/);
  }
  assert.equal((await call('PUT', '/v1/sys/mounts/x', { type: 'nonsense' })).status, 400);
  assert.equal((await call('PUT', '/v1/sys/mounts/y', { type: 'kv', options: { version: { deep: 1 } } })).status, 400);
});

test('mounting an engine needs update on its path, enabling an auth method sudo as well', async (t) => {
  const { server, call } = await unsealed(t);
  const policy = 'path "sys/mounts/*" { capabilities = ["create", "update"] }\npath "sys/auth/*" { capabilities = ["create", "update"] }';
  await call('PUT', '/v1/sys/policy/mounter', { policy });
  await call('PUT', '/v1/sys/auth/kubernetes', { type: 'kubernetes' });
  await call('PUT', '/v1/auth/kubernetes/config', { kubernetes_host: 'https://kubernetes.default.svc' });
  await call('PUT', '/v1/auth/kubernetes/role/ops', { bound_service_account_names: 'ops', bound_service_account_namespaces: 'default', policies: 'mounter' });
  server.registerServiceAccountToken({ jwt: 'ops-jwt', serviceAccount: 'ops' });
  const token = (await request(server, 'PUT', '/v1/auth/kubernetes/login', { body: { jwt: 'ops-jwt', role: 'ops' } })).json.auth.client_token;
  assert.equal((await request(server, 'PUT', '/v1/sys/mounts/secret', { token, body: { type: 'kv' } })).status, 204);
  const auth = await request(server, 'PUT', '/v1/sys/auth/cert', { token, body: { type: 'cert' } });
  assert.deepEqual([auth.status, auth.json], [403, { errors: ['1 error occurred:\n\t* permission denied\n\n'] }]);
});

test('kv version 1 keeps values byte for byte, lists, and answers 404 when missing', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv' });
  const body = '{"big": 123456789012345678901234567890, "f": 1.50, "nested": {"n": -0.0e1}, "s": "x y"}';
  assert.equal((await call('PUT', '/v1/secret/data/webapp/app/db', body)).status, 204);
  const read = await call('GET', '/v1/secret/data/webapp/app/db');
  assert.equal(read.status, 200);
  assert.match(read.text, /"data":\{"big":123456789012345678901234567890,"f":1.50,"nested":\{"n":-0.0e1\},"s":"x y"\}/);
  assert.equal(server.state.kvRaw['secret/']['data/webapp/app/db'], '{"big":123456789012345678901234567890,"f":1.50,"nested":{"n":-0.0e1},"s":"x y"}');
  await call('PUT', '/v1/secret/data/webapp/top', { a: 1 });
  const list = await call('GET', '/v1/secret/data/webapp?list=true');
  assert.deepEqual(list.json.data.keys, ['app/', 'top']);
  assert.deepEqual([(await call('GET', '/v1/secret/data/none')).status, (await call('GET', '/v1/secret/data/none')).json], [404, { errors: [] }]);
  assert.equal((await call('GET', '/v1/secret/empty?list=true')).status, 404);
  for (const bad of ['{"a":', '{}', '[1]']) assert.equal((await call('PUT', '/v1/secret/bad', bad)).status, 400, bad);
});

test('kv version 2 takes the secret under "data" only, versions it and answers 404 for what it does not hold', async (t) => {
  const { call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv', options: { version: '2' } });
  const refusals = [
    ['{"a":1}', 'no data provided'],
    ['{}', 'no data provided'],
    ['', 'no data provided'],
    ['{"data":null}', 'no data provided'],
    ['{"data":"text"}', 'Field validation failed: error converting input text for field "data": \'\' expected a map, got \'string\''],
  ];
  for (const [body, message] of refusals) {
    const res = await call('PUT', '/v1/secret/data/webapp/app', body);
    assert.deepEqual([res.status, res.json], [400, { errors: [message] }], body);
  }
  const first = await call('PUT', '/v1/secret/data/webapp/app', '{"data":{"n":9007199254740993},"user":"x","password":"y"}');
  assert.deepEqual([first.json.data.version, first.json.warnings], [1, ['Endpoint ignored these unrecognized parameters: [password user]']]);
  const second = await call('PUT', '/v1/secret/data/webapp/app', { data: { n: 2 } });
  assert.deepEqual([second.json.data.version, second.json.warnings], [2, null]);
  const latest = await call('GET', '/v1/secret/data/webapp/app');
  assert.deepEqual([latest.json.data.data, latest.json.data.metadata.version], [{ n: 2 }, 2]);
  const old = await call('GET', '/v1/secret/data/webapp/app?version=1');
  assert.match(old.text, /"data":\{"n":9007199254740993\}/);
  assert.deepEqual((await call('GET', '/v1/secret/metadata/webapp?list=true')).json.data.keys, ['app']);

  for (const p of ['/v1/secret/data/webapp/none', '/v1/secret/data/webapp/app?version=9', '/v1/secret/metadata/none']) {
    const res = await call('GET', p);
    assert.deepEqual([res.status, res.json], [404, { errors: [] }], p);
  }
  assert.equal((await call('DELETE', '/v1/secret/data/webapp/app')).status, 204);
  const deleted = await call('GET', '/v1/secret/data/webapp/app');
  assert.deepEqual([deleted.status, deleted.json.data.data, deleted.json.data.metadata.version], [404, null, 2], 'metadata kept under a 404');
  assert.notEqual(deleted.json.data.metadata.deletion_time, '');
});

test('an answer asked for with X-Vault-Wrap-TTL comes wrapped and unwraps once', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv' });
  await call('PUT', '/v1/secret/app', { k: 'v' });
  const token = server.state.tokens[0].id;
  const wrapped = await request(server, 'GET', '/v1/secret/app', { token, headers: { 'X-Vault-Wrap-TTL': '5m' } });
  assert.equal(wrapped.json.data, null);
  assert.deepEqual([wrapped.json.wrap_info.ttl, wrapped.json.wrap_info.creation_path], [300, 'secret/app']);
  const unwrap = () => request(server, 'PUT', '/v1/sys/wrapping/unwrap', { token: wrapped.json.wrap_info.token });
  assert.deepEqual((await unwrap()).json.data, { k: 'v' });
  assert.equal((await unwrap()).status, 400, 'single use');
});

test('percent-encoded and uncleaned paths reach the same secret', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv' });
  assert.equal((await call('PUT', '/v1/secret/data/webapp/a%20b', { k: 1 })).status, 204);
  assert.equal((await call('GET', '/v1/secret//data/webapp/a%20b/')).json.data.k, 1);
  assert.deepEqual(Object.keys(server.state.kv['secret/']), ['data/webapp/a b']);
  assert.equal(server.journal.at(-1).path, '/v1/secret//data/webapp/a%20b/', 'the journal keeps the wire form');
});

test('sys/internal/ui/mounts tells the engine and its version to any token with a right below the mount, as the CLIs ask it', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv', options: { version: '2' } });
  await call('PUT', '/v1/sys/mounts/plain', { type: 'kv' });
  await call('PUT', '/v1/sys/policy/quorvel-policy', { policy: 'path "secret/data/*" { capabilities = ["create", "read", "update", "delete", "list"] }' });
  await call('PUT', '/v1/sys/auth/kubernetes', { type: 'kubernetes' });
  await call('PUT', '/v1/auth/kubernetes/config', { kubernetes_host: 'https://kubernetes.default.svc' });
  await call('PUT', '/v1/auth/kubernetes/role/webapp', { bound_service_account_names: 'webapp', bound_service_account_namespaces: 'default', policies: 'quorvel-policy' });
  server.registerServiceAccountToken({ jwt: 'app-jwt', serviceAccount: 'webapp' });
  const app = (await request(server, 'PUT', '/v1/auth/kubernetes/login', { body: { jwt: 'app-jwt', role: 'webapp' } })).json.auth.client_token;
  const ask = (p, token) => request(server, 'GET', `/v1/sys/internal/ui/mounts/${p}`, { token });

  // The mount serving a path, whatever part of it is asked for.
  for (const p of ['secret', 'secret/', 'secret/data/webapp/app/db']) {
    const res = await ask(p, app);
    assert.equal(res.status, 200, p);
    assert.deepEqual([res.json.data.path, res.json.data.type, res.json.data.options], ['secret/', 'kv', { version: '2' }], p);
  }
  assert.deepEqual((await ask('plain/x', server.state.tokens[0].id)).json.data.options, {});
  // A mount the token has no right below, and a path without a mount, look alike.
  const refused = (p) => ({ errors: [`preflight capability check returned 403, please ensure client's policies grant access to path "${p}"`] });
  for (const [p, shown] of [['plain', 'plain/'], ['nosuch/x', 'nosuch/x/']]) {
    const res = await ask(p, app);
    assert.deepEqual([res.status, res.json], [403, refused(shown)], p);
  }
  // Without a token: the mount is there, the request is refused plainly.
  const bare = await ask('secret', undefined);
  assert.deepEqual([bare.status, bare.json], [403, { errors: ['permission denied'] }]);
});

test('answers as a real server frames them; the wrap TTL is read on every request but the raw ones', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv' });
  await call('PUT', '/v1/secret/app', '{"k":"a<b>&c\u2028"}');
  const read = await call('GET', '/v1/secret/app');
  assert.ok(read.text.endsWith('}\n'), 'a closing line break');
  assert.match(read.text, /"k":"a\\u003cb\\u003e\\u0026c\\u2028"/);
  assert.equal(read.json.data.k, 'a<b>&c\u2028');
  assert.equal((await request(server, 'GET', '/v1/sys/health')).text.at(-1), '\n');

  const token = server.state.tokens[0].id;
  const withTtl = (ttl, method, p, options = {}) => request(server, method, p, { ...options, headers: { 'X-Vault-Wrap-TTL': ttl } });
  const refused = (detail) => [400, { errors: [`error parsing X-Vault-Wrap-TTL header: ${detail}`] }];
  for (const [ttl, detail] of [
    ['soon', 'time: invalid duration "soon"'],
    ['5x', 'time: unknown unit "x" in duration "5x"'],
    ['5.5', 'time: missing unit in duration "5.5"'],
    ['-5m', 'requested wrap ttl cannot be negative'],
  ]) {
    for (const [method, p, options] of [['GET', '/v1/secret/app', { token }], ['PUT', '/v1/sys/policy/p', { token, body: { policy: '' } }], ['GET', '/v1/sys/mounts', {}]]) {
      const res = await withTtl(ttl, method, p, options);
      assert.deepEqual([res.status, res.json], refused(detail), `${ttl} ${method} ${p}`);
    }
  }
  for (const p of ['/v1/sys/health', '/v1/sys/seal-status']) assert.equal((await withTtl('soon', 'GET', p)).status, 200, p);
  // Zero, or white space, asks for no wrapping.
  for (const ttl of ['0', '0s', ' ']) assert.deepEqual((await withTtl(ttl, 'GET', '/v1/secret/app', { token })).json.data, { k: 'a<b>&c\u2028' }, ttl);
  const wrapped = await withTtl('1h30m', 'GET', '/v1/secret/app', { token });
  assert.deepEqual([wrapped.json.request_id, wrapped.json.wrap_info.ttl], ['', 5400]);
});

test('kv version 2 check-and-set: options.cas against the current version, required by the engine or by one key', async (t) => {
  const { call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv-v2' });
  const write = (key, cas, data = { n: 1 }) => call('PUT', `/v1/secret/data/${key}`, { data, ...(cas === undefined ? {} : { options: { cas } }) });
  const refusal = (text) => [400, { errors: [text] }];
  const mismatch = refusal('check-and-set parameter did not match the current version');
  const required = refusal('check-and-set parameter required for this call');
  const answer = (res) => (res.status === 200 ? [200, res.json.data.version] : [res.status, res.json]);

  const steps = [
    // [key, cas, expected]
    ['a', 1, mismatch],
    ['a', 0, [200, 1]],
    ['a', 0, mismatch],
    ['a', 1, [200, 2]],
    ['a', '2', [200, 3]],
    ['a', 'x', refusal('error parsing check-and-set parameter')],
    ['a', undefined, [200, 4]],
  ];
  for (const [key, cas, expected] of steps) assert.deepEqual(answer(await write(key, cas)), expected, `${key} cas ${cas}`);
  const read = await call('GET', '/v1/secret/data/a');
  assert.deepEqual([read.json.data.data, read.json.data.metadata.version], [{ n: 1 }, 4]);

  assert.equal((await call('PUT', '/v1/secret/config', { cas_required: true })).status, 204);
  assert.equal((await call('GET', '/v1/secret/config')).json.data.cas_required, true);
  assert.deepEqual(answer(await write('a')), required);
  assert.deepEqual(answer(await write('b')), required);
  assert.deepEqual(answer(await call('PUT', '/v1/secret/data/b', { data: { n: 1 }, options: {} })), required);
  assert.deepEqual(answer(await write('b', 0)), [200, 1]);

  // Required by one key only, even before its first version.
  await call('PUT', '/v1/secret/config', { cas_required: false });
  assert.deepEqual(answer(await write('b')), [200, 2]);
  assert.equal((await call('PUT', '/v1/secret/metadata/c', { cas_required: true })).status, 204);
  const meta = (await call('GET', '/v1/secret/metadata/c')).json.data;
  assert.deepEqual([meta.cas_required, meta.current_version, meta.versions], [true, 0, {}]);
  assert.deepEqual([(await call('GET', '/v1/secret/data/c')).status], [404]);
  assert.deepEqual(answer(await write('c')), required);
  assert.deepEqual(answer(await write('c', 1)), mismatch);
  assert.deepEqual(answer(await write('c', 0)), [200, 1]);
  await call('PUT', '/v1/secret/metadata/c', { max_versions: 3 });
  assert.deepEqual([(await call('GET', '/v1/secret/metadata/c')).json.data.cas_required], [true], 'a later settings write keeps it');
  assert.deepEqual(answer(await write('b')), [200, 3], 'other keys unaffected');
});
