// Bounds that hold whatever the files and the server hold: every file the
// tool reads is read without blocking and up to a size, every log line is
// bounded, and the keys, tokens and secret of the command line leave the
// process's argument memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { E2E, findMessage, kubernetesSupported, lastMessage, logMessages } from './harness.mjs';
import { initAndUnseal } from '../vault_server/test_helpers.mjs';

const PEAK_KIB = 100 * 1024;
// Under AddressSanitizer the peak is the sanitizer's (shadow memory,
// quarantine): the bound is checked in a plain build.
const sanitized = process.env.SEALKEEP_SANITIZED === '1';
function assertPeakBounded(result) {
  if (!sanitized) assert.ok(result.peakKiB < PEAK_KIB, `peak ${result.peakKiB} KiB`);
}
const SA_TOKEN = '/var/run/secrets/kubernetes.io/serviceaccount/token';

// What a plain reader cannot get through: a FIFO (its open waits for a
// writer), /dev/zero (its read never ends) and a sparse 3 GiB file.
const ODD = {
  fifo: { reason: 'not a regular file', shell: (f) => `rm -f ${f} && mkfifo ${f}` },
  zero: { reason: 'not a regular file', shell: (f) => `rm -f ${f} && ln -s /dev/zero ${f}` },
  sparse: { reason: 'larger than ', shell: (f) => `rm -f ${f} && truncate -s 3G ${f}` },
};

function putOdd(kind, file) {
  const made = spawnSync('sh', ['-c', ODD[kind].shell(file)]);
  assert.equal(made.status, 0, `${kind} at ${file}: ${made.stderr}`);
}

// The run ended at once, in little memory, with its last line naming the
// file and what is wrong with it.
function assertRefused(result, { kind, file, starts }) {
  const where = `${kind} at ${file}:\n${result.stderr}`;
  assert.equal(result.timedOut, false, where);
  assert.equal(result.status, 1, where);
  const last = lastMessage(result);
  assert.ok(last.startsWith(starts), where);
  assert.ok(last.includes(`${file}: ${ODD[kind].reason}`), where);
  assert.ok(result.peakKiB < PEAK_KIB, `${where}\npeak ${result.peakKiB} KiB`);
}

test('odd files named by the environment: the client is refused at once, naming the file', async (t) => {
  const env = await E2E.create(t);
  const odd = path.join(env.tmp, 'odd.pem');
  const capath = path.join(env.tmp, 'capath');
  fs.mkdirSync(capath);
  const creds = path.join(env.vaultDir, 'creds');
  const starts = 'Failed to initialize Vault client: error encountered setting up default configuration: ';
  for (const kind of Object.keys(ODD)) {
    const cases = [
      { vars: { VAULT_CACERT: odd }, file: odd },
      { vars: { VAULT_CACERT: null, VAULT_CAPATH: capath }, file: path.join(capath, 'odd.pem') },
      { vars: { VAULT_CLIENT_CERT: odd, VAULT_CLIENT_KEY: path.join(creds, 'vault.key.base') }, file: odd },
      { vars: { VAULT_CLIENT_CERT: path.join(creds, 'vault.crt.base'), VAULT_CLIENT_KEY: odd }, file: odd },
    ];
    for (const { vars, file } of cases) {
      putOdd(kind, file);
      const started = Date.now();
      const result = await env.run([], { env: vars, measure: true, timeoutMs: 20000 });
      assertRefused(result, { kind, file, starts });
      assert.ok(Date.now() - started < 5000, `${kind} at ${file}: ${Date.now() - started} ms`);
      fs.rmSync(file);
    }
  }
  assert.equal(env.journal().length, 0, 'no request was made');
});

test('odd local CA files: issuing the client pair stops at once, naming the file', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  const creds = path.join(env.vaultDir, 'creds');
  for (const [name, starts] of [
    ['vault.crt.base', 'Failed to ensure client certificate: failed to read CA certificate: read '],
    ['vault.key.base', 'Failed to ensure client certificate: failed to read CA private key: read '],
  ]) {
    const file = path.join(creds, name);
    const kept = fs.readFileSync(file);
    for (const kind of Object.keys(ODD)) {
      putOdd(kind, file);
      const result = await env.run(['-r', rootToken], { measure: true, timeoutMs: 20000 });
      assertRefused(result, { kind, file, starts });
    }
    fs.rmSync(file);
    fs.writeFileSync(file, kept);
  }
  assert.ok(!fs.existsSync(path.join(creds, 'client.crt')) && !fs.existsSync(path.join(creds, 'client.key')));
});

test('an odd client certificate or key is found unusable at once; a file is reissued, anything else refused', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  assert.equal((await env.run(['-r', rootToken])).status, 0);
  const creds = path.join(env.vaultDir, 'creds');
  for (const [name, what] of [['client.crt', 'certificate'], ['client.key', 'key']]) {
    const file = path.join(creds, name);
    for (const kind of Object.keys(ODD)) {
      putOdd(kind, file);
      const started = Date.now();
      const result = await env.run(['-r', rootToken], { measure: true, timeoutMs: 30000 });
      const where = `${kind} at ${file}:\n${result.stderr}`;
      assert.equal(result.timedOut, false, where);
      assert.ok(result.peakKiB < PEAK_KIB, `${where}\npeak ${result.peakKiB} KiB`);
      assert.ok(findMessage(result, `Client certificate and key cannot be used: client ${what}: read ${file}: ${ODD[kind].reason}`), where);
      if (kind === 'sparse') {
        // A file is replaced by a new pair, which the login then uses.
        assert.equal(result.status, 0, where);
        assert.ok(fs.statSync(file).size < 10000, where);
      } else {
        // A FIFO or a device is never written through: the run stops.
        assert.equal(result.status, 1, where);
        assert.equal(lastMessage(result), `Failed to ensure client certificate: failed to write client ${what}: open ${file}: not a regular file`, where);
        assert.ok(Date.now() - started < 10000, `${where}\n${Date.now() - started} ms`);
      }
    }
    // The sparse file came last: the pair is whole again.
  }
  assert.ok(fs.statSync('/dev/zero').isCharacterDevice());
});

