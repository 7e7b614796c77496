// A core dump of a run would hold the unseal keys and tokens it has in
// memory. The program makes itself non-dumpable and sets its core limit to 0
// before anything else, so even a shell's `ulimit -c unlimited` yields no
// core file when it is killed by a signal that dumps one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { E2E } from './harness.mjs';

const HEALTH = '/v1/sys/health';
// Starts the command given after it in the directory $1, with no limit on
// the size of core files.
const UNLIMITED = ['sh', '-c', 'cd "$1" && shift && ulimit -c unlimited && exec "$@"', 'sh'];

function coreLimit(pid) {
  const limits = fs.readFileSync(`/proc/${pid}/limits`, 'utf8');
  return /^Max core file size\s+(\S+)\s+(\S+)/m.exec(limits)?.slice(1, 3);
}
const coreFiles = (dir) => fs.readdirSync(dir).filter((n) => /^core(\.\d+)?$/.test(n));

// Waits until `predicate()` is true, for at most `ms`.
async function until(predicate, ms = 10000) {
  for (const started = Date.now(); Date.now() - started < ms; await sleep(10)) if (predicate()) return true;
  return predicate();
}

// SIGABRT dumps core like SIGSEGV, and no sanitizer of a test build catches it.
test('a run killed by SIGABRT under `ulimit -c unlimited` dies by it and leaves no core file', async (t) => {
  const env = await E2E.create(t);
  const cwd = fs.mkdtempSync(path.join(env.tmp, 'cwd-'));

  // The same shell and signal with a program that keeps its limit: the limit
  // is raised, and a core file lands in the directory where the kernel
  // writes one there.
  const control = spawn(UNLIMITED[0], [...UNLIMITED.slice(1), cwd, 'sleep', '30'], { stdio: 'ignore' });
  assert.ok(await until(() => coreLimit(control.pid)?.[0] === 'unlimited'), 'the shell raised the core limit');
  const controlEnd = new Promise((resolve) => control.on('exit', (code, signal) => resolve(signal)));
  process.kill(control.pid, 'SIGABRT');
  assert.equal(await controlEnd, 'SIGABRT');
  const pattern = fs.readFileSync('/proc/sys/kernel/core_pattern', 'utf8').trim();
  const coresLandHere = !pattern.startsWith('|') && !pattern.includes('/');
  if (coresLandHere) {
    assert.ok(await until(() => coreFiles(cwd).length > 0, 5000), `core_pattern ${pattern}: the control left a core file`);
  }
  for (const name of coreFiles(cwd)) fs.rmSync(path.join(cwd, name));

  // The program, held at its first request.
  env.server.addRule({ method: 'GET', path: HEALTH, hold: true });
  let child;
  const running = env.run([], { wrap: [...UNLIMITED, cwd], rootTokensLeft: true, onSpawn: (c) => { child = c; } });
  assert.ok(await until(() => env.journal().some((e) => e.path === HEALTH)), 'the run reached the server');
  assert.deepEqual(coreLimit(child.pid), ['0', '0'], 'the run set its core limit to 0');
  process.kill(child.pid, 'SIGABRT');
  const result = await running;
  env.server.releaseHeld();
  assert.equal(result.signal, 'SIGABRT', result.stderr);
  assert.equal(result.stderr.includes('Warning: cannot'), false, result.stderr);
  await sleep(coresLandHere ? 1000 : 0);
  assert.deepEqual(coreFiles(cwd), [], 'no core file');
});
