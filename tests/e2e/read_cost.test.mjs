// What a steady-state read costs the machine beyond its four requests: each
// input file is read once, however many clients and checks use it, and the
// system's trust store is never loaded when anchors are given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { E2E } from './harness.mjs';

const haveStrace = spawnSync('strace', ['-V'], { stdio: 'ignore' }).status === 0;

// The paths `trace` (strace -e trace=openat,open output) shows opened, as
// many times as they were.
function openedPaths(trace) {
  const paths = [];
  for (const line of trace.split('\n')) {
    const call = /\b(?:openat|open)\((?:AT_FDCWD|\d+), "((?:[^"\\]|\\.)*)"|\bopen\("((?:[^"\\]|\\.)*)"/.exec(line);
    if (call) paths.push(call[1] ?? call[2]);
  }
  return paths;
}

test('a steady-state read opens each input file once and never the system trust store',
  { skip: haveStrace ? false : 'strace is not installed (scripts/setup.sh installs it)' }, async (t) => {
    const env = await E2E.create(t);
    const setup = await env.run(['-c', '{"path":"cost","data":{"k":"read-cost-secret-1"}}']);
    assert.equal(setup.status, 0, setup.stderr);

    const traceFile = path.join(env.tmp, 'open.trace');
    const wrap = ['strace', '-f', '-qq', '-o', traceFile, '-e', 'trace=openat,open'];
    const read = await env.run(['-c', '{"path":"cost"}'], { wrap });
    assert.equal(read.status, 0, read.stderr);
    assert.ok(read.stderr.includes('Secrets at path '), read.stderr);
    const opened = openedPaths(fs.readFileSync(traceFile, 'utf8'));

    const creds = path.join(env.vaultDir, 'creds');
    const inputs = {
      'VAULT_CACERT': env.server.caCert,
      'the local CA': path.join(creds, 'vault.crt.base'),
      'the client certificate': path.join(creds, 'client.crt'),
      'the client key': path.join(creds, 'client.key'),
    };
    for (const [name, file] of Object.entries(inputs)) {
      assert.equal(opened.filter((p) => p === file).length, 1, `${name} (${file}) opened once; opened:\n${opened.join('\n')}`);
    }
    // Both clients have anchors of their own: nothing of the system's store.
    assert.deepEqual(opened.filter((p) => p.startsWith('/etc/ssl/certs') || p.startsWith('/usr/lib/ssl/certs')), []);
  });
