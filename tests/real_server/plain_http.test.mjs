// A listener with TLS turned off (`tls_disable = true`), as a development
// server has it: the certificate login cannot work over it, so a run in
// certificate mode stops before its first request, and the server is left
// as it was (no unseal key ever crosses plain HTTP).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { baoPath, freePort } from './bao.mjs';
import { RealE2E, requireBao } from './harness.mjs';

async function plainListener(t, dir) {
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'raft'), { recursive: true });
  const config = path.join(dir, 'bao.hcl');
  fs.writeFileSync(config, `disable_mlock = true
api_addr = "http://127.0.0.1:${port}"
cluster_addr = "https://127.0.0.1:${await freePort()}"
listener "tcp" {
  address = "127.0.0.1:${port}"
  tls_disable = true
}
storage "raft" {
  path = "${path.join(dir, 'raft')}"
  node_id = "plain"
}
`);
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^(VAULT|BAO)_/.test(name)));
  const child = spawn(baoPath, ['server', `-config=${config}`], { stdio: 'ignore', env });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null) child.kill('SIGTERM');
    await exited;
  });
  const address = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const answer = await fetch(`${address}/v1/sys/init`);
      if (answer.ok) return address;
    } catch { /* not listening yet */ }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the plain-HTTP OpenBao never answered');
}

test('tls_disable and an http:// address: certificate mode refuses before any request, and the server stays uninitialised', async (t) => {
  if (!requireBao(t)) return;
  const env = await RealE2E.create(t);
  const address = await plainListener(t, path.join(env.tmp, 'plain'));

  for (const attempt of ['first', 'repeat']) {
    const run = await env.run(['-b', address]);
    assert.equal(run.status, 1, `${attempt}: ${run.stderr}`);
    assert.match(run.lines.at(-1), /^Certificate login needs TLS: the base address http:\/\/127\.0\.0\.1:\d+/, run.stderr);
    assert.equal(run.lines.length, 1, `${attempt}: nothing before the refusal:\n${run.stderr}`);
  }
  const init = await (await fetch(`${address}/v1/sys/init`)).json();
  assert.equal(init.initialized, false);
  assert.equal(fs.existsSync(path.join(env.vaultDir, 'vdata')), false, 'no key store was made');
});
