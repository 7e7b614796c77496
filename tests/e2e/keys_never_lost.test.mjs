// The unseal keys exist once, in the answer to "sys/init": every way a run
// could lose them, played against the test server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { E2E, findLine, kubernetesSupported } from './harness.mjs';
import { initAndUnseal, request } from '../vault_server/test_helpers.mjs';

const INIT = '/v1/sys/init';
const UNSEAL = '/v1/sys/unseal';
const ATTEMPT = '/v1/sys/generate-root/attempt';
const UPDATE = '/v1/sys/generate-root/update';

const requests = (server, p, method = 'PUT') => server.journal.filter((e) => e.path === p && e.method === method);
const storeDir = (vaultDir) => path.join(vaultDir, 'vdata', 'quorvelstore');
const storePath = (vaultDir) => path.join(storeDir(vaultDir), 'cks');

// One store entry: base64 of nonce | AES-256-GCM ciphertext | tag.
function decryptEntry(entry, storeKey) {
  const raw = Buffer.from(entry, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', Buffer.from(storeKey, 'base64'), raw.subarray(0, 12));
  decipher.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()]).toString();
}

function storedKeys(env, vaultDir = env.vaultDir) {
  const keys = JSON.parse(fs.readFileSync(storePath(vaultDir), 'utf8')).map((e) => decryptEntry(e, env.storeKey));
  env.watchSecrets(keys);
  return keys;
}

// True when `keys` open `server` after a restart: they are its keys.
async function keysOpen(server, keys) {
  server.restart();
  for (const key of keys.slice(0, 3)) await request(server, 'PUT', UNSEAL, { body: { key } });
  return server.state.sealed === false;
}

// Files in the store directory other than the store and its lock: kept
// stores, reserved files left behind.
const mkfifo = (file) => assert.equal(spawnSync('mkfifo', ['-m', '600', file]).status, 0);
const strayFiles = (vaultDir) => fs.readdirSync(storeDir(vaultDir)).filter((n) => n !== 'cks' && n !== 'cks.lock');

test('no space left for the store: no init request, the server stays uninitialised', async (t) => {
  if (!kubernetesSupported()) {
    t.skip('private mount namespaces (unshare --mount) are not permitted here');
    return;
  }
  const env = await E2E.create(t);
  const dir = storeDir(env.vaultDir);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  // A small tmpfs over the store directory, filled up, for this run alone.
  const full = `mount -t tmpfs -o size=64k,mode=0700 tmpfs ${dir} && { cat /dev/zero > ${dir}/filler 2>/dev/null; true; }`;
  const result = await env.run([], { mounts: full });
  assert.equal(result.status, 1, result.stderr);
  const line = findLine(result, 'Cannot store unseal keys, not initializing vault: ');
  assert.match(line ?? '', /no space left on device/, result.stderr);
  assert.equal(requests(env.server, INIT).length, 0);
  assert.equal(env.state().initialized, false);

  // With room the same directory serves.
  const next = await env.run();
  assert.equal(next.status, 0, next.stderr);
  assert.equal(storedKeys(env).length, 5);
});

test('a store already in -d is kept byte for byte beside the store of a fresh server', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  const oldBytes = fs.readFileSync(storePath(env.vaultDir));
  const oldKeys = storedKeys(env);

  const fresh = await env.startServer();
  const result = await env.run([], { server: fresh });
  assert.equal(result.status, 0, result.stderr);
  const line = findLine(result, 'Kept the existing key store as ');
  const kept = line?.slice('Kept the existing key store as '.length);
  assert.match(kept ?? '', /\/cks\.\d{8}T\d{6}Z$/, result.stderr);
  assert.deepEqual(fs.readFileSync(kept), oldBytes);
  assert.deepEqual(strayFiles(env.vaultDir), [path.basename(kept)]);

  const newKeys = storedKeys(env);
  assert.equal(newKeys.length, 5);
  assert.notDeepEqual(newKeys, oldKeys);
  assert.ok(await keysOpen(fresh, newKeys), 'the new store opens the fresh server');
  assert.ok(await keysOpen(env.server, JSON.parse(fs.readFileSync(kept, 'utf8')).map((e) => decryptEntry(e, env.storeKey))),
    'the kept store still opens the first server');
});

