// The program's first step: it asks "sys/health" with every non-active state
// mapped to 299, logs the answer with "Vault Status: %+v", and goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { E2E, findLine, recordFields, kubernetesSupported } from './harness.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';

const HEALTH_QUERY = {
  drsecondarycode: '299',
  haunhealthycode: '299',
  performancestandbycode: '299',
  removedcode: '299',
  sealedcode: '299',
  standbycode: '299',
  uninitcode: '299',
};

function assertHealthAsked(server, expectedStatus) {
  const [first] = server.journal;
  assert.ok(first, 'the program reached the server');
  assert.deepEqual([first.method, first.path], ['GET', '/v1/sys/health'], 'health is the first request');
  assert.deepEqual(first.query, HEALTH_QUERY);
  assert.equal(first.rawQuery, Object.entries(HEALTH_QUERY).map(([k, v]) => `${k}=${v}`).join('&'), 'keys in ascending order');
  assert.equal(first.headers['x-vault-request'], 'true');
  assert.equal(first.protocol, 'h2', 'HTTP/2 is negotiated');
  assert.equal(first.body, '');
  assert.equal(first.status, expectedStatus);
}

function assertStatusLine(result, expected) {
  const line = findLine(result, 'Vault Status: &{');
  assert.ok(line, `no "Vault Status" line in:\n${result.stderr}`);
  const fields = recordFields(line);
  for (const [name, value] of Object.entries(expected)) assert.equal(fields[name], value, `${name} in ${line}`);
  assert.equal(fields.Version, '1.17.2');
}

function assertRunEnded(result) {
  assert.equal(result.timedOut, false, 'the run finished in time');
  assert.equal(findLine(result, 'Failed to get Vault health'), undefined);
  assert.equal(result.status, 0, result.stderr);
}

test('an uninitialised server: health answers 299 and the status shows it uninitialised', async (t) => {
  const env = await E2E.create(t);
  const result = await env.run();
  assertHealthAsked(env.server, 299);
  assertStatusLine(result, { Initialized: 'false', Sealed: 'true', Standby: 'true' });
  assertRunEnded(result);
});

test('a sealed server: health answers 299 and the status shows it sealed', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.server.restart();
  env.clearJournal();
  // With keys and token given the run can get past the sealed state.
  const result = await env.run(['-r', rootToken, '-u', keys.slice(0, 3).join(' ')]);
  assertHealthAsked(env.server, 299);
  assertStatusLine(result, { Initialized: 'true', Sealed: 'true', Standby: 'true' });
  assertRunEnded(result);
});

test('an unsealed server: health answers 200 and the status shows it active', async (t) => {
  const env = await E2E.create(t);
  const { rootToken } = await initAndUnseal(env.server);
  env.clearJournal();
  const result = await env.run(['-r', rootToken]);
  assertHealthAsked(env.server, 200);
  assertStatusLine(result, { Initialized: 'true', Sealed: 'false', Standby: 'false' });
  assertRunEnded(result);
});

test('a standby server: health answers 299 instead of 429 and the status shows the standby', async (t) => {
  const env = await E2E.create(t);
  const { rootToken } = await initAndUnseal(env.server);
  const standby = await env.startServer({ standbyOf: env.server.address });
  assert.equal((await request(standby, 'GET', '/v1/sys/health')).status, 429, 'a standby without query parameters');
  env.clearJournal(standby);
  const result = await env.run(['-r', rootToken], { server: standby });
  assertHealthAsked(standby, 299);
  assertStatusLine(result, { Initialized: 'true', Sealed: 'false', Standby: 'true' });
  assertRunEnded(result);
  // Whatever followed health went to the standby once and was sent on.
  for (const entry of standby.journal.slice(1)) assert.equal(entry.status, 307, `${entry.method} ${entry.path}`);
});

test('inside a pod the program asks health the same way', async (t) => {
  if (!kubernetesSupported()) {
    t.skip('private mount namespaces (unshare --mount) are not permitted here');
    return;
  }
  const env = await E2E.create(t);
  const result = await env.run([], { kube: {} });
  assertHealthAsked(env.server, 299);
  assertStatusLine(result, { Initialized: 'false', Sealed: 'true' });
  assertRunEnded(result);
});
