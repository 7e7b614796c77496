// A kv version 2 engine already mounted at "secret/" on the real server
// (as dev servers and many installations have it), before the tool's first
// run: the secret must land under "data" and read back from there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RealE2E, findLine, requireBao } from './harness.mjs';

// A server the operator initialised, with kv version 2 at "secret/"
// (`engineConfig` written to secret/config); the tool gets the root token
// with -r.
async function operatorServerWithKv2(t, engineConfig = null) {
  const env = await RealE2E.create(t);
  const init = env.node.cli(['operator', 'init', '-key-shares=5', '-key-threshold=3', '-format=json']);
  assert.equal(init.status, 0, init.stderr);
  const { unseal_keys_b64: keys, root_token: operatorRoot } = JSON.parse(init.stdout);
  env.watchSecrets(keys, operatorRoot);
  for (const key of keys.slice(0, 3)) assert.equal(env.node.cli(['operator', 'unseal', key]).status, 0);
  await env.waitActive();
  const mounted = env.node.cli(['secrets', 'enable', '-path=secret', '-version=2', 'kv'], { token: operatorRoot });
  assert.equal(mounted.status, 0, mounted.stderr);
  if (engineConfig) {
    // A fresh version 2 engine answers 400 "Upgrading from non-versioned to
    // versioned data" for a moment.
    for (let tries = 0; ; tries++) {
      const configured = await env.api('POST', 'secret/config', { token: operatorRoot, body: engineConfig });
      if (configured.status === 204) break;
      assert.ok(/Upgrading from non-versioned/.test(configured.text) && tries < 50, configured.text);
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  // The harness's own root-token check needs a token of the test's; the
  // operator's is one, and stays valid.
  const self = await env.api('GET', 'auth/token/lookup-self', { token: operatorRoot });
  env.ownTokens.push({ id: operatorRoot, accessor: self.json.data.accessor, root: true });
  env.allowedRootAccessors.add(self.json.data.accessor);
  return { env, operatorRoot };
}

test('kv version 2 at "secret/": a first run writes the secret, a repeat run reads its key names back, bao kv get sees the values', async (t) => {
  if (!requireBao(t)) return;
  const { env, operatorRoot } = await operatorServerWithKv2(t);

  const values = { user: 'kv2-user', password: 'kv2-secret-<&>-value' };
  env.watchSecrets(Object.values(values));
  const first = await env.run(['-r', operatorRoot, '-c', JSON.stringify({ path: 'app/db', data: values })]);
  assert.equal(first.status, 0, first.stderr);
  assert.ok(findLine(first, 'Path /secret enabled with engine: map['), first.stderr);
  assert.equal(findLine(first, 'Successfully enabled kv engine'), undefined, 'the engine is left as it is');
  assert.equal(first.lines.at(-1), 'Successfully created secrets at path secret/data/webapp/app/db: [password user]');

  const again = await env.run(['-c', JSON.stringify({ path: 'app/db' })]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(findLine(again, 'Successfully enabled kv engine'), undefined);
  assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/app/db: [password user]');
  const missing = await env.run(['-c', JSON.stringify({ path: 'app/none' })]);
  assert.equal(missing.lines.at(-1), 'No secrets found at path secret/data/webapp/app/none');

  // The server's own view: one version, the values as written.
  const got = env.node.cli(['kv', 'get', '-format=json', '-mount=secret', 'webapp/app/db'], { token: operatorRoot });
  assert.equal(got.status, 0, got.stderr);
  const secret = JSON.parse(got.stdout).data;
  assert.deepEqual(secret.data, values);
  assert.equal(secret.metadata.version, 1);
  const mounts = await env.api('GET', 'sys/mounts', { token: operatorRoot });
  assert.deepEqual(mounts.json.data['secret/'].options, { version: '2' });
});

test('kv version 2 requiring check-and-set: each write names the version it replaces, one that replaces data names its keys', async (t) => {
  if (!requireBao(t)) return;
  const { env, operatorRoot } = await operatorServerWithKv2(t, { cas_required: true });
  // Without check-and-set the engine refuses the write.
  const bare = await env.api('PUT', 'secret/data/probe', { token: operatorRoot, body: { data: { k: 'v' } } });
  assert.equal(bare.status, 400);
  assert.match(bare.text, /check-and-set parameter required/);

  const first = { user: 'cas-user', password: 'cas-secret-1' };
  const second = { token: 'cas-secret-2' };
  env.watchSecrets(Object.values(first), Object.values(second));
  const written = await env.run(['-r', operatorRoot, '-c', JSON.stringify({ path: 'app/db', data: first })]);
  assert.equal(written.status, 0, written.stderr);
  assert.equal(findLine(written, 'Replacing the secrets'), undefined, 'nothing was there to replace');
  assert.equal(written.lines.at(-1), 'Successfully created secrets at path secret/data/webapp/app/db: [password user]');

  const replaced = await env.run(['-c', JSON.stringify({ path: 'app/db', data: second })]);
  assert.equal(replaced.status, 0, replaced.stderr);
  assert.deepEqual(replaced.lines.slice(-2), [
    'Replacing the secrets at path secret/data/webapp/app/db: [password user]',
    'Successfully created secrets at path secret/data/webapp/app/db: [token]',
  ]);

  // A deleted latest version: the next write names it all the same, and
  // replaces no data.
  const deleted = env.node.cli(['kv', 'delete', '-mount=secret', 'webapp/app/db'], { token: operatorRoot });
  assert.equal(deleted.status, 0, deleted.stderr);
  const afterDelete = await env.run(['-c', JSON.stringify({ path: 'app/db', data: first })]);
  assert.equal(afterDelete.status, 0, afterDelete.stderr);
  assert.equal(findLine(afterDelete, 'Replacing the secrets'), undefined, afterDelete.stderr);

  const got = env.node.cli(['kv', 'get', '-format=json', '-mount=secret', 'webapp/app/db'], { token: operatorRoot });
  assert.equal(got.status, 0, got.stderr);
  const secret = JSON.parse(got.stdout).data;
  assert.deepEqual(secret.data, first);
  assert.equal(secret.metadata.version, 3);
});

test('a read run over HTTP/2 reads back its secret, the version lookup and the read on one connection, the login on its own', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { audit: true });
  env.watchSecrets(['together-secret-1']);
  const write = await env.run(['-c', JSON.stringify({ path: 'together', data: { k: 'together-secret-1' } })]);
  assert.equal(write.status, 0, write.stderr);

  const read = await env.run(['-c', JSON.stringify({ path: 'together' })]);
  assert.equal(read.status, 0, read.stderr);
  assert.equal(read.lines.at(-1), 'Secrets at path secret/data/webapp/together: [k]');
  const audited = read.audited.filter((r) => !r.path.startsWith('sys/health'));
  const lookup = audited.filter((r) => r.path === 'sys/internal/ui/mounts/secret/data/webapp/together');
  const secret = audited.filter((r) => r.path === 'secret/data/webapp/together');
  const login = audited.filter((r) => r.path === 'auth/cert/login');
  assert.equal(lookup.length, 1, JSON.stringify(audited));
  assert.equal(secret.length, 1, JSON.stringify(audited));
  assert.equal(login.length, 1, JSON.stringify(audited));
  // One connection carries both; the login has its own.
  assert.equal(lookup[0].remote, secret[0].remote);
  assert.notEqual(login[0].remote, secret[0].remote);
});
