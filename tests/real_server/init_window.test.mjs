// The stretch between a fresh server's init and the first complete setup,
// against OpenBao as operators configure it: its default listener refuses
// generate-root, so the init's root token is the only one there is. A
// signal, a kill, a freeze or a missing input anywhere in that stretch must
// cost no key, and the next run with the same arguments must finish the
// setup with that token (kept in the key store), send no generate-root
// request, and leave no root token valid.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { RealE2E, findLine, lastMessage, requireBao } from './harness.mjs';

const WRITE = ['-c', JSON.stringify({ path: 'w', data: { k: 'init-window-secret-1' } })];
const READ = ['-c', JSON.stringify({ path: 'w' })];
const GENERATE_ROOT = /root token generate process|Vault refuses root token regeneration/;

async function freshEnv(t) {
  const env = await RealE2E.create(t, { allowGenerateRoot: false, audit: true });
  env.watchSecrets(['init-window-secret-1']);
  return env;
}

// A run stopped by `act(child)` once its log shows a line starting with
// `line` (after `delayMs`), or, for KEYS_STORED, as soon as the store holds
// the init's keys; the run's result.
const KEYS_STORED = 'the keys stored';
function runStoppedAt(env, args, line, act, delayMs = 0) {
  return env.run(args, {
    rootTokensLeft: true,
    onSpawn: (child) => {
      if (line === KEYS_STORED) {
        const poll = setInterval(() => {
          if (env.unsealKeys().length === 0) return;
          clearInterval(poll);
          act(child);
        }, 2);
        child.once('exit', () => clearInterval(poll));
        return;
      }
      let seen = '';
      let done = false;
      child.stderr.on('data', (chunk) => {
        seen += chunk;
        if (done || !seen.split('\n').some((l) => l.replace(/^\S+ \S+ /, '').startsWith(line))) return;
        done = true;
        setTimeout(() => act(child), delayMs);
      });
    },
  });
}

// The run after an interrupted first one: it completes with the root token
// the store kept, sends no generate-root request, writes the secret, and
// leaves the store with the five keys alone; then, with generate-root
// allowed for the test's own check, no root token of a run is valid.
async function assertNextRunConverges(env, keys) {
  const next = await env.run(WRITE);
  assert.equal(next.status, 0, next.stderr);
  assert.ok(!GENERATE_ROOT.test(next.stderr), next.stderr);
  assert.ok(findLine(next, 'Successfully created secrets at path secret/data/webapp/w: [k]'), next.stderr);
  if (keys) assert.deepEqual(env.unsealKeys(), keys, 'the keys of the init are the ones kept');
  assert.equal(env.unsealKeys().length, 5);
  assert.equal(env.keptRootToken(), null, 'the store keeps no root token after the first complete setup');
  const repeat = await env.run(READ);
  assert.equal(repeat.status, 0, repeat.stderr);
  assert.ok(findLine(repeat, 'Secrets at path secret/data/webapp/w: [k]'), repeat.stderr);
  await env.node.restart({ allowGenerateRoot: true });
  await env.unsealNode();
  assert.deepEqual(await env.checkRootTokens(), [], 'no root token of a run is left valid');
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`${signal} while the init request is in flight: the keys and the root token are stored first, then the run ends ${signal === 'SIGINT' ? 130 : 143}`, async (t) => {
    if (!requireBao(t)) return;
    const env = await freshEnv(t);
    // Raft storage keeps the init request waiting for seconds: the signal
    // falls while the server holds it.
    const stopped = await runStoppedAt(env, WRITE, 'Vault Status', (child) => child.kill(signal), 300);
    assert.equal(stopped.status, signal === 'SIGINT' ? 130 : 143, stopped.stderr);
    assert.ok(findLine(stopped, 'Init successful'), stopped.stderr);
    assert.match(lastMessage(stopped),
      new RegExp(`^Interrupted after the unseal keys and the initial root token were stored in the key store \\S+: the next run goes on from there \\(${signal}\\)$`));
    const keys = env.unsealKeys();
    assert.equal(keys.length, 5);
    assert.ok(env.keptRootToken(), 'the root token is kept with the keys');
    await assertNextRunConverges(env, keys);
  });
}

