import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { freshServer, request, control, INIT_BODY, tempDir } from './test_helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const RECOVERY_INIT = { ...INIT_BODY, secret_shares: 0, secret_threshold: 0, recovery_shares: 3, recovery_threshold: 2 };
const NOT_MATCHING = 'recovery key does not match submitted values';

async function staticServer(t, options = {}) {
  const server = await freshServer(t, { seal: 'static', ...options });
  return { server, call: (method, p, body, token) => request(server, method, p, { body, token }) };
}

test('a static seal is initialised with recovery keys and unseals itself', async (t) => {
  const { server, call } = await staticServer(t);
  const before = (await call('GET', '/v1/sys/seal-status')).json;
  assert.deepEqual([before.type, before.recovery_seal, before.recovery_seal_type, before.initialized, before.sealed, before.t], ['static', true, 'shamir', false, true, 0]);

  const refusals = [
    [INIT_BODY, 'parameters secret_shares,secret_threshold not applicable to seal type static'],
    [{ ...RECOVERY_INIT, secret_threshold: 1 }, 'parameters secret_shares,secret_threshold not applicable to seal type static'],
    [{ ...RECOVERY_INIT, recovery_threshold: 5 }, 'invalid recovery configuration: threshold cannot be larger than shares'],
    [{ ...RECOVERY_INIT, recovery_threshold: 1 }, 'invalid recovery configuration: threshold must be greater than one for multiple shares'],
  ];
  for (const [body, message] of refusals) {
    const res = await call('PUT', '/v1/sys/init', body);
    assert.deepEqual([res.status, res.json], [400, { errors: [message] }], JSON.stringify(body));
  }

  const init = await call('PUT', '/v1/sys/init', RECOVERY_INIT);
  assert.equal(init.status, 200);
  assert.deepEqual(Object.keys(init.json), ['keys', 'keys_base64', 'recovery_keys', 'recovery_keys_base64', 'root_token']);
  assert.deepEqual([init.json.keys, init.json.keys_base64], [[], []]);
  assert.ok(init.json.recovery_keys.length === 3 && init.json.recovery_keys.every((k) => /^[0-9a-f]{66}$/.test(k)));
  assert.deepEqual(init.json.recovery_keys_base64.map((k) => Buffer.from(k, 'base64').toString('hex')), init.json.recovery_keys);
  const status = (await call('GET', '/v1/sys/seal-status')).json;
  assert.deepEqual([status.sealed, status.t, status.n, status.progress], [false, 2, 3, 0], 'unsealed at once, t and n of the recovery keys');
  assert.equal((await call('GET', '/v1/sys/health')).status, 200);
  assert.equal((await call('GET', '/v1/sys/mounts', undefined, init.json.root_token)).status, 200);
  assert.deepEqual((await call('PUT', '/v1/sys/init', RECOVERY_INIT)).json, { errors: ['Vault is already initialized'] });
  assert.equal((await call('PUT', '/v1/sys/unseal', { key: init.json.recovery_keys_base64[0] })).json.sealed, false, 'a key while unsealed changes nothing');
});

test('recovery keys unseal after sys/seal and run generate-root; other keys are refused', async (t) => {
  const { server, call } = await staticServer(t);
  const { recovery_keys_base64: keys, recovery_keys: keysHex, root_token: rootToken } = (await call('PUT', '/v1/sys/init', RECOVERY_INIT)).json;
  const foreign = (await (await staticServer(t)).call('PUT', '/v1/sys/init', RECOVERY_INIT)).json.recovery_keys_base64;

  // generate-root wants the recovery threshold of recovery keys.
  const attempt = (await call('PUT', '/v1/sys/generate-root/attempt', { otp: '', pgp_key: '' })).json;
  assert.equal(attempt.required, 2);
  const update = (key) => call('PUT', '/v1/sys/generate-root/update', { key, nonce: attempt.nonce });
  assert.equal((await update(keys[0])).json.progress, 1);
  const wrong = await update(foreign[1]);
  assert.deepEqual([wrong.status, wrong.json], [400, { errors: [`root generation aborted: unable to authenticate: recovery key verification failed: ${NOT_MATCHING}`] }]);
  assert.equal((await call('GET', '/v1/sys/generate-root/attempt')).json.progress, 0, 'the attempt stays, its progress gone');
  await update(keysHex[2]);
  const done = await update(keys[1]);
  assert.equal(done.json.complete, true);
  const token = Buffer.from(Buffer.from(done.json.encoded_token, 'base64').map((b, i) => b ^ attempt.otp.charCodeAt(i))).toString();
  assert.equal((await call('GET', '/v1/sys/mounts', undefined, token)).status, 200);

  assert.equal((await call('PUT', '/v1/sys/seal', undefined, rootToken)).status, 204);
  assert.equal((await call('GET', '/v1/sys/health')).status, 503, 'sys/seal holds until the recovery keys are given');
  const unseal = (key) => call('PUT', '/v1/sys/unseal', { key });
  const short = await unseal('AAAAAAAA');
  assert.deepEqual([short.status, short.json], [400, { errors: ['invalid key: key is shorter than minimum 16 bytes'] }]);
  assert.equal((await unseal(keys[0])).json.progress, 1);
  const mismatch = await unseal(foreign[1]);
  assert.deepEqual([mismatch.status, mismatch.json], [400, { errors: [`invalid key: failed to verify recovery key: ${NOT_MATCHING}`] }]);
  assert.equal((await unseal(keys[2])).json.sealed, true);
  const opened = await unseal(keys[0]);
  assert.deepEqual([opened.status, opened.json.sealed, opened.json.type], [200, false, 'static']);
});

test('an initialised static seal is unsealed again after a restart, at once or after the configured delay', async (t) => {
  const { server, call } = await staticServer(t);
  await call('PUT', '/v1/sys/init', RECOVERY_INIT);
  server.seal();
  assert.equal((await control(server, 'POST', '/restart')).json.sealed, false);

  await control(server, 'POST', '/settings', { autoUnsealDelayMs: 300 });
  assert.equal((await control(server, 'POST', '/restart')).json.sealed, true);
  assert.equal((await call('GET', '/v1/sys/health')).status, 503);
  await sleep(400);
  assert.equal((await call('GET', '/v1/sys/health')).status, 200);
  assert.equal((await control(server, 'POST', '/settings', { seal: 'shamir' })).json.seal, 'shamir');
  assert.equal((await call('GET', '/v1/sys/seal-status')).json.type, 'static', 'an initialised server keeps its seal');
});

test('the program started with --seal static comes back unsealed on its directory', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const start = async () => {
    const child = spawn(process.execPath, [path.join(here, 'main.mjs'), '--dir', dir, '--seal', 'static'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const [line] = await once(child.stdout, 'data');
    return { child, server: JSON.parse(line.toString().split('\n')[0]) };
  };
  const first = await start();
  assert.equal((await request(first.server, 'PUT', '/v1/sys/init', { body: RECOVERY_INIT })).status, 200);
  first.child.kill('SIGTERM');
  await once(first.child, 'exit');
  const second = await start();
  t.after(() => second.child.kill());
  const status = (await request(second.server, 'GET', '/v1/sys/seal-status')).json;
  assert.deepEqual([status.type, status.initialized, status.sealed], ['static', true, false]);
});