test('two runs at once on one -d and one fresh server: one initialises, the other ends 1, no store lost', async (t) => {
  const env = await E2E.create(t);
  for (let round = 1; round <= 3; round++) {
    const server = await env.startServer();
    const vaultDir = path.join(env.tmp, `round${round}`);
    fs.mkdirSync(vaultDir);
    env.seedStorage(vaultDir);
    // The first init is held, so that both runs find the server uninitialised
    // and the second one meets the first at the store's lock. Each run's own
    // check for root tokens left behind cannot tell the two runs apart, so
    // it is made once both have ended.
    server.addRule({ method: 'PUT', path: INIT, delayMs: 2000 });
    const runs = await Promise.all([1, 2].map(() => env.run(['-d', vaultDir], { server, rootTokensLeft: true })));
    assert.deepEqual(server.validTokens().filter((t) => t.kind === 'root'), [], 'no root token of either run is left');

    assert.deepEqual(runs.map((r) => r.status).sort(), [0, 1], runs.map((r) => r.stderr).join('\n---\n'));
    const loser = runs.find((r) => r.status === 1);
    assert.ok(findLine(loser, 'Waiting for another run to finish with the key store'), loser.stderr);
    assert.ok(findLine(loser, 'Failed to initialize vault: '), loser.stderr);
    assert.match(loser.stderr, /Vault is already initialized/);
    assert.equal(requests(server, INIT).filter((e) => e.status === 200).length, 1);
    const keys = storedKeys(env, vaultDir);
    assert.equal(keys.length, 5);
    assert.deepEqual(strayFiles(vaultDir), [], 'no reserved file left, no store replaced');
    assert.ok(await keysOpen(server, keys), `round ${round}: the stored keys are the server's`);
  }
});

test('an init answered after 15 s: the run waits, stores the keys and completes', async (t) => {
  const env = await E2E.create(t);
  env.server.addRule({ method: 'PUT', path: INIT, delayMs: 15000 });
  const result = await env.run([], { timeoutMs: 90000 });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(storedKeys(env).length, 5);
  assert.equal(env.state().sealed, false);
});

test('an init without an answer: the run ends 1 saying the server may be initialised', async (t) => {
  const env = await E2E.create(t);
  env.server.addRule({ method: 'PUT', path: INIT, drop: true });
  const result = await env.run();
  assert.equal(result.status, 1, result.stderr);
  const failed = result.lines.findIndex((l) => l.startsWith('Failed to initialize vault: '));
  assert.ok(failed >= 0, result.stderr);
  assert.match(result.lines[failed + 1] ?? '', /^No answer to the init request: Vault may now be initialized/);
  assert.equal(requests(env.server, INIT).length, 1, 'an init is never sent twice');
  assert.deepEqual(strayFiles(env.vaultDir), []);
});

// A server initialised beforehand that plays a fresh one: health says
// uninitialised once, and the init answer has the given shape but the real keys.
async function posingAsFresh(t, shape) {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  const hex = keys.map((k) => Buffer.from(k, 'base64').toString('hex'));
  env.watchSecrets(keys, hex, rootToken);
  env.server.restart();
  env.clearJournal();
  const body = shape({ keys_base64: keys, keys: hex, root_token: rootToken });
  env.server.addRule({ method: 'GET', path: '/v1/sys/health', status: 200, body: { initialized: false, sealed: true, standby: false } });
  env.server.addRule({ method: 'PUT', path: INIT, status: 200, body });
  return { env, keys, body };
}

test('init answers in other shapes: hex-only keys and a malformed "keys" beside good ones are stored', async (t) => {
  const shapes = {
    'hex only': ({ keys, root_token }) => ({ keys, root_token }),
    'malformed keys': ({ keys_base64, root_token }) => ({ keys: 42, keys_base64, root_token }),
  };
  for (const [name, shape] of Object.entries(shapes)) {
    const { env, keys } = await posingAsFresh(t, shape);
    const result = await env.run();
    assert.equal(result.status, 0, `${name}\n${result.stderr}`);
    assert.deepEqual(storedKeys(env), keys, name);
    assert.equal(env.state().sealed, false, name);
  }
});

