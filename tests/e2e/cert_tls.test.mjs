// Certificate mode and TLS: the login needs a TLS connection that carries
// the client certificate, so the run refuses what can never give one, and
// mends a certificate that the server will not take yet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { clockAhead } from '../common/run.mjs';
import { E2E, findLine, lastMessage } from './harness.mjs';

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

test('a client pair issued while the clock ran two hours ahead is issued anew by a run at the right time', async (t) => {
  const env = await E2E.create(t);
  const certFile = path.join(env.vaultDir, 'creds', 'client.crt');
  const keyFile = path.join(env.vaultDir, 'creds', 'client.key');
  const hour = 3600 * 1000;

  // The server, on time, will not take the certificate yet; the first
  // setup is not complete, and the store keeps the init's root token.
  const ahead = await env.run([], { env: clockAhead(7200), keptRootToken: true });
  assert.equal(ahead.status, 1, ahead.stderr);
  assert.notEqual(ahead.keptRootToken, null);
  const early = new X509Certificate(fs.readFileSync(certFile));
  assert.ok(Date.parse(early.validFrom) > Date.now() + 0.5 * hour, `issued ahead: valid from ${early.validFrom}`);
  const earlyKey = fs.readFileSync(keyFile, 'utf8');
  env.watchSecrets(earlyKey);

  const onTime = await env.run();
  assert.equal(onTime.status, 0, onTime.stderr);
  // That token finished the setup, and is gone now.
  assert.ok(findLine(onTime, 'Using the initial root token kept in '), onTime.stderr);
  assert.ok(findLine(onTime, 'Revoked the initial root token: the first setup is complete'), onTime.stderr);
  assert.equal(env.issuedToken(ahead.keptRootToken)?.revoked, true);
  assert.deepEqual(env.storedRootTokens(), []);
  assert.equal(env.journal().filter((e) => e.path.startsWith('/v1/sys/generate-root')).length, 0);
  assert.ok(findLine(onTime, `Client certificate and key cannot be used: client certificate ${certFile} is not yet valid: valid from `),
    onTime.stderr);
  assert.ok(findLine(onTime, `Generated client certificate ${certFile} and key ${keyFile}`), onTime.stderr);
  const fresh = new X509Certificate(fs.readFileSync(certFile));
  assert.notEqual(fresh.serialNumber, early.serialNumber);
  assert.notEqual(fs.readFileSync(keyFile, 'utf8'), earlyKey);
  assert.ok(Date.parse(fresh.validFrom) <= Date.now(), `valid from ${fresh.validFrom}`);
  assert.equal(env.state().roles['cert/']?.webapp?.certificate, fs.readFileSync(certFile, 'utf8'));

  // And the next run logs in with it at once.
  const again = await env.run();
  assert.equal(again.status, 0, again.stderr);
  assert.ok(!findLine(again, 'Generated client certificate'), again.stderr);
});
