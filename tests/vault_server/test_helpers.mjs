// Shared helpers for the server's own tests: a fresh server per test and a
// small HTTPS client (HTTP/1.1 by default, HTTP/2 on request).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import https from 'node:https';
import http2 from 'node:http2';
import { startServer } from './server.mjs';

// One CA for the whole test file saves an RSA key generation per test.
let sharedTlsDir = null;
function tlsDir() {
  sharedTlsDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'vault-test-tls-'));
  return sharedTlsDir;
}

export function tempDir(prefix = 'vault-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts a server in a fresh directory and stops it when the test ends.
export async function freshServer(t, options = {}) {
  const dir = tempDir();
  const server = await startServer({ dir, tlsDir: tlsDir(), ...options });
  t.after(async () => {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return server;
}

function answer(status, headers, text) {
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch { /* not JSON */ }
  return { status, headers, text, json };
}

// One request over HTTP/1.1. `cert`/`key` are PEM file paths of a client certificate.
export function request(server, method, urlPath, { body, token, cert, key, headers = {} } = {}) {
  const payload = body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1',
      port: server.port,
      method,
      path: urlPath,
      ca: fs.readFileSync(server.caCert),
      cert: cert && fs.readFileSync(cert),
      key: key && fs.readFileSync(key),
      agent: false,
      headers: { ...(token ? { 'X-Vault-Token': token } : {}), ...headers },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(answer(res.statusCode, res.headers, text)));
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// Several requests on one HTTP/2 connection.
export async function h2Requests(server, requests) {
  const session = http2.connect(server.address, { ca: fs.readFileSync(server.caCert) });
  try {
    const results = [];
    for (const { method = 'GET', path: p, token } of requests) {
      results.push(await new Promise((resolve, reject) => {
        const stream = session.request({ ':method': method, ':path': p, ...(token ? { 'x-vault-token': token } : {}) });
        let status = 0;
        let text = '';
        stream.on('response', (h) => { status = h[':status']; });
        stream.setEncoding('utf8');
        stream.on('data', (c) => { text += c; });
        stream.on('end', () => resolve(answer(status, {}, text)));
        stream.on('error', reject);
        stream.end();
      }));
    }
    return results;
  } finally {
    session.close();
  }
}

export const INIT_BODY = { secret_shares: 5, secret_threshold: 3, stored_shares: 0, pgp_keys: null, recovery_shares: 0, recovery_threshold: 0, recovery_pgp_keys: null, root_token_pgp_key: '' };

// Initialises and unseals; returns {keys, keysHex, rootToken}.
export async function initAndUnseal(server, shares = 5, threshold = 3) {
  const init = await request(server, 'PUT', '/v1/sys/init', { body: { ...INIT_BODY, secret_shares: shares, secret_threshold: threshold } });
  if (init.status !== 200) throw new Error(`init failed: ${init.text}`);
  for (const key of init.json.keys_base64.slice(0, threshold)) {
    await request(server, 'PUT', '/v1/sys/unseal', { body: { key } });
  }
  return { keys: init.json.keys_base64, keysHex: init.json.keys, rootToken: init.json.root_token };
}

// One request to the control API; answers {status, json}.
export function control(server, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.controlPort, method, path: p }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// A root token made through generate-root with the first `threshold` keys.
export async function generateRoot(server, keys, threshold = 3) {
  const { nonce, otp } = (await request(server, 'PUT', '/v1/sys/generate-root/attempt', { body: { otp: '', pgp_key: '' } })).json;
  let last;
  for (const key of keys.slice(0, threshold)) last = await request(server, 'PUT', '/v1/sys/generate-root/update', { body: { key, nonce } });
  if (!last?.json.complete) throw new Error(`generate-root did not complete: ${last?.text}`);
  const bytes = Buffer.from(last.json.encoded_token, 'base64');
  return Buffer.from(bytes.map((b, i) => b ^ otp.charCodeAt(i))).toString();
}
