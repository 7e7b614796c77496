// Certificate mode and TLS: the login needs a TLS connection that carries
// the client certificate, so the run refuses what can never give one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { E2E, lastMessage } from './harness.mjs';

// A plain-HTTP listener on loopback in front of the test server, as a Vault
// listener with TLS disabled would be: every request goes through to it.
async function plainHttpFront(t, server) {
  const ca = fs.readFileSync(server.caCert);
  const target = new URL(server.address);
  const front = http.createServer((req, res) => {
    const upstream = https.request({
      host: target.hostname, port: target.port, path: req.url, method: req.method, headers: req.headers, ca,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve) => front.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => front.close(resolve)));
  return `http://127.0.0.1:${front.address().port}`;
}

test('certificate mode refuses a plain http:// address before any request', async (t) => {
  const env = await E2E.create(t);
  const front = await plainHttpFront(t, env.server);

  const result = await env.run(['-b', front]);
  assert.equal(result.status, 1, result.stderr);
  assert.equal(lastMessage(result),
    `Certificate login needs TLS: the base address ${front} is not https://; give an https:// address with -b `
    + '(plain http:// to this machine serves Kubernetes auth only)');
  assert.deepEqual(env.journal(), [], 'no request reached the server');
  assert.equal(env.state().initialized, false);
  assert.equal(fs.existsSync(`${env.vaultDir}/vdata/quorvelstore/cks`), false, 'no unseal keys were made');
});
