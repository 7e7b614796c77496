// A deployment retries by running the tool again. Whatever single failure
// stopped a first run on a fresh server (a kill at any request, or one 500
// at it), the next run with the same arguments completes: the secret is on
// the server, the five keys are in the store, and no root token is left
// valid, none is kept in the store and no accessor is noted beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { E2E, findLine, kubernetesSupported } from './harness.mjs';
import { request } from '../vault_server/test_helpers.mjs';

const INIT = '/v1/sys/init';
const SECRET = 'data/webapp/db';
const VALUE = { pw: 'converging-secret-value-1' };
const ARGS = ['-c', JSON.stringify({ path: 'db', data: VALUE })];

// The requests of a whole fresh-server run in this mode, in order.
async function referenceRun(t, mode) {
  const env = await E2E.create(t);
  const whole = await env.run(ARGS, mode.options());
  assert.equal(whole.status, 0, whole.stderr);
  return env.server.journal.map((e) => `${e.method} ${e.path}`);
}

// True when the store's keys are the server's: they open it after a restart.
async function storeOpensServer(env) {
  const keys = env.storedUnsealKeys([env.storeKey]);
  if (keys.length !== 5) return false;
  env.server.restart();
  for (const key of keys.slice(0, 3)) await request(env.server, 'PUT', '/v1/sys/unseal', { body: { key } });
  return env.server.state.sealed === false;
}

// One first run that fails at request `nth` (`fault` "kill" or "500"), then
// the retry; returns what the retry must show, as assertion messages.
async function failThenRetry(t, mode, nth, fault, label) {
  const env = await E2E.create(t);
  env.watchSecrets(Object.values(VALUE));
  const server = env.server;
  if (fault === 'kill') {
    server.addRule({ method: '*', path: '*', nth, times: 1, hold: true });
    let child;
    const killed = env.run(ARGS, { ...mode.options(), keptRootToken: true, onSpawn: (c) => { child = c; } });
    // Held, not merely begun: a request whose body is still on its way when
    // the run dies never reaches the emulation.
    while (server.held === 0) await sleep(10);
    // The whole process group: in Kubernetes mode the tool runs under unshare.
    process.kill(-child.pid, 'SIGKILL');
    assert.equal((await killed).signal, 'SIGKILL');
    server.releaseHeld();
    while (server.journal[nth - 1].status === null) await sleep(10);  // answered, to nobody
  } else {
    server.addRule({ method: '*', path: '*', nth, times: 1, status: 500, body: { errors: ['injected failure'] } });
    await env.run(ARGS, { ...mode.options(), keptRootToken: true });
  }
  server.clearRules();
  const failedAt = server.journal[nth - 1];
  const where = `${mode.name}, ${fault} at request ${nth} (${label})`;

  const retry = await env.run(ARGS, mode.options());
  if (fault === 'kill' && failedAt.path === INIT) {
    // The server made its keys after the run died: nobody ever had them, and
    // the retry says so plainly.
    assert.equal(retry.status, 1, `${where}\n${retry.stderr}`);
    assert.ok(findLine(retry, 'Vault is initialized and sealed, and there is no key store at '), `${where}\n${retry.stderr}`);
    return;
  }
  assert.equal(retry.status, 0, `${where}\n${retry.stderr}`);
  assert.deepEqual(server.state.kv['secret/']?.[SECRET], VALUE, where);
  assert.deepEqual(server.validTokens().filter((tk) => tk.kind === 'root'), [], where);
  assert.deepEqual(env.storedRootTokens(), [], where);
  assert.deepEqual(env.leftoverAccessors(), [], where);
  assert.ok(await storeOpensServer(env), `${where}: the five stored keys are the server's`);
}

const MODES = [
  { name: 'certificate mode', options: () => ({}) },
  { name: 'Kubernetes mode', options: () => ({ kube: {} }), needsNamespace: true },
];

for (const mode of MODES) {
  test(`${mode.name}: one failure at any request of a first run, and the next run completes`, async (t) => {
    if (mode.needsNamespace && !kubernetesSupported()) {
      t.skip('private mount namespaces (unshare --mount) are not permitted here');
      return;
    }
    const requests = await referenceRun(t, mode);
    assert.ok(requests.length >= 15, requests.join('\n'));
    for (let nth = 1; nth <= requests.length; nth++) {
      // Both faults at once, each on a server and directory of its own; both
      // are waited for, so that a failure leaves no run behind.
      const outcomes = await Promise.allSettled(['kill', '500'].map((fault) => failThenRetry(t, mode, nth, fault, requests[nth - 1])));
      const failed = outcomes.find((o) => o.status === 'rejected');
      if (failed) throw failed.reason;
    }
  });
}
