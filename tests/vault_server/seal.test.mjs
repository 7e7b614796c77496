import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshServer, request, initAndUnseal, INIT_BODY, tempDir } from './test_helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

test('init validates the seal configuration', async (t) => {
  const server = await freshServer(t);
  const cases = [
    [{ secret_shares: 0, secret_threshold: 0 }, /shares must be at least one/],
    [{ secret_shares: 3, secret_threshold: 0 }, /threshold must be at least one/],
    [{ secret_shares: 3, secret_threshold: 4 }, /threshold cannot be larger than shares/],
    [{ secret_shares: 5, secret_threshold: 1 }, /threshold must be greater than one for multiple shares/],
    [{ secret_shares: 256, secret_threshold: 3 }, /shares must be less than 256/],
  ];
  for (const [fields, message] of cases) {
    const res = await request(server, 'PUT', '/v1/sys/init', { body: { ...INIT_BODY, ...fields } });
    assert.equal(res.status, 400, JSON.stringify(fields));
    assert.match(res.json.errors[0], message);
  }
  assert.equal(server.state.initialized, false);
});

test('init answers shares and a root token, leaves the server sealed and refuses a second init', async (t) => {
  const server = await freshServer(t);
  const res = await request(server, 'PUT', '/v1/sys/init', { body: INIT_BODY });
  assert.equal(res.status, 200);
  assert.equal(res.json.keys.length, 5);
  assert.ok(res.json.keys_base64.every((k) => k.length === 44));
  assert.ok(res.json.keys.every((k) => /^[0-9a-f]{66}$/.test(k)));
  assert.match(res.json.root_token, /^hvs\.[A-Za-z0-9]{24}$/);
  const again = await request(server, 'PUT', '/v1/sys/init', { body: INIT_BODY });
  assert.deepEqual([again.status, again.json], [400, { errors: ['Vault is already initialized'] }]);
  const health = await request(server, 'GET', '/v1/sys/health');
  assert.equal(health.status, 503);
  assert.equal(health.json.initialized, true);
  assert.equal(health.json.sealed, true);
  // While sealed every other endpoint answers 503.
  const auth = await request(server, 'GET', '/v1/sys/auth', { token: res.json.root_token });
  assert.deepEqual([auth.status, auth.json], [503, { errors: ['Vault is sealed'] }]);
});

test('unseal counts progress, accepts hex and base64, and resets on a wrong combination', async (t) => {
  const server = await freshServer(t);
  const init = (await request(server, 'PUT', '/v1/sys/init', { body: INIT_BODY })).json;
  const other = (await request(await freshServer(t), 'PUT', '/v1/sys/init', { body: INIT_BODY })).json;
  const unseal = (body) => request(server, 'PUT', '/v1/sys/unseal', { body });

  const bad = await unseal({ key: 'not a key!' });
  assert.deepEqual([bad.status, bad.json], [400, { errors: ["'key' must be a valid hex or base64 string"] }]);

  // Two right shares and one of another server's: combination fails, progress resets.
  assert.equal((await unseal({ key: init.keys_base64[0] })).json.progress, 1);
  assert.equal((await unseal({ key: init.keys_base64[0] })).json.progress, 1, 'a repeated share is not counted');
  assert.equal((await unseal({ key: init.keys[1] })).json.progress, 2);
  const wrong = await unseal({ key: other.keys_base64[2] });
  assert.equal(wrong.status, 400);
  assert.equal(server.state.unsealProgress, 0);

  const first = await unseal({ key: init.keys_base64[4] });
  assert.equal(first.json.sealed, true);
  assert.equal(first.json.t, 3);
  assert.equal(first.json.n, 5);
  assert.match(first.json.nonce, /^[0-9a-f-]{36}$/);
  assert.equal((await unseal({ reset: true })).json.progress, 0);

  for (const key of [init.keys[2], init.keys_base64[0]]) assert.equal((await unseal({ key })).json.sealed, true);
  const done = await request(server, 'POST', '/v1/sys/unseal', { body: { key: init.keys_base64[3] } }); // POST works like PUT
  assert.equal(done.status, 200);
  assert.equal(done.json.sealed, false);
  assert.equal(done.json.progress, 0);
  assert.equal((await request(server, 'GET', '/v1/sys/health')).status, 200);
});

test('health codes follow the query parameters', async (t) => {
  const server = await freshServer(t);
  const codes = '?uninitcode=299&sealedcode=298&standbycode=297';
  assert.equal((await request(server, 'GET', `/v1/sys/health${codes}`)).status, 299);
  const { rootToken } = await initAndUnseal(server);
  server.seal();
  assert.equal((await request(server, 'GET', `/v1/sys/health${codes}`)).status, 298);
  assert.equal((await request(server, 'GET', '/v1/sys/health?sealedcode=x')).status, 400);
  assert.ok(rootToken);
});

test('a restart comes back initialised and sealed, with the stored state kept', async (t) => {
  const server = await freshServer(t);
  const { keys, rootToken } = await initAndUnseal(server);
  await request(server, 'PUT', '/v1/sys/mounts/secret', { token: rootToken, body: { type: 'kv' } });
  await request(server, 'PUT', '/v1/sys/unseal', { body: { key: keys[0] } });
  server.restart();
  assert.equal(server.state.initialized, true);
  assert.equal(server.state.sealed, true);
  assert.equal(server.state.unsealProgress, 0);
  for (const key of keys.slice(2)) await request(server, 'PUT', '/v1/sys/unseal', { body: { key } });
  const mounts = await request(server, 'GET', '/v1/sys/mounts', { token: rootToken });
  assert.equal(mounts.json.data['secret/'].type, 'kv');
});

test('the program restarted on the same directory is initialised and sealed', async (t) => {
  const dir = tempDir();
  const start = async () => {
    const child = spawn(process.execPath, [path.join(here, 'main.mjs'), '--dir', dir], { stdio: ['pipe', 'pipe', 'inherit'] });
    const [line] = await once(child.stdout, 'data');
    const info = JSON.parse(line.toString().split('\n')[0]);
    assert.deepEqual(Object.keys(info), ['port', 'controlPort', 'address', 'caCert', 'caKey']);
    assert.equal(info.address, `https://127.0.0.1:${info.port}`);
    return { child, server: { ...info } };
  };
  const first = await start();
  await initAndUnseal(first.server);
  first.child.kill('SIGTERM');
  assert.equal((await once(first.child, 'exit'))[0], 0);

  const second = await start();
  t.after(() => second.child.kill());
  const health = await request(second.server, 'GET', '/v1/sys/health');
  assert.deepEqual([health.status, health.json.initialized, health.json.sealed], [503, true, true]);
  assert.equal(second.server.caCert, first.server.caCert);
  // Closing stdin ends the server, as when its parent dies.
  second.child.stdin.end();
  assert.equal((await once(second.child, 'exit'))[0], 0);
});