test('odd Kubernetes CA and service-account token files: the run stops at once, naming the file', { skip: !kubernetesSupported() && 'no private mount namespace here' }, async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  const caFile = path.join(env.tmp, 'kube-ca.crt');
  for (const kind of Object.keys(ODD)) {
    putOdd(kind, caFile);
    const result = await env.run(['-r', rootToken, '-f', caFile], { kube: {}, measure: true, timeoutMs: 20000 });
    assertRefused(result, { kind, file: caFile, starts: "Can't read ca cert file: read " });
  }
  for (const kind of Object.keys(ODD)) {
    const result = await env.run(['-r', rootToken], { kube: { prepare: ODD[kind].shell(SA_TOKEN) }, measure: true, timeoutMs: 20000 });
    assertRefused(result, {
      kind,
      file: SA_TOKEN,
      starts: 'Failed to enable kubernetes authentication method: error reading service account token from default location: ',
    });
  }
});

test('a 31 MiB mounts answer, as a success or a 404 that carries data: every line stays within 4 KiB and its note, the run within 100 MB', async (t) => {
  // DEL characters, which the log shows as four bytes each.
  const huge = '\x7f'.repeat(31 << 20);
  for (const status of [200, 404]) {
    // A fresh server each: the answer comes on a first run's setup.
    const env = await E2E.create(t);
    env.server.addRule({ method: 'GET', path: '/v1/sys/mounts', nth: 1, times: 1, status,
      rawBody: `{"data":{"huge/":{"type":"kv","description":"${huge}"}}}` });
    const result = await env.run(['-c', JSON.stringify({ path: 'big', data: { k: 'v' } })], { measure: true, timeoutMs: 60000 });
    assert.equal(result.status, 0, `${status}: ${result.stderr.slice(0, 3000)}`);
    const mounts = findMessage(result, 'Existing mounts: ');
    assert.ok(mounts, result.stderr.slice(0, 3000));
    const note = /… \[cut: (\d+) bytes in all\]$/.exec(mounts);
    assert.ok(note, mounts.slice(-200));
    assert.ok(Number(note[1]) > huge.length, 'the note gives the full size');
    assert.ok(mounts.includes('\\x7f'.repeat(100)), 'shown escaped');
    for (const message of logMessages(result.stderr)) {
      const text = message.replace(/… \[cut: \d+ bytes in all\]$/, '');
      assert.ok(Buffer.byteLength(text) <= 'Existing mounts: '.length + 4096, `${Buffer.byteLength(text)} bytes: ${text.slice(0, 100)}`);
    }
    assertPeakBounded(result);
  }
});

test('a 31 MiB error answer, JSON or raw: the fatal line stays within 4 KiB and its note, the run within 100 MB', async (t) => {
  const huge = '\x7f'.repeat(31 << 20);
  for (const rawBody of [`{"errors":["${huge}"]}`, huge]) {
    // A fresh server each: the answer comes on a first run's setup.
    const env = await E2E.create(t);
    env.server.addRule({ method: 'GET', path: '/v1/sys/mounts', nth: 1, times: 1, status: 500, rawBody });
    // The first setup stops there: the store keeps the init's root token.
    const result = await env.run([], { measure: true, timeoutMs: 60000, keptRootToken: true });
    assert.equal(result.status, 1, result.stderr.slice(0, 3000));
    const last = lastMessage(result);
    assert.ok(last.startsWith('Not able to get sys/mounts: Error making API request.'), last.slice(0, 300));
    assert.match(last, /… \[cut: \d+ bytes in all\]$/);
    assert.ok(Buffer.byteLength(last) < 4096 + 400, `${Buffer.byteLength(last)} bytes`);
    assertPeakBounded(result);
  }
});

test('the values of -r, -u and -c are gone from /proc/PID/cmdline while the run waits on its first request', async (t) => {
  const env = await E2E.create(t);
  const { keys, rootToken } = await initAndUnseal(env.server);
  env.watchSecrets(keys, rootToken);
  const secret = { path: 'cmdline', data: { password: 'cmdline-secret-value-1' } };
  env.watchSecrets(secret.data.password);
  env.server.addRule({ method: 'GET', path: '/v1/sys/health', nth: 1, times: 1, delayMs: 3000 });
  env.clearJournal();
  let child;
  const running = env.run(['-r', rootToken, `-u=${keys.slice(0, 3).join(' ')}`, '--c', JSON.stringify(secret)], { onSpawn: (c) => { child = c; } });
  while (env.journal().length < 1) await sleep(20);
  const args = fs.readFileSync(`/proc/${child.pid}/cmdline`, 'utf8').split('\0');
  const result = await running;
  assert.equal(result.status, 0, result.stderr);
  const shown = args.join(' ');
  for (const value of [rootToken, ...keys.slice(0, 3), secret.data.password, 'cmdline']) {
    assert.ok(!shown.includes(value), `${value} in ${shown}`);
  }
  assert.equal(args[1], '-r');
  assert.match(args[2], /^\*+$/);
  assert.match(args[3], /^-u=\*+$/);
  assert.equal(args[4], '--c');
  assert.match(args[5], /^\*+$/);
  assert.ok(args.includes('-b') && args.includes(env.server.address), 'the other options stay');
});
