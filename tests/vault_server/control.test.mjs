import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { freshServer, request, h2Requests, initAndUnseal, tempDir, control } from './test_helpers.mjs';
import { issueCertificate } from './tls.mjs';

test('the journal records each request with protocol, connection and client certificate', async (t) => {
  const server = await freshServer(t);
  await h2Requests(server, [{ path: '/v1/sys/health?standbycode=299&x=1' }, { path: '/v1/sys/seal-status' }]);
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const client = issueCertificate({ dir, name: 'client', caCert: server.caCert, caKey: server.caKey });
  await request(server, 'PUT', '/v1/sys/unseal', { body: '{"key" : "abc"}', ...client, headers: { 'X-Vault-Request': 'true' } });

  const journal = (await control(server, 'GET', '/journal')).json;
  assert.equal(journal.length, 3);
  const [first, second, third] = journal;
  assert.deepEqual([first.method, first.path, first.rawQuery, first.query], ['GET', '/v1/sys/health', 'standbycode=299&x=1', { standbycode: '299', x: '1' }]);
  assert.deepEqual([first.protocol, first.status, first.clientCert], ['h2', 501, null]);
  assert.equal(second.connection, first.connection, 'one HTTP/2 connection for both');
  assert.equal(third.protocol, 'http/1.1');
  assert.notEqual(third.connection, first.connection);
  assert.equal(third.body, '{"key" : "abc"}', 'body kept exactly');
  assert.equal(third.headers['x-vault-request'], 'true');
  assert.equal(third.clientCert, fs.readFileSync(client.cert, 'utf8'));
  assert.equal(third.status, 400);

  await control(server, 'DELETE', '/journal');
  assert.deepEqual((await control(server, 'GET', '/journal')).json, []);
});

test('rules answer the nth matching request, drop, delay and redirect', async (t) => {
  const server = await freshServer(t);
  const rule = await control(server, 'POST', '/rules', { method: 'GET', path: '/v1/sys/health', nth: 2, times: 2, status: 502, rawBody: 'bad gateway' });
  assert.equal(typeof rule.json.id, 'number');
  const statuses = [];
  for (let i = 0; i < 4; i++) statuses.push((await request(server, 'GET', '/v1/sys/health')).status);
  assert.deepEqual(statuses, [501, 502, 502, 501]);

  server.addRule({ method: 'PUT', path: '*', status: 200, body: { sealed: false }, headers: { 'x-fault': 'yes' } });
  const faked = await request(server, 'PUT', '/v1/sys/unseal', { body: {} });
  assert.deepEqual([faked.json, faked.headers['x-fault']], [{ sealed: false }, 'yes']);

  server.addRule({ method: '*', path: '/v1/sys/seal-status', drop: true });
  await assert.rejects(request(server, 'GET', '/v1/sys/seal-status'));

  server.addRule({ path: '/v1/sys/init', delayMs: 300 });
  const started = Date.now();
  const delayed = await request(server, 'GET', '/v1/sys/init');
  assert.ok(Date.now() - started >= 280, 'delayed');
  assert.deepEqual(delayed.json, { initialized: false }, 'then answered by the emulation');

  server.addRule({ path: '/v1/sys/health', redirect: 'https://127.0.0.1:1/v1/sys/health', times: 0 });
  const redirected = await request(server, 'GET', '/v1/sys/health');
  assert.deepEqual([redirected.status, redirected.headers.location], [307, 'https://127.0.0.1:1/v1/sys/health']);

  await control(server, 'DELETE', '/rules');
  assert.equal((await request(server, 'GET', '/v1/sys/health')).status, 501);
  const dropped = server.journal.find((e) => e.path === '/v1/sys/seal-status');
  assert.deepEqual([dropped.status, dropped.dropped], [0, true]);
});

test('control API: state, seal, restart and service-account tokens', async (t) => {
  const server = await freshServer(t);
  await initAndUnseal(server);
  assert.equal((await control(server, 'GET', '/state')).json.sealed, false);
  assert.equal((await control(server, 'POST', '/seal')).json.sealed, true);
  assert.equal((await request(server, 'GET', '/v1/sys/health')).status, 503);
  const restarted = (await control(server, 'POST', '/restart')).json;
  assert.deepEqual([restarted.initialized, restarted.sealed], [true, true]);
  assert.equal((await control(server, 'POST', '/k8s/tokens', { jwt: 'abc', namespace: 'ns' })).status, 200);
  assert.equal((await control(server, 'POST', '/k8s/tokens', {})).status, 400);
  assert.equal((await control(server, 'GET', '/nothing')).status, 404);
});

test('a standby answers health itself and redirects everything else to the active node', async (t) => {
  const active = await freshServer(t);
  const { rootToken } = await initAndUnseal(active);
  const standby = await freshServer(t, { standbyOf: active.address });
  const health = await request(standby, 'GET', '/v1/sys/health');
  assert.equal(health.status, 429);
  assert.deepEqual([health.json.initialized, health.json.sealed, health.json.standby, health.json.ha_connection_healthy], [true, false, true, true]);
  assert.equal((await request(standby, 'GET', '/v1/sys/health?standbycode=299')).status, 299);
  assert.equal((await request(standby, 'GET', '/v1/sys/health?standbyok=true')).status, 200);
  const redirect = await request(standby, 'GET', '/v1/sys/mounts?list=true', { token: rootToken });
  assert.deepEqual([redirect.status, redirect.headers.location], [307, `${active.address}/v1/sys/mounts?list=true`]);
  assert.equal((await request(standby, 'PUT', '/v1/sys/unseal', { body: {} })).status, 307);
  assert.equal((await request(active, 'GET', '/v1/sys/health')).status, 200);
});
