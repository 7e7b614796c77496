// A server with an auto-unseal seal (OpenBao's "static" seal, a local key
// file standing in for a KMS or HSM): it is initialised for recovery keys,
// unseals itself, and takes the recovery keys where others take unseal keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RECOVERY_MARK, storedEntries } from '../common/run.mjs';
import { RealE2E, findLine, requireBao } from './harness.mjs';

const write = JSON.stringify({ path: 'app/config', data: { user: 'static-user' } });
const read = JSON.stringify({ path: 'app/config' });

test('a static seal: the init asks for recovery keys and stores them marked; repeat and restart runs need no unseal request', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { staticSeal: true });

  const fresh = await env.run(['-c', write]);
  assert.equal(fresh.status, 0, fresh.stderr);
  for (const line of ['Init successful', 'Vault hands out recovery keys for its seal: they are in the key store']) {
    assert.ok(findLine(fresh, line), `"${line}" in:\n${fresh.stderr}`);
  }
  assert.equal(findLine(fresh, 'Unseal error: '), undefined, fresh.stderr);
  const entries = storedEntries(env.vaultDir, [env.storeKey]);
  assert.equal(entries.length, 5);
  assert.ok(entries.every((e) => e.startsWith(RECOVERY_MARK)), 'every entry is marked as a recovery key');
  // The stored keys are the server's: they regenerate a root token (the
  // harness's own check after each run does so from the store).
  assert.equal((await env.health()).sealed, false);

  const again = await env.run(['-c', read]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [user]');

  await env.node.restart();
  const restarted = await env.run(['-c', read]);
  assert.equal(restarted.status, 0, restarted.stderr);
  assert.equal(restarted.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [user]');
  assert.equal(findLine(restarted, 'Unseal error: '), undefined, restarted.stderr);
  assert.equal(findLine(restarted, 'Successfully initialzed root token generate process'), undefined, 'a configured server needs no root token');

  // The setup lost: a root token comes from the stored recovery keys.
  const root = await env.rootToken();
  assert.equal((await env.api('DELETE', 'sys/policy/quorvel-policy', { token: root })).status, 204);
  const mended = await env.run(['-c', read]);
  assert.equal(mended.status, 0, mended.stderr);
  assert.ok(findLine(mended, 'Successfully regenerated root token'), mended.stderr);
});

test('a static-seal server initialised by hand, with no key store: the run names -r and -u; -u with its recovery keys sets it up', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { staticSeal: true });
  const init = env.node.cli(['operator', 'init', '-recovery-shares=5', '-recovery-threshold=3', '-format=json']);
  assert.equal(init.status, 0, init.stderr);
  const { recovery_keys_b64: keys, root_token: operatorRoot } = JSON.parse(init.stdout);
  env.watchSecrets(keys, operatorRoot);
  await env.waitActive();
  const self = await env.api('GET', 'auth/token/lookup-self', { token: operatorRoot });
  env.ownTokens.push({ id: operatorRoot, accessor: self.json.data.accessor, root: true });
  env.allowedRootAccessors.add(self.json.data.accessor);

  const lost = await env.run();
  assert.equal(lost.status, 1, lost.stderr);
  assert.match(lost.lines.at(-1), /^Failed to retrieve user keys: .*: there is no key store at \S+cks; give a root token with -r, or with -u the server's unseal keys \(its recovery keys, for a server with an auto-unseal seal\)$/);

  const given = await env.run(['-u', keys.slice(0, 3).join(' '), '-c', write]);
  assert.equal(given.status, 0, given.stderr);
  assert.ok(findLine(given, 'Successfully regenerated root token'), given.stderr);
  assert.equal(given.lines.at(-1), 'Successfully created secrets at path secret/data/webapp/app/config: [user]');
});

// Sealed by hand (sys/seal), a static-seal server stays sealed: it unseals
// itself only as it starts. The run sends it the stored recovery keys,
// which unseal it, and says so.
test('a static-seal server sealed by hand is unsealed with the stored recovery keys', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { staticSeal: true });
  const fresh = await env.run(['-c', write]);
  assert.equal(fresh.status, 0, fresh.stderr);

  const sealed = await env.api('PUT', 'sys/seal', { token: await env.rootToken() });
  assert.equal(sealed.status, 204, sealed.text);
  const status = (await env.api('GET', 'sys/seal-status')).json;
  assert.deepEqual([status.type, status.recovery_seal, status.sealed], ['static', true, true]);

  const run = await env.run(['-c', read]);
  assert.equal(run.status, 0, run.stderr);
  assert.ok(findLine(run, 'Vault with the seal "static" was sealed: unsealing it with the stored recovery keys'), run.stderr);
  assert.equal(findLine(run, 'Unseal error: '), undefined, run.stderr);
  assert.equal(findLine(run, 'Vault unseals itself'), undefined, 'no wait for a self-unseal that would never come');
  assert.equal(run.lines.at(-1), 'Secrets at path secret/data/webapp/app/config: [user]');
  assert.equal((await env.health()).sealed, false);
});