test('an init answer whose keys cannot be taken is kept encrypted beside the store', async (t) => {
  const { env, body } = await posingAsFresh(t, ({ keys_base64, root_token }) => ({ keys: 'none', keys_base64: keys_base64.slice(0, 2), root_token }));
  const result = await env.run();
  assert.equal(result.status, 1, result.stderr);
  const rescue = `${storePath(env.vaultDir)}.init-answer`;
  assert.equal(result.lines.at(-1), `Vault is initialized but its unseal keys could not be taken from its answer; the answer is kept, encrypted with the store key, in ${rescue}`);
  assert.equal(fs.statSync(rescue).mode & 0o777, 0o600);
  assert.deepEqual(JSON.parse(decryptEntry(fs.readFileSync(rescue, 'utf8'), env.storeKey)), body);
  assert.equal(fs.existsSync(storePath(env.vaultDir)), false);
  assert.equal(requests(env.server, UNSEAL).length, 0);
});

test('a regeneration that ends with an empty root token fails, cancels its attempt and ends 1', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  env.server.restart();
  // A missing client pair makes the setup run, and it needs a root token.
  fs.rmSync(path.join(env.vaultDir, 'creds', 'client.crt'));
  env.clearJournal();
  env.server.addRule({ method: 'PUT', path: ATTEMPT, times: 0, status: 200, body: { nonce: 'n-1', started: true, otp: '', required: 3 } });
  env.server.addRule({ method: 'PUT', path: UPDATE, times: 0, status: 200, body: { nonce: 'n-1', progress: 3, required: 3, complete: true, encoded_token: '' } });

  const result = await env.run();
  assert.equal(result.status, 1, result.stderr);
  assert.ok(findLine(result, 'Failed to regenerate root token: the root token generation completed without a token'), result.stderr);
  assert.equal(findLine(result, 'Successfully regenerated root token'), undefined);
  assert.equal(requests(env.server, ATTEMPT, 'DELETE').length, 1);
});

test('store and key file reads: what is not a small regular file is a clear error, and entries are named by position', async (t) => {
  const env = await E2E.create(t);
  assert.equal((await env.run()).status, 0);
  env.server.restart();
  const store = storePath(env.vaultDir);
  const entries = JSON.parse(fs.readFileSync(store, 'utf8'));

  // Another store key: it opens no entry, which is said once, as the
  // key's fault; an entry's text never shows.
  const otherKey = Buffer.alloc(32, 7).toString('base64');
  const other = await env.run([], { env: { SEALKEEP_STORE_KEY: otherKey } });
  assert.equal(other.status, 1);
  assert.equal(findLine(other, 'Failed to retrieve unseal keys from cstore: '),
    'Failed to retrieve unseal keys from cstore: the store key opens none of its 5 entries: it is not the key this store '
    + 'was written with (SEALKEEP_STORE_KEY or SEALKEEP_STORE_KEY_FILE)', other.stderr);
  assert.deepEqual(other.lines.filter((l) => l.startsWith('Error decoding key: ')), []);
  for (const entry of entries) assert.ok(!other.stderr.includes(entry), 'an entry reached the log');

  // One entry that does not open among good ones is named by its position,
  // and the others still unseal.
  const foreign = (() => {
    const iv = randomBytes(12);
    const cipher = createCipheriv('aes-256-gcm', Buffer.from(otherKey, 'base64'), iv);
    const sealed = Buffer.concat([cipher.update('not this store\'s key'), cipher.final()]);
    return Buffer.concat([iv, sealed, cipher.getAuthTag()]).toString('base64');
  })();
  fs.writeFileSync(store, JSON.stringify(entries.map((e, i) => (i === 2 ? foreign : e))));
  const oneBad = await env.run();
  assert.equal(oneBad.status, 0, oneBad.stderr);
  assert.deepEqual(oneBad.lines.filter((l) => l.startsWith('Error decoding key: ')).map((l) => l.split(',')[0]), ['Error decoding key: entry 3']);
  assert.ok(!oneBad.stderr.includes(foreign), 'the entry reached the log');
  env.server.restart();

  fs.renameSync(store, `${store}.moved`);
  fs.mkdirSync(path.dirname(store), { recursive: true });
  const cases = [
    { make: () => mkfifo(store), line: 'Failed to retrieve unseal keys from cstore: ', reason: 'not a regular file' },
    { make: () => fs.writeFileSync(store, `["${'A'.repeat(1 << 20)}"]`), line: 'Failed to retrieve unseal keys from cstore: ', reason: 'larger than 1048576 bytes' },
  ];
  for (const c of cases) {
    fs.rmSync(store, { force: true });
    c.make();
    const result = await env.run([], { timeoutMs: 20000 });
    assert.equal(result.timedOut, false);
    assert.equal(result.status, 1, result.stderr);
    assert.match(findLine(result, c.line) ?? '', new RegExp(`${c.reason}$`), result.stderr);
  }

  // The key file: a device would never end, a FIFO never open, and a large
  // file is no key file.
  const fifo = path.join(env.tmp, 'key.fifo');
  mkfifo(fifo);
  const fresh = await env.startServer();
  for (const file of ['/dev/zero', fifo, store]) {
    const result = await env.run([], { server: fresh, env: { SEALKEEP_STORE_KEY: null, SEALKEEP_STORE_KEY_FILE: file }, timeoutMs: 20000 });
    assert.equal(result.status, 1, result.stderr);
    assert.ok(findLine(result, 'Cannot store unseal keys, not initializing vault: SEALKEEP_STORE_KEY_FILE: cannot read the file it names: '), result.stderr);
  }
  assert.equal(fresh.state.initialized, false);
});

