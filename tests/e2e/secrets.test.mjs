// The key/value engine and the application's secret from end to end: what
// reaches the server, what the log shows (key names only), and the exit
// status of each outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { E2E, findLine, findMessage, lastMessage } from './harness.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';

const requests = (env, p, method) => env.journal().filter((e) => e.path === p && (!method || e.method === method));

// A server the tool has set up, with its first run's output.
async function setUp(t) {
  const env = await E2E.create(t);
  const first = await env.run();
  assert.equal(first.status, 0, first.stderr);
  env.clearJournal();
  return env;
}

test('a write keeps every value as given, byte for byte, and logs only the key names', async (t) => {
  const env = await setUp(t);
  const data = '{"user":"svc-account","nest":{"inner":{"pin":"nested-secret-1"}},"list":["array-secret-1",2,null],'
    + '"big":12345678901234567891,"on":true}';
  env.watchSecrets('svc-account', 'nested-secret-1', 'array-secret-1', '12345678901234567891');

  const result = await env.run(['-c', `{"path":"shapes","data":${data}}`]);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.lines.at(-1), 'Successfully created secrets at path secret/data/webapp/shapes: [big list nest on user]');
  const [write] = requests(env, '/v1/secret/data/webapp/shapes', 'PUT');
  // One object, members in key order, every value as written.
  assert.equal(write.body, '{"big":12345678901234567891,"list":["array-secret-1",2,null],"nest":{"inner":{"pin":"nested-secret-1"}},"on":true,"user":"svc-account"}');
  assert.equal(env.state().kvRaw['secret/']['data/webapp/shapes'], write.body);

  const read = await env.run(['-c', '{"path":"shapes"}']);
  assert.equal(read.status, 0, read.stderr);
  assert.equal(read.lines.at(-1), 'Secrets at path secret/data/webapp/shapes: [big list nest on user]');
});

test('reading a path with nothing stored ends with status 0', async (t) => {
  const env = await setUp(t);
  for (const request of ['{"path":"never/written"}', '{"path":"never/written","data":{}}', '{"path":"never/written","data":null}']) {
    const result = await env.run(['-c', request]);
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.lines.at(-1), 'No secrets found at path secret/data/webapp/never/written', request);
  }
  assert.equal(requests(env, '/v1/secret/data/webapp/never/written', 'PUT').length, 0);
});

test('a leading slash shows doubled in the log, not on the wire', async (t) => {
  const env = await setUp(t);
  env.watchSecrets('slash-secret-1');
  const result = await env.run(['-c', '{"path":"/lead","data":{"k":"slash-secret-1"}}']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.lines.at(-1), 'Successfully created secrets at path secret/data/webapp//lead: [k]');
  assert.equal(requests(env, '/v1/secret/data/webapp/lead', 'PUT').length, 1);
});

test('a refused write or read sets the server up once and tries again; refused again it ends with status 1', async (t) => {
  const env = await setUp(t);
  env.watchSecrets('refused-secret-1');
  const refuse = { status: 403, body: { errors: ['permission denied'] } };
  // Refused once: the setup runs under a regenerated root token, the second try goes through.
  env.server.addRule({ method: 'PUT', path: '/v1/secret/data/webapp/once', ...refuse });
  env.clearJournal();
  const once = await env.run(['-c', '{"path":"once","data":{"k":"refused-secret-1"}}']);
  assert.equal(once.status, 0, once.stderr);
  assert.ok(findLine(once, 'Vault refused the secret to the application ('), once.stderr);
  assert.equal(findLine(once, 'Failed to create secrets: '), undefined, once.stderr);
  assert.equal(requests(env, '/v1/sys/generate-root/attempt').length, 1);
  assert.equal(requests(env, '/v1/auth/cert/login').length, 2);

  env.server.addRule({ method: 'PUT', path: '/v1/secret/data/webapp/locked', times: 0, ...refuse });
  const write = await env.run(['-c', '{"path":"locked","data":{"k":"refused-secret-1"}}']);
  assert.equal(write.status, 1, write.stderr);
  assert.ok(findMessage(write, 'Failed to create secrets: ')?.includes('permission denied'), write.stderr);
  assert.equal(env.state().kv['secret/']?.['data/webapp/locked'], undefined);

  env.server.addRule({ method: 'GET', path: '/v1/secret/data/webapp/locked', times: 0, ...refuse });
  const read = await env.run(['-c', '{"path":"locked"}']);
  assert.equal(read.status, 1, read.stderr);
  assert.ok(findLine(read, 'Failed to list secrets at path secret/data/webapp/locked: '), read.stderr);
});

