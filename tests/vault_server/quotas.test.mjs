import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { freshServer, request, initAndUnseal } from './test_helpers.mjs';
import { applyQuota } from './quotas.mjs';

async function unsealed(t) {
  const server = await freshServer(t);
  const { rootToken } = await initAndUnseal(server);
  const call = (method, p, body) => request(server, method, p, { token: rootToken, body });
  return { server, rootToken, call };
}

const exceeded = (p) => ({ errors: [`request path "${p}": rate limit quota exceeded`] });

test('rate-limit quotas are written, read, listed and deleted, with a real server\'s refusals', async (t) => {
  const { call } = await unsealed(t);
  assert.deepEqual((await call('GET', '/v1/sys/quotas/rate-limit?list=true')).status, 404, 'none yet');
  assert.equal((await call('PUT', '/v1/sys/quotas/rate-limit/global', { rate: 100, interval: '1s' })).status, 204);
  assert.equal((await call('PUT', '/v1/sys/mounts/secret', { type: 'kv' })).status, 204);
  assert.equal((await call('PUT', '/v1/sys/quotas/rate-limit/kv', { rate: '2', interval: '1m', path: 'secret' })).status, 204);
  const read = await call('GET', '/v1/sys/quotas/rate-limit/kv');
  assert.deepEqual(read.json.data, { block_interval: 0, inheritable: false, interval: 60, name: 'kv', path: 'secret/', rate: 2, role: '', type: 'rate-limit' });
  assert.deepEqual([(await call('GET', '/v1/sys/quotas/rate-limit/global')).json.data.inheritable], [true]);
  assert.deepEqual((await call('GET', '/v1/sys/quotas/rate-limit?list=true')).json.data.keys, ['global', 'kv']);

  const refusals = [
    [{ interval: '1s' }, "'rate' is invalid"],
    [{ rate: 0 }, "'rate' is invalid"],
    [{ rate: -1 }, "'rate' is invalid"],
    [{ rate: 1, interval: 'soon', path: 'sys/mounts' }, 'Field validation failed: error converting input for field "interval": time: invalid duration "soon"'],
    [{ rate: 1, path: 'nomount/x' }, 'invalid mount path "nomount/x/"'],
    [{ rate: 5 }, 'quota rule with similar properties exists under the name "global"'],
    [{ rate: 5, path: 'secret/' }, 'quota rule with similar properties exists under the name "kv"'],
  ];
  for (const [body, message] of refusals) {
    const res = await call('PUT', '/v1/sys/quotas/rate-limit/other', body);
    assert.deepEqual([res.status, res.json], [400, { errors: [message] }], JSON.stringify(body));
  }
  assert.deepEqual([(await call('GET', '/v1/sys/quotas/rate-limit/other')).status], [404]);
  assert.equal((await call('DELETE', '/v1/sys/quotas/rate-limit/kv')).status, 204);
  assert.equal((await call('DELETE', '/v1/sys/quotas/rate-limit/never')).status, 204);
  assert.deepEqual((await call('GET', '/v1/sys/quotas/rate-limit?list=true')).json.data.keys, ['global']);
});

