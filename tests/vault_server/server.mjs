// The Vault test server: an HTTPS listener speaking the Vault API (HTTP/2 and
// HTTP/1.1), a journal of every request, fault rules, and a plain-HTTP
// control API for tests.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import http2 from 'node:http2';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { ensureTlsMaterial } from './tls.mjs';
import { VaultState } from './state.mjs';
import { handleApi } from './api.mjs';
import { RuleSet, ruleResponse } from './rules.mjs';
import { makeStandby, makeForwardingStandby, answersLocally, forwardToActive } from './ha.mjs';
import { X509Certificate } from 'node:crypto';
import { errors } from './reply.mjs';
import { registerServiceAccountToken } from './auth_kubernetes.mjs';
import { issuedTokens, validTokens } from './tokens.mjs';
import { namespaceExists, namespaceView } from './namespaces.mjs';
import { KubeApi } from './kube_api.mjs';

function readBody(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    stream.on('error', reject);
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// A client that gave up (a timeout test) may have closed the stream already.
function send(res, { status, headers = {}, body = '' }) {
  if (res.destroyed || res.writableEnded || res.stream?.destroyed) return;
  try {
    res.writeHead(status, headers);
    res.end(body);
  } catch {
    // the stream went away between the check and the write
  }
}

// `http1Only` offers HTTP/1.1 alone in the TLS handshake, like a server (or
// proxy) without HTTP/2.
// The certificate a forwarding standby passed on for its client, or the TLS peer's.
function clientCertificate(req) {
  const forwarded = req.headers['x-forwarded-client-cert'];
  if (forwarded) {
    try {
      return new X509Certificate(decodeURIComponent(forwarded));
    } catch {
      return null;
    }
  }
  return req.socket.getPeerX509Certificate?.() ?? null;
}

// `generateRoot`, `maxLeaseTtl`, `seal` and `autoUnsealDelayMs` are the
// settings of state.mjs. `standbyOf` makes a redirecting standby of the
// active node at that address; `forwardTo` a forwarding standby (its `dir`
// is then the active node's, whose storage it shares; "none" for a standby
// that knows no active node). See ha.mjs.
export async function startServer({ dir, standbyOf = null, forwardTo = null, tlsDir = null, http1Only = false, generateRoot, maxLeaseTtl, seal, autoUnsealDelayMs } = {}) {
  if (!dir) throw new TypeError('startServer needs a data directory');
  dir = path.resolve(dir);
  fs.mkdirSync(dir, { recursive: true });
  const tls = ensureTlsMaterial(tlsDir ?? path.join(dir, 'tls'));
  const vault = new VaultState(dir, { generateRoot, maxLeaseTtl, seal, autoUnsealDelayMs });
  // The cluster the pods of the tests are in: its tokens are those the
  // Kubernetes login knows.
  const kube = new KubeApi(vault.k8sTokens);
  if (standbyOf) makeStandby(vault, standbyOf);
  if (forwardTo) makeForwardingStandby(vault, forwardTo === 'none' ? null : forwardTo);

  const journal = [];
  const rules = new RuleSet();
  const sockets = new Set();
  let connections = 0;

  const tlsOptions = {
    key: fs.readFileSync(tls.server_key),
    cert: fs.readFileSync(tls.server_crt),
    ca: fs.readFileSync(tls.ca_crt),
    requestCert: true,
    rejectUnauthorized: false,
    minVersion: 'TLSv1.2',
  };
  const api = http1Only
    ? https.createServer({ ...tlsOptions, ALPNProtocols: ['http/1.1'] })
    : http2.createSecureServer({ ...tlsOptions, allowHTTP1: true });
  api.on('secureConnection', (socket) => {
    socket.connectionId = ++connections;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  // Clients that give up mid-handshake or reset a stream are part of the tests.
  api.on('tlsClientError', () => {});
  api.on('sessionError', () => {});

  function dropConnection(req) {
    if (req.stream) req.stream.session.destroy();
    else req.socket.destroy();
  }

  api.on('request', async (req, res) => {
    const url = new URL(req.url, 'https://vault.invalid');
    const rawQuery = url.search.slice(1);
    const peer = clientCertificate(req);
    const entry = {
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      rawQuery,
      headers: { ...req.headers },
      body: '',
      protocol: req.httpVersion === '2.0' ? 'h2' : 'http/1.1',
      connection: req.socket.connectionId,
      clientCert: peer ? peer.toString() : null,
      status: null,
    };
    journal.push(entry);
    res.on('error', () => {});
    try {
      entry.body = await readBody(req);
      const rule = rules.take(req.method, url.pathname);
      if (rule?.delayMs) await sleep(rule.delayMs);
      if (rule?.hold) await rules.hold();
      if (rule?.drop) {
        entry.status = 0;
        entry.dropped = true;
        dropConnection(req);
        return;
      }
      let answer = rule ? ruleResponse(rule) : null;
      if (!answer && vault.forwarding) {
        // The active node may have written the shared storage since.
        vault.reloadStore();
        if (!vault.sealed && !answersLocally(url.pathname)) {
          answer = await forwardToActive(vault, { method: req.method, url: req.url, headers: req.headers, body: entry.body, clientCert: peer?.toString(), caCert: tlsOptions.ca });
        }
      }
      if (!answer && KubeApi.serves(url.pathname)) {
        answer = kube.handle({ method: req.method, path: url.pathname, query: entry.query, headers: req.headers, body: entry.body });
      }
      answer ??= handleApi(vault, {
        method: req.method,
        path: url.pathname,
        query: entry.query,
        rawQuery,
        headers: req.headers,
        body: entry.body,
        clientCert: peer ?? null,
      });
      entry.status = answer.status;
      send(res, answer);
    } catch (e) {
      entry.status = 500;
      send(res, errors(500, `internal error: ${e.message}`));
    }
  });

  const control = http.createServer(async (req, res) => {
    const reply = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(value === undefined ? '' : JSON.stringify(value));
    };
    try {
      const text = await readBody(req);
      const body = text.trim() ? JSON.parse(text) : {};
      const route = `${req.method} ${new URL(req.url, 'http://control').pathname}`;
      switch (route) {
        case 'GET /journal': return reply(200, journal);
        case 'DELETE /journal': journal.length = 0; return reply(200, {});
        case 'GET /rules': return reply(200, rules.rules);
        case 'POST /rules': return reply(200, { id: rules.add(body) });
        case 'DELETE /rules': rules.clear(); return reply(200, {});
        case 'GET /state': return reply(200, stateOf(new URL(req.url, 'http://control').searchParams.get('namespace')));
        case 'GET /tokens': return reply(200, new URL(req.url, 'http://control').searchParams.get('all') === 'true' ? issuedTokens(vault) : validTokens(vault));
        case 'POST /k8s/tokens': registerServiceAccountToken(vault, body); return reply(200, {});
        case 'GET /k8s/secrets': return reply(200, kube.list());
        case 'PUT /k8s/secrets': return reply(200, kube.put(body));
        case 'PUT /k8s/forbidden': kube.forbidden = body.refusals ?? []; return reply(200, {});
        case 'DELETE /k8s': kube.reset(); return reply(200, {});
        case 'POST /seal': vault.seal(); return reply(200, vault.summary());
        case 'POST /restart': restart(); return reply(200, vault.summary());
        case 'GET /settings': return reply(200, vault.settings);
        case 'GET /cluster': return reply(200, clusterState());
        case 'POST /cluster': changeCluster(body); return reply(200, clusterState());
        case 'POST /settings': return reply(200, vault.configure(body));
        default: return reply(404, { errors: [`no control route ${route}`] });
      }
    } catch (e) {
      return reply(400, { errors: [e.message] });
    }
  });

  // A forwarding standby's view of its cluster: the active node it knows
  // (null for none) and whether it was removed from the cluster.
  function clusterState() {
    if (!vault.forwarding) throw new Error('not a forwarding standby');
    return { active: vault.forwarding.active, removed: vault.forwarding.removed };
  }

  function changeCluster({ active, removed }) {
    clusterState();
    if (active !== undefined) vault.forwarding.active = active ? String(active).replace(/\/+$/, '') : null;
    if (removed !== undefined) vault.forwarding.removed = Boolean(removed);
  }

  // The summary of the root namespace, or of the one named ("team1" or "team1/").
  function stateOf(namespace) {
    const path = namespace ? `${namespace.replace(/^\/+|\/+$/g, '')}/` : '';
    if (!namespaceExists(vault, path)) throw new Error(`no namespace ${path}`);
    return namespaceView(vault, path).summary();
  }

  // A restarted server drops its connections and comes back sealed.
  function restart() {
    for (const socket of sockets) socket.destroy();
    const forwarding = vault.forwarding;
    vault.restart();
    if (standbyOf) makeStandby(vault, standbyOf);
    vault.forwarding = forwarding;
  }

  const port = await listen(api);
  vault.address = `https://127.0.0.1:${port}`;
  const controlPort = await listen(control);

  return {
    port,
    controlPort,
    address: vault.address,
    caCert: tls.ca_crt,
    caKey: tls.ca_key,
    vault,
    get state() { return vault.summary(); },
    validTokens: () => validTokens(vault),
    issuedTokens: () => issuedTokens(vault),
    journal,
    addRule: (rule) => rules.add(rule),
    clearRules: () => rules.clear(),
    releaseHeld: () => rules.release(),
    // Requests a `hold` rule keeps: each was read whole and is not answered.
    get held() { return rules.holding.length; },
    registerServiceAccountToken: (account) => registerServiceAccountToken(vault, account),
    kube,
    seal: () => vault.seal(),
    restart,
    async stop() {
      clearTimeout(vault.autoUnsealTimer);
      rules.release();
      for (const socket of sockets) socket.destroy();
      control.closeAllConnections();
      await Promise.all([new Promise((r) => api.close(r)), new Promise((r) => control.close(r))]);
    },
  };
}