// strace slows every fsync of the run down, which leaves time to kill it in
// the one that flushes the store's staged file, after its keys are written
// and before the rename that makes it the store.
const straceDelays = () => spawnSync('strace', ['-qq', '-o', '/dev/null', '-e', 'inject=fsync:delay_enter=1', 'true']).status === 0;

test('a run killed during the fsync of the store it is writing: the retry makes the staged file the store and completes', async (t) => {
  if (!straceDelays()) {
    t.skip('strace cannot trace here (not installed, or ptrace is not permitted)');
    return;
  }
  const env = await E2E.create(t);
  const dir = storeDir(env.vaultDir);
  const stagedWithKeys = () => {
    if (!fs.existsSync(dir)) return null;
    const name = fs.readdirSync(dir).find((n) => /^cks\.new\.[A-Za-z0-9]{6}$/.test(n));
    if (!name) return null;
    // Until the keys are in, the reserved file holds only zero bytes.
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    return text.startsWith('["') && text.endsWith('"]') ? name : null;
  };
  let child;
  const wrap = ['strace', '-f', '-qq', '-o', '/dev/null', '-e', 'trace=fsync', '-e', 'inject=fsync:delay_enter=400000'];
  const killed = env.run([], { wrap, rootTokensLeft: true, onSpawn: (c) => { child = c; } });
  let staged = null;
  for (const started = Date.now(); !staged && Date.now() - started < 30000; await sleep(2)) staged = stagedWithKeys();
  assert.ok(staged, 'the staged store never held the keys');
  process.kill(-child.pid, 'SIGKILL');
  const first = await killed;
  assert.equal(first.signal, 'SIGKILL');
  assert.equal(fs.existsSync(storePath(env.vaultDir)), false, 'killed before the rename');
  assert.equal(findLine(first, 'Init successful') !== undefined, true, first.stderr);
  assert.equal(env.state().initialized, true);

  // The staged store holds the init's root token as well: the retry sets
  // the server up with it and revokes it.
  const retry = await env.run();
  assert.equal(retry.status, 0, retry.stderr);
  assert.ok(findLine(retry, 'Revoked the initial root token: the first setup is complete'), retry.stderr);
  assert.deepEqual(env.validRootTokens(), []);
  assert.deepEqual(env.storedRootTokens(), []);
  assert.equal(findLine(retry, `Found no key store at ${storePath(env.vaultDir)} but a complete staged one, ${staged}: made it the key store`) !== undefined, true, retry.stderr);
  const keys = storedKeys(env);
  assert.equal(keys.length, 5);
  assert.deepEqual(strayFiles(env.vaultDir), [], 'the staged file became the store');
  assert.ok(await keysOpen(env.server, keys), 'the stored keys are the server\'s');
});