test('over the quota: 429 on any path but the exempt ones, with the headers only when the configuration asks', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/quotas/rate-limit/global', { rate: 3, interval: '1h' });
  const statuses = [];
  for (let i = 0; i < 4; i++) statuses.push((await call('GET', '/v1/sys/mounts')).status);
  assert.deepEqual(statuses, [200, 200, 200, 429]);
  const refused = await call('GET', '/v1/sys/mounts');
  assert.deepEqual([refused.status, refused.json, refused.headers['retry-after']], [429, exceeded('sys/mounts'), undefined]);
  for (const [method, p, status] of [
    ['GET', '/v1/sys/quotas/rate-limit/global', 429],
    ['GET', '/v1/sys/quotas/config', 429],
    ['GET', '/v1/secret/x', 429],
    ['PUT', '/v1/auth/token/lookup-self', 429],
    ['GET', '/v1/sys/health', 200],
    ['GET', '/v1/sys/seal-status', 200],
    ['PUT', '/v1/sys/unseal', 400],
    ['GET', '/v1/sys/generate-root/attempt', 200],
  ]) {
    const res = await request(server, method, p, { body: method === 'PUT' ? {} : undefined });
    assert.equal(res.status, status, `${method} ${p}`);
    if (status === 429) assert.deepEqual(res.json, exceeded(p.slice(4)));
  }

  // A more specific quota decides for its path; the headers come with the configuration.
  server.vault.store.quotas.global.rate = 1000;
  server.vault.store.quotaConfig = { enable_rate_limit_response_headers: true };
  await call('PUT', '/v1/sys/quotas/rate-limit/mounts', { rate: 1, interval: '1h', path: 'sys/mounts' });
  const first = await call('GET', '/v1/sys/mounts');
  assert.deepEqual([first.status, first.headers['x-ratelimit-limit'], first.headers['x-ratelimit-remaining']], [200, '1', '0']);
  const second = await call('GET', '/v1/sys/mounts');
  assert.equal(second.status, 429);
  const retry = Number(second.headers['retry-after']);
  assert.ok(Number.isInteger(retry) && retry >= 3598 && retry <= 3600, `Retry-After ${second.headers['retry-after']}`);
  assert.equal(second.headers['x-ratelimit-reset'], second.headers['retry-after']);
  assert.equal((await call('GET', '/v1/sys/mounts/auth/token/tune')).status, 200, 'another path under sys/ is not the quota\'s');
  assert.equal((await call('GET', '/v1/sys/quotas/config')).json.data.enable_rate_limit_response_headers, true);

  // A configuration write replaces it all: left out, the headers are off and nothing is exempt.
  assert.equal((await call('PUT', '/v1/sys/quotas/config', { enable_rate_limit_audit_logging: true })).status, 204);
  assert.deepEqual((await call('GET', '/v1/sys/quotas/config')).json.data, { enable_rate_limit_audit_logging: true, enable_rate_limit_response_headers: false, rate_limit_exempt_paths: [] });
  await call('PUT', '/v1/sys/quotas/rate-limit/mounts', { rate: 1, path: 'sys/health', interval: '1h' });
  const health = [(await request(server, 'GET', '/v1/sys/health')).status, (await request(server, 'GET', '/v1/sys/health')).status];
  assert.deepEqual(health, [200, 429]);
  await call('PUT', '/v1/sys/quotas/config', { rate_limit_exempt_paths: ['sys/health'] });
  assert.equal((await request(server, 'GET', '/v1/sys/health')).status, 200);
});

test('a quota\'s windows start with its first request; a new window allows the full rate again', async (t) => {
  const { server, call } = await unsealed(t);
  await call('PUT', '/v1/sys/quotas/config', { enable_rate_limit_response_headers: true });
  await call('PUT', '/v1/sys/quotas/rate-limit/global', { rate: 2, interval: '10s' });
  const at = (ms) => applyQuota(server.vault, 'sys/mounts', 1_000_000 + ms);
  assert.equal(at(0).headers['x-ratelimit-remaining'], '1');
  const last = at(2500).headers;
  assert.deepEqual([last['x-ratelimit-remaining'], last['x-ratelimit-reset']], ['0', '7']);
  const over = at(4200).refusal;
  assert.deepEqual([over.status, over.headers['retry-after']], [429, '5']);
  assert.equal(at(9999).refusal.status, 429);
  assert.deepEqual([at(10_000).refusal, at(12_000).refusal, at(19_999).refusal?.headers['retry-after']], [null, null, '0']);

  // Over HTTP, with a one-second window.
  await call('PUT', '/v1/sys/quotas/rate-limit/global', { rate: 1, interval: '1s' });
  assert.deepEqual([(await call('GET', '/v1/sys/mounts')).status, (await call('GET', '/v1/sys/mounts')).status], [200, 429]);
  await sleep(1100);
  assert.equal((await call('GET', '/v1/sys/mounts')).status, 200);
});
