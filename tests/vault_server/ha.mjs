// Standby nodes of an HA cluster, in two kinds:
//  - a redirecting standby (`makeStandby`): it answers health itself and
//    sends every other client to the active node with a 307, as a real
//    standby does when request forwarding is not used;
//  - a forwarding standby (`makeForwardingStandby`), as a Vault standby with
//    request forwarding: it shares the active node's storage (the same data
//    directory), keeps a seal state of its own, answers sys/init,
//    sys/seal-status, sys/unseal, sys/leader and sys/health itself and
//    passes every other request to the active node, its answer unchanged.
//    Without a known active node those requests are 500 "local node not
//    active but active cluster node not found".
import https from 'node:https';
import { randomUUID } from 'node:crypto';
import { errors } from './reply.mjs';

export function makeStandby(vault, activeAddress) {
  vault.standbyOf = activeAddress.replace(/\/+$/, '');
  vault.standbyClusterId = randomUUID();
  vault.sealed = false;
}

export function redirectToActive(vault, req) {
  const location = `${vault.standbyOf}${req.path}${req.rawQuery ? `?${req.rawQuery}` : ''}`;
  return { status: 307, headers: { location, 'cache-control': 'no-store' }, body: '' };
}

// `activeAddress` null: a standby that knows of no active node.
export function makeForwardingStandby(vault, activeAddress) {
  vault.forwarding = { active: activeAddress ? activeAddress.replace(/\/+$/, '') : null, removed: false };
}

// The paths a forwarding standby answers itself.
const LOCAL = /^\/v1\/sys\/(?:init|seal-status|unseal|leader|health)\/?$/;

export function answersLocally(urlPath) {
  return LOCAL.test(urlPath);
}

const HOP_BY_HOP = new Set(['connection', 'keep-alive', 'transfer-encoding', 'upgrade', 'host', 'content-length', 'http2-settings', 'te']);

// Passes a request to the active node and resolves to its answer. The
// client's certificate, which the proxy cannot present itself, travels in
// the X-Forwarded-Client-Cert header (URL-encoded PEM), which the test
// server takes in place of the TLS peer certificate.
export function forwardToActive(vault, { method, url, headers, body, clientCert, caCert }) {
  const { active } = vault.forwarding;
  if (!active || vault.forwarding.removed) return Promise.resolve(errors(500, 'local node not active but active cluster node not found'));
  const target = new URL(url, active);
  // HTTP/1.1 has no LIST method for the test server's parser: GET ?list=true is the same.
  if (method === 'LIST') {
    method = 'GET';
    target.searchParams.set('list', 'true');
  }
  const sent = Object.fromEntries(Object.entries(headers).filter(([name]) => !name.startsWith(':') && !HOP_BY_HOP.has(name)));
  if (clientCert) sent['x-forwarded-client-cert'] = encodeURIComponent(clientCert);
  return new Promise((resolve) => {
    const req = https.request(target, { method, headers: sent, ca: caCert, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const kept = Object.fromEntries(Object.entries(res.headers).filter(([name]) => !HOP_BY_HOP.has(name) && name !== 'date'));
        resolve({ status: res.statusCode, headers: kept, body: Buffer.concat(chunks) });
      });
      res.on('error', () => resolve(errors(500, 'error forwarding the request to the active node')));
    });
    req.on('error', () => resolve(errors(500, 'local node not active but active cluster node not found')));
    req.end(body);
  });
}