test('"secret/" holding another engine ends the run with status 1; the given root token stays valid', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  const mounted = await request(env.server, 'PUT', '/v1/sys/mounts/secret', { token: rootToken, body: { type: 'transit' } });
  assert.equal(mounted.status, 204);
  env.clearJournal();

  const result = await env.run(['-r', rootToken, '-c', '{"path":"p","data":{"k":"v"}}']);
  assert.equal(result.status, 1, result.stderr);
  assert.ok(findLine(result, 'Path /secret enabled with engine: map['), result.stderr);
  assert.ok(lastMessage(result).startsWith('An engine of type "transit" is mounted at secret/, '), result.stderr);
  assert.deepEqual(requests(env, '/v1/sys/mounts/secret', 'PUT'), [], 'nothing is mounted over it');
  assert.equal(env.state().mounts['secret/'].type, 'transit');
  assert.equal(requests(env, '/v1/auth/cert/login').length, 0, 'no client pair yet, so no login before the setup');
  assert.equal(requests(env, '/v1/sys/generate-root/attempt').length, 0, 'the given token did the setup');
  assert.equal(env.validToken(rootToken)?.kind, 'root');
});

test('a second run performs no mount and no setup write', async (t) => {
  const env = await setUp(t);
  const again = await env.run();
  assert.equal(again.status, 0, again.stderr);
  // The first login succeeds, so nothing else is asked; the application's
  // token is revoked once the run is done with it.
  assert.deepEqual(env.journal().map((e) => `${e.method} ${e.path} ${e.status}`),
    ['GET /v1/sys/health 200', 'PUT /v1/auth/cert/login 200', 'PUT /v1/auth/token/revoke-self 204']);
  assert.equal(env.issuedToken(env.journal().at(-1).headers['x-vault-token'])?.origin, 'auth/cert/login');
});

test('a kv version 2 engine already at "secret/", requiring check-and-set: the secret goes under "data" with the version it replaces, and reads back', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken, 'v2-secret-password', 'v2-secret-token');
  const mounted = await request(env.server, 'PUT', '/v1/sys/mounts/secret', { token: rootToken, body: { type: 'kv', options: { version: '2' } } });
  assert.equal(mounted.status, 204);
  const config = await request(env.server, 'PUT', '/v1/secret/config', { token: rootToken, body: { cas_required: true } });
  assert.equal(config.status, 204);
  env.clearJournal();

  const first = await env.run(['-r', rootToken, '-c', '{"path":"app/db","data":{"user":"app","password":"v2-secret-password"}}']);
  assert.equal(first.status, 0, first.stderr);
  assert.ok(findLine(first, 'Path /secret enabled with engine: map['), first.stderr);
  assert.equal(requests(env, '/v1/sys/mounts/secret', 'PUT').length, 0, 'the engine is left as it is');
  assert.equal(first.lines.at(-1), 'Successfully created secrets at path secret/data/webapp/app/db: [password user]');
  // Read first, with the application's token, then written naming version 0: none yet.
  const [read, write] = env.journal().filter((e) => e.path === '/v1/secret/data/webapp/app/db');
  assert.deepEqual([read.method, read.status, write.method], ['GET', 404, 'PUT']);
  assert.equal(read.headers['x-vault-token'], write.headers['x-vault-token']);
  assert.equal(env.issuedToken(write.headers['x-vault-token'])?.kind, 'login');
  assert.equal(write.body, '{"data":{"password":"v2-secret-password","user":"app"},"options":{"cas":0}}');
  assert.deepEqual(env.state().kv['secret/']['webapp/app/db'], { password: 'v2-secret-password', user: 'app' });

  // A write over it names the version it replaces, and the keys it held.
  env.clearJournal();
  const replaced = await env.run(['-c', '{"path":"app/db","data":{"token":"v2-secret-token"}}']);
  assert.equal(replaced.status, 0, replaced.stderr);
  assert.deepEqual(replaced.lines.slice(-2), [
    'Replacing the secrets at path secret/data/webapp/app/db: [password user]',
    'Successfully created secrets at path secret/data/webapp/app/db: [token]',
  ]);
  assert.equal(requests(env, '/v1/secret/data/webapp/app/db', 'PUT')[0].body, '{"data":{"token":"v2-secret-token"},"options":{"cas":1}}');

  env.clearJournal();
  const again = await env.run(['-c', '{"path":"app/db"}']);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/app/db: [token]');
  const missing = await env.run(['-c', '{"path":"app/none"}']);
  assert.equal(missing.lines.at(-1), 'No secrets found at path secret/data/webapp/app/none');
});