// Every other stopping point of a fresh run's setup: a signal (one line,
// 128 + the signal), a kill, or a freeze during which the next run does
// the work (the frozen run is killed afterwards). A kill falls once the
// keys are stored: between the init request and that moment, SIGKILL (as a
// power loss) is the one stop nothing can catch.
const STOPS = [
  { at: KEYS_STORED, how: 'SIGKILL' },
  { at: 'Successfully set certificate auth settings', how: 'SIGTERM' },
  { at: 'Successfully enabled kv engine', how: 'SIGKILL' },
  { at: 'Successfully created certificate role', how: 'freeze' },
];
for (const { at, how } of STOPS) {
  test(`${how} at "${at}" on a fresh server: the next run completes the setup with the kept root token`, async (t) => {
    if (!requireBao(t)) return;
    const env = await freshEnv(t);
    let frozen = null;
    const stopping = runStoppedAt(env, WRITE, at, (child) => {
      if (how === 'freeze') {
        frozen = child;
        process.kill(child.pid, 'SIGSTOP');
      } else {
        child.kill(how);
      }
    });
    if (how === 'freeze') {
      while (!frozen) await new Promise((r) => setTimeout(r, 50));
      await assertNextRunConverges(env, null);
      process.kill(frozen.pid, 'SIGKILL');
      process.kill(frozen.pid, 'SIGCONT');
      await stopping;
      return;
    }
    const stopped = await stopping;
    if (how === 'SIGKILL') {
      assert.equal(stopped.signal, 'SIGKILL');
    } else {
      assert.equal(stopped.status, 143, stopped.stderr);
      assert.equal(lastMessage(stopped), 'Interrupted by SIGTERM: stopping the run; the next run takes up from what it left');
    }
    assert.equal(env.unsealKeys().length, 5);
    await assertNextRunConverges(env, env.unsealKeys());
  });
}

test('a missing CA certificate is found before the init: the server stays untouched', async (t) => {
  if (!requireBao(t)) return;
  const env = await freshEnv(t);
  const caFile = path.join(env.vaultDir, 'creds', 'vault.crt.base');
  const ca = fs.readFileSync(caFile);
  fs.rmSync(caFile);
  const refused = await env.run(WRITE);
  assert.equal(refused.status, 1, refused.stderr);
  assert.equal(lastMessage(refused),
    `Not initializing vault, the setup after it would fail: cannot read the CA certificate ${caFile}: no such file or directory`);
  assert.equal((await env.health()).initialized, false);
  assert.equal(env.unsealKeys().length, 0);

  fs.writeFileSync(caFile, ca);
  await assertNextRunConverges(env, null);
});

test('a namespace that does not exist yet at the first run: once it is made, the next run completes without generate-root', async (t) => {
  if (!requireBao(t)) return;
  const env = await freshEnv(t);
  const first = await env.run(WRITE, { env: { VAULT_NAMESPACE: 'team1' } });
  assert.equal(first.status, 1, first.stderr);
  assert.equal(env.unsealKeys().length, 5);
  // The operator makes the namespace (here with the token the store keeps).
  const kept = env.keptRootToken();
  assert.ok(kept, 'the root token is kept for the next run');
  const made = await env.api('POST', 'sys/namespaces/team1', { token: kept, body: {} });
  assert.ok([200, 204].includes(made.status), made.text);

  const next = await env.run(WRITE, { env: { VAULT_NAMESPACE: 'team1' } });
  assert.equal(next.status, 0, next.stderr);
  assert.ok(!GENERATE_ROOT.test(next.stderr), next.stderr);
  assert.equal(env.keptRootToken(), null);
  await env.node.restart({ allowGenerateRoot: true });
  await env.unsealNode();
  assert.deepEqual(await env.checkRootTokens(), []);
});

test('the application\'s token is revoked at the end of every run: valid tokens stay flat over ten runs', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t, { audit: true });
  env.watchSecrets(['init-window-secret-1']);
  assert.equal((await env.run(WRITE)).status, 0);
  const root = await env.rootToken();
  const count = async () => {
    const list = await env.api('GET', 'auth/token/accessors?list=true', { token: root });
    assert.equal(list.status, 200, list.text);
    return list.json.data.keys.length;
  };
  const before = await count();
  for (let i = 0; i < 10; i += 1) {
    const again = await env.run(READ);
    assert.equal(again.status, 0, again.stderr);
    assert.ok(again.audited.some((r) => r.path === 'auth/token/revoke-self'), again.stderr);
  }
  assert.equal(await count(), before);
});
