import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshServer, request, initAndUnseal } from './test_helpers.mjs';

async function unsealed(t) {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const call = (method, p, body) => request(server, method, p, { token: rootToken, body });
  return { server, call };
}

test('mounts: no secret/ at first, kv mounts as version 1, kv-v2 as version 2, path conflicts refused', async (t) => {
  const { call } = await unsealed(t);
  const before = await call('GET', '/v1/sys/mounts');
  assert.deepEqual(Object.keys(before.json.data).sort(), ['cubbyhole/', 'identity/', 'sys/']);
  assert.equal((await call('PUT', '/v1/sys/mounts/secret', { type: 'kv' })).status, 204);
  assert.equal((await call('PUT', '/v1/sys/mounts/kv2', { type: 'kv-v2' })).status, 204);
  assert.equal((await call('PUT', '/v1/sys/mounts/opts', { type: 'kv', options: { version: '2' } })).status, 204);
  const mounts = (await call('GET', '/v1/sys/mounts')).json.data;
  assert.deepEqual([mounts['secret/'].type, mounts['secret/'].options], ['kv', null]);
  assert.deepEqual([mounts['kv2/'].type, mounts['kv2/'].options], ['kv', { version: '2' }]);
  assert.deepEqual(mounts['opts/'].options, { version: '2' });
  for (const [p, type] of [['secret', 'kv'], ['secret/inner', 'kv'], ['sys/x', 'kv']]) {
    const res = await call('PUT', `/v1/sys/mounts/${p}`, { type });
    assert.equal(res.status, 400, p);
    assert.match(res.json.errors[0], /^path is already in use at (secret|sys)\/$/);
  }
  assert.equal((await call('PUT', '/v1/sys/mounts/x', { type: 'nonsense' })).status, 400);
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
  assert.equal((await call('PUT', '/v1/secret/bad', '{"a":')).status, 400);
});

test('kv version 2 wraps data and versions it', async (t) => {
  const { call } = await unsealed(t);
  await call('PUT', '/v1/sys/mounts/secret', { type: 'kv', options: { version: '2' } });
  const none = await call('PUT', '/v1/secret/data/app', { a: 1 });
  assert.deepEqual([none.status, none.json.errors], [400, ['no data provided']]);
  const first = await call('PUT', '/v1/secret/data/app', '{"data":{"n":9007199254740993}}');
  assert.equal(first.json.data.version, 1);
  assert.equal((await call('PUT', '/v1/secret/data/app', { data: { n: 2 } })).json.data.version, 2);
  const latest = await call('GET', '/v1/secret/data/app');
  assert.deepEqual([latest.json.data.data, latest.json.data.metadata.version], [{ n: 2 }, 2]);
  const old = await call('GET', '/v1/secret/data/app?version=1');
  assert.match(old.text, /"data":\{"n":9007199254740993\}/);
  assert.deepEqual((await call('GET', '/v1/secret/metadata?list=true')).json.data.keys, ['app']);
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
