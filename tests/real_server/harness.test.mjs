// Checks of the real-server harness itself, where a mistake would silently
// weaken every test of the suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RealE2E, SECRET_PATTERNS, requireBao } from './harness.mjs';

test('the secret shapes catch OpenBao and Vault tokens and JWTs, not ordinary log text', () => {
  const caught = (text) => SECRET_PATTERNS.some((p) => p.test(text));
  for (const secret of ['token s.zBUPq3W4vUKQ9aQ2n8dX1fGh end', 'hvs.CAESIJlWh3x0u2b3c4d5e6f7g8h9i0', 'x eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJrdWJlcm5ldGVzIn0.c2ln']) {
    assert.ok(caught(secret), secret);
  }
  for (const line of [
    '2026/12/15 12:03:25 Successfully set kube config: &{RequestID:fe10ec7c-4612-cb0f-d131-67f3835c73ee kubernetes_host:https://kubernetes.default.svc',
    'Kept the existing key store as /tmp/x/vdata/quorvelstore/cks.20261215T115800Z',
    'accessor:auth_kubernetes_b2d2fbc8 running_plugin_version:v2.7.2+builtin.bao',
  ]) assert.ok(!caught(line), line);
});

test('a root token left valid fails the run that follows; declared, it is handed to the test', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  assert.equal((await env.run()).status, 0);
  assert.deepEqual(await env.checkRootTokens(), [], 'the test\'s own root token does not count');

  // A root token the test does not count as its own, as a run might leave.
  const made = await env.api('POST', 'auth/token/create', { token: await env.rootToken(), body: { policies: ['root'], ttl: '1h' } });
  assert.equal(made.status, 200, made.text);
  env.watchSecrets(made.json.auth.client_token);
  await assert.rejects(env.run(), /the run left 1 root token\(s\) of its own valid/);

  // Declared, the leftover is handed to the test and allowed from then on.
  const declared = await env.run([], { rootTokensLeft: true });
  assert.deepEqual(declared.rootTokensLeft, [made.json.auth.accessor]);
  assert.deepEqual(await env.checkRootTokens(), []);
});

test('a watched text in the output fails the run', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  // A text every first run prints stands in for a secret.
  env.watchSecrets('Init successful');
  await assert.rejects(env.run(), /a secret reached the program's output/);
  // The test's own end check would fail the same way.
  env.watch.secrets.clear();
});
