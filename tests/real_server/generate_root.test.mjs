// Root token regeneration against OpenBao's two listener settings. OpenBao
// 2.x refuses the unauthenticated sys/generate-root endpoints (405
// "unsupported operation") unless the listener sets
// disable_unauthed_generate_root_endpoints = false, which a deployment of
// this tool must do (or pass -r). With the default the run after a restart
// ends with status 1 and a line that says so, and loses no key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RealE2E, findLine, lastMessage, requireBao } from './harness.mjs';

const REFUSED =
  'Vault refuses root token regeneration (its sys/generate-root endpoints answer 405): on OpenBao set ' +
  'disable_unauthed_generate_root_endpoints = false in the server\'s listener, or give a root token with -r; ' +
  'the unseal keys stay in the key store';

test('OpenBao\'s default listener refuses generate-root: status 1, a line naming the listener option, no key lost', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { allowGenerateRoot: false });
  const values = { token: 'generate-root-secret-1' };
  env.watchSecrets(Object.values(values));

  // A fresh server needs no regeneration: the init answer has a root token.
  const first = await env.run(['-c', JSON.stringify({ path: 'g', data: values })]);
  assert.equal(first.status, 0, first.stderr);
  const keys = env.unsealKeys();
  assert.equal(keys.length, 5);

  await env.node.restart();
  const refused = await env.run(['-c', JSON.stringify({ path: 'g' })]);
  assert.equal(refused.status, 1, refused.stderr);
  assert.equal(lastMessage(refused), REFUSED);
  assert.ok(findLine(refused, 'Failed to regenerate root token: Error making API request.'), refused.stderr);
  assert.match(refused.stderr, /Code: 405\. Errors:\n\n\t\* unsupported operation/);
  assert.deepEqual(env.unsealKeys(), keys, 'the store is untouched');
  assert.equal((await env.health()).sealed, false, 'the server was unsealed all the same');

  // Once the listener allows it, the same store brings the server back.
  await env.node.restart({ allowGenerateRoot: true });
  const allowed = await env.run(['-c', JSON.stringify({ path: 'g' })]);
  assert.equal(allowed.status, 0, allowed.stderr);
  assert.ok(findLine(allowed, 'Successfully regenerated root token'), allowed.stderr);
  assert.ok(findLine(allowed, 'Secrets at path secret/data/webapp/g: [token]'), allowed.stderr);
  assert.deepEqual(env.unsealKeys(), keys);
});

test('with the listener option set, a restarted server gets a regenerated root token, revoked before the run ends', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  assert.equal((await env.run()).status, 0);
  await env.node.restart();
  const restarted = await env.run();
  assert.equal(restarted.status, 0, restarted.stderr);
  for (const line of [
    'Waiting for the unsealed Vault node to become active',
    'Successfully initialzed root token generate process',
    'Successfully updated root token generate process: 3',
    'Successfully regenerated root token',
    'Revoked the root token this run obtained',
  ]) assert.ok(findLine(restarted, line), `"${line}" in:\n${restarted.stderr}`);
  // No attempt is left open for the next run.
  const attempt = await env.api('GET', 'sys/generate-root/attempt');
  assert.equal(attempt.json.started, false);
});
