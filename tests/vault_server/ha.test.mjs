import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { freshServer, request, h2Requests, initAndUnseal, control, tempDir } from './test_helpers.mjs';
import { issueCertificate } from './tls.mjs';

// An initialised, unsealed active node and a forwarding standby on its storage.
async function cluster(t, forwardTo) {
  const active = await freshServer(t);
  const { keys, rootToken } = await initAndUnseal(active);
  const standby = await freshServer(t, { dir: active.vault.dir, forwardTo: forwardTo === undefined ? active.address : forwardTo });
  return { active, standby, keys, rootToken };
}

test('a forwarding standby has its own seal and answers the seal endpoints, leader and health itself', async (t) => {
  const { active, standby, keys, rootToken } = await cluster(t);
  const sealedHealth = await request(standby, 'GET', '/v1/sys/health');
  assert.deepEqual([sealedHealth.status, sealedHealth.json.initialized, sealedHealth.json.sealed, sealedHealth.json.standby], [503, true, true, true]);
  assert.deepEqual([(await request(standby, 'GET', '/v1/sys/seal-status')).json.t], [3], 'the shared storage\'s seal configuration');
  assert.deepEqual([(await request(standby, 'GET', '/v1/sys/init')).json], [{ initialized: true }]);
  const sealedRead = await request(standby, 'GET', '/v1/sys/mounts', { token: rootToken });
  assert.deepEqual([sealedRead.status, sealedRead.json], [503, { errors: ['Vault is sealed'] }], 'nothing is forwarded while sealed');
  assert.equal((await request(standby, 'GET', '/v1/sys/leader')).status, 503);

  for (const key of keys.slice(0, 3)) await request(standby, 'PUT', '/v1/sys/unseal', { body: { key } });
  const health = await request(standby, 'GET', '/v1/sys/health');
  assert.deepEqual([health.status, health.json.sealed, health.json.standby, health.json.ha_connection_healthy, health.json.cluster_id], [429, false, true, true, active.vault.store.clusterId]);
  assert.equal((await request(standby, 'GET', '/v1/sys/health?standbyok=true')).status, 200);
  const leader = (await request(standby, 'GET', '/v1/sys/leader')).json;
  assert.deepEqual([leader.ha_enabled, leader.is_self, leader.leader_address, 'active_time' in leader], [true, false, active.address, false]);
  const own = (await request(active, 'GET', '/v1/sys/leader')).json;
  assert.deepEqual([own.is_self, own.leader_address, typeof own.active_time], [true, active.address, 'string']);

  // Its seal is its own: sealing it leaves the active node alone, and back.
  await control(standby, 'POST', '/seal');
  assert.deepEqual([(await request(standby, 'GET', '/v1/sys/health')).status, (await request(active, 'GET', '/v1/sys/health')).status], [503, 200]);
  await control(standby, 'POST', '/restart');
  assert.equal(standby.state.sealed, true, 'a restarted standby is sealed');
  assert.equal(active.state.sealed, false);
});

test('a forwarding standby passes every other request to the active node and its answer back unchanged', async (t) => {
  const { active, standby, keys, rootToken } = await cluster(t);
  active.journal.length = 0;
  for (const key of keys.slice(0, 3)) await request(standby, 'PUT', '/v1/sys/unseal', { body: { key } });
  const call = (server, method, p, body) => request(server, method, p, { token: rootToken, body });

  assert.equal((await call(standby, 'PUT', '/v1/sys/mounts/secret', { type: 'kv-v2' })).status, 204);
  assert.equal((await call(standby, 'PUT', '/v1/secret/data/app', { data: { user: 'a<b' } })).status, 200);
  const direct = await call(active, 'GET', '/v1/secret/data/app');
  const forwarded = await call(standby, 'GET', '/v1/secret/data/app');
  assert.equal(forwarded.status, 200);
  assert.equal(forwarded.text.replace(/"request_id":"[^"]+"/, ''), direct.text.replace(/"request_id":"[^"]+"/, ''), 'the same bytes but the request id');
  assert.equal(forwarded.headers['content-type'], 'application/json');
  const refused = await request(standby, 'GET', '/v1/sys/mounts');
  assert.deepEqual([refused.status, refused.json], [403, { errors: ['permission denied'] }], 'refusals too');
  const [list] = await h2Requests(standby, [{ method: 'LIST', path: '/v1/secret/metadata', token: rootToken }]);
  assert.deepEqual([list.status, list.json.data.keys], [200, ['app']]);

  const seen = active.journal.filter((e) => e.path.startsWith('/v1/secret/')).map((e) => `${e.method} ${e.path}`);
  assert.deepEqual(seen, ['PUT /v1/secret/data/app', 'GET /v1/secret/data/app', 'GET /v1/secret/data/app', 'GET /v1/secret/metadata'], 'the active node served them');
  assert.ok(!active.journal.some((e) => e.path === '/v1/sys/unseal'), 'the standby unsealed itself');

  // A certificate login through the standby: the active node sees the client's certificate.
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const client = issueCertificate({ dir, name: 'client', caCert: active.caCert, caKey: active.caKey });
  await call(standby, 'PUT', '/v1/sys/auth/cert', { type: 'cert' });
  await call(standby, 'PUT', '/v1/auth/cert/certs/webapp', { certificate: fs.readFileSync(client.cert, 'utf8'), token_policies: 'default' });
  const login = await request(standby, 'PUT', '/v1/auth/cert/login', { body: { name: 'webapp' }, ...client });
  assert.equal(login.status, 200, login.text);
  assert.equal(active.journal.at(-1).clientCert, fs.readFileSync(client.cert, 'utf8'));
  assert.equal((await request(standby, 'PUT', '/v1/auth/cert/login', { body: { name: 'webapp' } })).status, 400, 'and none without one');
});

test('a standby without an active node, or removed from its cluster, forwards nothing', async (t) => {
  const { active, standby, keys, rootToken } = await cluster(t, 'none');
  for (const key of keys.slice(0, 3)) await request(standby, 'PUT', '/v1/sys/unseal', { body: { key } });
  const notFound = [500, { errors: ['local node not active but active cluster node not found'] }];
  const orphan = await request(standby, 'GET', '/v1/sys/mounts', { token: rootToken });
  assert.deepEqual([orphan.status, orphan.json], notFound);
  assert.deepEqual([(await request(standby, 'GET', '/v1/sys/leader')).json.leader_address], ['']);
  assert.equal((await request(standby, 'GET', '/v1/sys/health')).json.ha_connection_healthy, false);

  assert.deepEqual((await control(standby, 'POST', '/cluster', { active: active.address })).json, { active: active.address, removed: false });
  assert.equal((await request(standby, 'GET', '/v1/sys/mounts', { token: rootToken })).status, 200);

  await control(standby, 'POST', '/cluster', { removed: true });
  const health = await request(standby, 'GET', '/v1/sys/health');
  assert.deepEqual([health.status, health.json.removed_from_cluster, health.json.standby], [530, true, true]);
  assert.equal((await request(standby, 'GET', '/v1/sys/health?removedcode=299')).status, 299);
  const removed = await request(standby, 'GET', '/v1/sys/mounts', { token: rootToken });
  assert.deepEqual([removed.status, removed.json], notFound);
  assert.equal((await control(active, 'GET', '/cluster')).status, 400, 'only a forwarding standby has a cluster view');
});
