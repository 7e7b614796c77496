// Real-server harness: OpenBao nodes (bao.mjs) in a fresh temporary
// directory per test, the tool's storage directory seeded with the test CA,
// runs of the built program with the same checks the Node-server e2e suite
// makes, and the server's own state read back through a root token the test
// generated itself (never one of the program's).
//
// Every run is checked:
//   - no secret in its output: the store key, the unseal keys in the store,
//     the test's own tokens and service-account tokens, and anything shaped
//     like an OpenBao/Vault token or a JWT (the program's own tokens are
//     never seen by the test);
//   - no root token of the run left valid: every root-policy token the
//     server holds must be one the test made. Checked right after the run
//     when the server is unsealed and a test root token can be had, and
//     otherwise at the next run or at the end of the test.
//
// Kubernetes mode needs the Kubernetes API at https://kubernetes.default.svc:
// `inPrivateNamespace(t, file)` re-runs a test file inside a private mount
// and network namespace where that name is loopback, and `KubeCluster`
// plays the cluster there (service-account tokens, TokenReview).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { execFileSync, spawnSync } from 'node:child_process';
import { createSign, generateKeyPairSync, randomBytes, randomUUID } from 'node:crypto';
import { baoAvailable, baoPath, startBao } from './bao.mjs';
import {
  SERVICE_ACCOUNT_DIR, SecretWatch, cleanEnv, defaultArgs, execute, programPath, requireProgram, runStoreKeys,
  storedUnsealKeys,
} from '../common/run.mjs';

export { baoAvailable, baoPath, startBao } from './bao.mjs';
export {
  findLine, findMessage, lastMessage, logLines, logMessages, programPath, recordFields,
} from '../common/run.mjs';

// Token shapes of OpenBao and Vault (s., b., r., hvs., hvb., hvr.), and JWTs.
export const SECRET_PATTERNS = [/\b(?:hv)?[sbr]\.[A-Za-z0-9]{20,}/, /\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\./];

// Skips the test when the real server is not installed; true when it ran.
export function requireBao(t) {
  if (baoAvailable()) return true;
  t.skip(`OpenBao is not installed at ${baoPath}: run scripts/setup.sh`);
  return false;
}

// One test CA per test process: RSA key generation is slow, and every test
// gets its own server and storage directory anyway.
let sharedTlsDir = null;
export function tlsDir() {
  if (!sharedTlsDir) {
    sharedTlsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-real-tls-'));
    // Every server using it has been stopped by its test by then.
    const dir = sharedTlsDir;
    process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  return sharedTlsDir;
}

// One HTTP request to a node's API; the answer's status, text and JSON.
export function api(node, method, apiPath, { token, body, headers = {} } = {}) {
  const url = new URL(`/v1/${apiPath.replace(/^\/+/, '')}`, node.address);
  const payload = body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      method,
      ca: fs.readFileSync(node.caCert),
      ...(node.clientCert ? { cert: fs.readFileSync(node.clientCert), key: fs.readFileSync(node.clientKey) } : {}),
      headers: {
        ...(token ? { 'X-Vault-Token': token } : {}),
        ...(payload !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) } : {}),
        ...headers,
      },
      timeout: 30000,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (c) => { text += c; });
      res.on('end', () => {
        let json;
        try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url} timed out`)));
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A test's world: a temporary directory, OpenBao node(s), the tool's storage
// directory seeded with the test CA, a store key for its runs, and the
// test's own root token once it has one.
export class RealE2E {
  // `nodeOptions` go to startBao (e.g. {allowGenerateRoot: false}).
  static async create(t, nodeOptions = {}) {
    const env = new RealE2E(t);
    env.node = await env.startNode(nodeOptions);
    env.seedStorage(env.vaultDir);
    return env;
  }

  constructor(t) {
    this.t = t;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-real-'));
    this.vaultDir = path.join(this.tmp, 'vault');
    this.storeKey = randomBytes(32).toString('base64');
    this.nodes = [];
    this.watch = new SecretWatch(SECRET_PATTERNS);
    this.storeKeys = new Set([this.storeKey]);
    // The test's own tokens: {id, accessor, root}. Root-policy tokens among
    // them are the only ones allowed to stay valid.
    this.ownTokens = [];
    this.allowedRootAccessors = new Set();
    this.rootCheckPending = false;
    t.after(async () => {
      try {
        this.watch.assertClean();
        if (this.rootCheckPending) await this.checkRootTokens({ final: true });
      } finally {
        await Promise.all(this.nodes.map((n) => n.stop()));
        fs.rmSync(this.tmp, { recursive: true, force: true });
      }
    });
  }

  // Another node in this test's directory, sharing the test CA.
  async startNode(options = {}) {
    const index = this.nodes.length + 1;
    const node = await startBao({ dir: path.join(this.tmp, `node${index}`), tlsDir: tlsDir(), nodeId: `node${index}`, ...options });
    this.nodes.push(node);
    return node;
  }

  // The tool's local CA is the test CA that also signed the server's certificate.
  seedStorage(dir) {
    fs.mkdirSync(path.join(dir, 'creds'), { recursive: true });
    fs.copyFileSync(this.node.caCert, path.join(dir, 'creds', 'vault.crt.base'));
    fs.copyFileSync(this.node.caKey, path.join(dir, 'creds', 'vault.key.base'));
  }

  watchSecrets(...values) {
    this.watch.add(...values);
  }

  // The unseal keys in the tool's key store.
  unsealKeys() {
    return storedUnsealKeys(this.vaultDir, [...this.storeKeys]);
  }

  api(method, apiPath, options = {}) {
    return api(options.node ?? this.node, method, apiPath, options);
  }

  // The bao CLI against a node, with the test's root token unless `token` is given.
  async cli(args, { token, node = this.node, input } = {}) {
    return node.cli(args, { token: token ?? await this.rootToken({ node }), input });
  }

  async health(node = this.node) {
    return (await api(node, 'GET', 'sys/health?standbycode=200&sealedcode=200&uninitcode=200&perfstandbycode=200')).json;
  }

  // Waits until the node is unsealed and active.
  async waitActive(node = this.node, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const h = await this.health(node);
      if (h && h.initialized && !h.sealed && !h.standby) return h;
      if (Date.now() > deadline) throw new Error(`node not active after ${timeoutMs} ms: ${JSON.stringify(h)}`);
      await sleep(200);
    }
  }

  // Unseals a sealed node with the stored keys (as an operator would).
  async unsealNode(node = this.node) {
    for (const key of this.unsealKeys()) {
      const status = await api(node, 'PUT', 'sys/unseal', { body: { key } });
      if (status.json && status.json.sealed === false) return this.waitActive(node);
    }
    throw new Error('the stored keys did not unseal the node');
  }

  // The test's own root token, generated from the stored unseal keys the
  // first time (the node must be unsealed and allow the unauthenticated
  // generate-root endpoints); null when it cannot be had now.
  async rootToken({ node = this.node, required = true } = {}) {
    const own = this.ownTokens.find((tok) => tok.root);
    if (own) return own.id;
    const token = await this.generateRootToken(node);
    if (!token && required) throw new Error('the test cannot get a root token of its own (node sealed, or generate-root refused)');
    return token;
  }

  async generateRootToken(node = this.node) {
    const h = await this.health(node);
    if (!h || !h.initialized || h.sealed) return null;
    await this.waitActive(node);
    const keys = this.unsealKeys();
    if (keys.length === 0) return null;
    let attempt = await api(node, 'PUT', 'sys/generate-root/attempt', { body: {} });
    if (attempt.status === 400 && /in progress/.test(attempt.text)) {
      await api(node, 'DELETE', 'sys/generate-root/attempt');
      attempt = await api(node, 'PUT', 'sys/generate-root/attempt', { body: {} });
    }
    if (attempt.status !== 200) return null;
    const { nonce, otp } = attempt.json;
    for (const key of keys) {
      const update = await api(node, 'PUT', 'sys/generate-root/update', { body: { key, nonce } });
      if (update.status !== 200) continue;
      if (update.json.complete) {
        const encoded = Buffer.from(update.json.encoded_token, 'base64');
        const id = Buffer.from(encoded.map((b, i) => b ^ otp.charCodeAt(i))).toString();
        const self = await api(node, 'GET', 'auth/token/lookup-self', { token: id });
        this.ownTokens.push({ id, accessor: self.json.data.accessor, root: true });
        this.allowedRootAccessors.add(self.json.data.accessor);
        this.watchSecrets(id);
        return id;
      }
    }
    await api(node, 'DELETE', 'sys/generate-root/attempt');
    return null;
  }

  // A token of the test's own with the given policies (e.g. a weak one for
  // a -r that lacks rights); root: true for the root policy.
  async makeToken({ policies = ['default'], ttl = '1h' } = {}) {
    const made = await this.api('POST', 'auth/token/create', { token: await this.rootToken(), body: { policies, ttl } });
    if (made.status !== 200) throw new Error(`token create: ${made.status} ${made.text}`);
    const { client_token: id, accessor } = made.json.auth;
    const root = policies.includes('root');
    this.ownTokens.push({ id, accessor, root });
    if (root) this.allowedRootAccessors.add(accessor);
    this.watchSecrets(id);
    return id;
  }

  // Accessors of the valid tokens that carry the root policy.
  async rootAccessors(node = this.node) {
    const token = await this.rootToken({ node });
    const list = await api(node, 'GET', 'auth/token/accessors?list=true', { token });
    if (list.status !== 200) throw new Error(`listing token accessors: ${list.status} ${list.text}`);
    const roots = [];
    for (const accessor of list.json.data.keys) {
      const looked = await api(node, 'POST', 'auth/token/lookup-accessor', { token, body: { accessor } });
      if (looked.status === 200 && looked.json.data.policies?.includes('root')) roots.push(accessor);
    }
    return roots;
  }

  // Root tokens that are not the test's own: none may stay valid.
  async checkRootTokens({ final = false } = {}) {
    const token = await this.rootToken({ required: false });
    if (!token) {
      // A sealed node, or one that refuses generate-root: later, or never.
      this.rootCheckPending = true;
      if (final) this.t.diagnostic('root tokens left by the runs could not be checked: the node was sealed or refused generate-root at the end');
      return [];
    }
    this.rootCheckPending = false;
    return (await this.rootAccessors()).filter((a) => !this.allowedRootAccessors.has(a));
  }

  // Runs the program. By default it gets -b (the node), -d (the storage
  // directory) and -f (a missing file, so certificate mode; in Kubernetes
  // mode the service-account CA path), each unless the arguments already
  // name it, and VAULT_CACERT and SEALKEEP_STORE_KEY in its environment.
  // Options:
  //   node: the node to aim at; env: extra variables (null removes one);
  //   defaults: false to add no option; timeoutMs;
  //   kube: {token, caCert} for a Kubernetes-mode run: the service-account
  //     files are written below /run/secrets (only inside the private
  //     namespace of inPrivateNamespace(), which has /run on a tmpfs);
  //   rootTokensLeft: true when the run may leave a root token of its own
  //     valid; they are then allowed and returned as result.rootTokensLeft.
  async run(args = [], { node = this.node, env = {}, defaults = true, timeoutMs = 90000, kube = null, rootTokensLeft = false } = {}) {
    requireProgram();
    if (kube) this.writeServiceAccount(kube);
    const fullArgs = defaults
      ? defaultArgs(args, { address: node.address, vaultDir: this.vaultDir, kubeCaFile: kube ? null : path.join(this.tmp, 'no-kubernetes-ca.crt') })
      : [...args];
    const childEnv = cleanEnv({ ...process.env, VAULT_CACERT: node.caCert, SEALKEEP_STORE_KEY: this.storeKey, ...env });
    const auditedFrom = auditSize(node);
    const result = await execute(programPath, fullArgs, childEnv, timeoutMs);
    // Before the harness's own checks send requests of their own.
    result.audited = auditedRequests(node, auditedFrom);
    this.watch.output(result.stderr + result.stdout);
    // SEALKEEP_REAL_VERBOSE=1 shows every run's output in the report.
    if (process.env.SEALKEEP_REAL_VERBOSE) {
      this.t.diagnostic(`run ${args.join(' ')} -> status ${result.status}\n${result.stderr}`);
    }
    for (const key of runStoreKeys(this.storeKey, childEnv)) this.storeKeys.add(key);
    this.watchSecrets([...this.storeKeys], this.unsealKeys());
    this.watch.assertClean();

    const left = await this.checkRootTokens();
    result.rootTokensLeft = left;
    if (left.length > 0) {
      if (!rootTokensLeft) throw new Error(`the run left ${left.length} root token(s) of its own valid; its output:\n${result.stderr}`);
      for (const a of left) this.allowedRootAccessors.add(a);
    }
    return result;
  }

  writeServiceAccount({ token, caCert }) {
    fs.mkdirSync(SERVICE_ACCOUNT_DIR, { recursive: true });
    for (const [name, content] of [['token', token], ['ca.crt', caCert]]) {
      const file = path.join(SERVICE_ACCOUNT_DIR, name);
      fs.rmSync(file, { force: true });
      if (content !== null && content !== undefined) fs.writeFileSync(file, content);
    }
    if (token) this.watchSecrets(token);
  }
}

// ---- What the server saw ----------------------------------------------------

function auditSize(node) {
  if (!node.auditFile) return 0;
  try {
    return fs.statSync(node.auditFile).size;
  } catch {
    return 0;
  }
}

// The requests a node with an audit device (startBao's `audit`) logged from
// byte `from` of its audit file on: {operation, path, policies}, in order.
// Unauthenticated system endpoints (health, seal status, init, unseal,
// generate-root) are not audited by the server. Null without an audit file.
export function auditedRequests(node, from = 0) {
  if (!node.auditFile) return null;
  let text = '';
  try {
    text = fs.readFileSync(node.auditFile).subarray(from).toString('utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.type === 'request')
    .map((entry) => ({ operation: entry.request.operation, path: entry.request.path, policies: entry.auth?.policies ?? [] }));
}

// ---- Kubernetes mode -------------------------------------------------------

export const NAMESPACE_FLAG = 'SEALKEEP_REAL_NAMESPACE';

// True inside the private namespace inPrivateNamespace() made.
export function insidePrivateNamespace() {
  return process.env[NAMESPACE_FLAG] === '1';
}

let namespaceFlags;
function networkNamespaceFlags() {
  if (namespaceFlags !== undefined) return namespaceFlags;
  namespaceFlags = null;
  const candidates = process.getuid?.() === 0
    ? [['--mount', '--net', '--fork'], ['--user', '--map-root-user', '--mount', '--net', '--fork']]
    : [['--user', '--map-root-user', '--mount', '--net', '--fork']];
  for (const flags of candidates) {
    const probe = spawnSync('unshare', [...flags, 'sh', '-c', 'ip link set lo up && mount -t tmpfs tmpfs /run && mount --bind /dev/null /etc/hostname'],
      { stdio: 'ignore', timeout: 10000 });
    if (probe.status === 0) {
      namespaceFlags = flags;
      break;
    }
  }
  return namespaceFlags;
}

// The reason private mount and network namespaces cannot be made here, or null.
export function privateNamespaceUnavailable() {
  if (!fs.existsSync('/usr/bin/unshare') && spawnSync('sh', ['-c', 'command -v unshare'], { stdio: 'ignore' }).status !== 0) return 'unshare is not installed';
  if (spawnSync('sh', ['-c', 'command -v ip'], { stdio: 'ignore' }).status !== 0) return 'the ip command (iproute2) is not installed';
  if (!networkNamespaceFlags()) return 'private mount and network namespaces (unshare --mount --net) are not permitted here';
  return null;
}

// Runs `testFile` with `node --test` inside a private mount and network
// namespace: loopback up, a tmpfs over /run, and /etc/hosts naming
// kubernetes.default.svc 127.0.0.1. The machine's files and network are
// never touched. Returns {status, output}.
export async function inPrivateNamespace(testFile, { timeoutMs = 600000 } = {}) {
  const flags = networkNamespaceFlags();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-real-ns-'));
  try {
    const hosts = path.join(work, 'hosts');
    fs.writeFileSync(hosts, '127.0.0.1 localhost kubernetes.default.svc kubernetes.default kubernetes\n::1 localhost\n');
    const script = [
      'ip link set lo up',
      'mount -t tmpfs tmpfs /run',
      'mount --bind "$SK_HOSTS" /etc/hosts',
      'unset SK_HOSTS',
      'exec "$0" "$@"',
    ].join(' && ');
    const env = { ...process.env, [NAMESPACE_FLAG]: '1', SK_HOSTS: hosts };
    // The outer runner's own variables would make the inner one report to it.
    for (const name of Object.keys(env)) if (name.startsWith('NODE_TEST')) delete env[name];
    const result = await execute('unshare', [...flags, 'sh', '-c', script, process.execPath, '--test', '--test-reporter=tap', testFile], env, timeoutMs);
    return { status: result.status, timedOut: result.timedOut, output: result.stdout + result.stderr };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function base64url(data) {
  return Buffer.from(data).toString('base64url');
}

// The cluster, as far as the server's Kubernetes login sees it: a pod CA,
// the API server's certificate for kubernetes.default.svc signed by it, a
// service-account signing key, and a TokenReview endpoint on
// 127.0.0.1:443 that knows the tokens it issued. Only inside the private
// namespace.
export class KubeCluster {
  static async start(dir) {
    const cluster = new KubeCluster(dir);
    await cluster.listen();
    return cluster;
  }

  constructor(dir) {
    fs.mkdirSync(dir, { recursive: true });
    this.dir = dir;
    // EC keys for the CA and the API server: quick to make; the service
    // account signing key is RSA, as RS256 needs.
    const openssl = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    fs.writeFileSync(path.join(dir, 'ca.cnf'), '[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=kubernetes\n[v3_ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\nsubjectKeyIdentifier=hash\n');
    fs.writeFileSync(path.join(dir, 'api.ext'), '[v3]\nbasicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=DNS:kubernetes.default.svc,DNS:kubernetes.default,DNS:kubernetes,IP:127.0.0.1\n');
    openssl(['req', '-x509', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-sha256', '-days', '365',
      '-config', 'ca.cnf', '-extensions', 'v3_ca', '-keyout', 'ca.key', '-out', 'ca.crt']);
    openssl(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=kube-apiserver',
      '-keyout', 'api.key', '-out', 'api.csr']);
    openssl(['x509', '-req', '-in', 'api.csr', '-sha256', '-days', '365', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
      '-extfile', 'api.ext', '-extensions', 'v3', '-out', 'api.crt']);
    this.caCert = fs.readFileSync(path.join(dir, 'ca.crt'), 'utf8');
    this.signingKey = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey;
    this.keyId = randomBytes(16).toString('hex');
    this.tokens = new Map();
    this.reviews = [];
  }

  // A service-account token as a cluster issues it, RS256-signed: by
  // default the legacy secret-based form (iss kubernetes/serviceaccount and
  // the kubernetes.io/serviceaccount/... claims); `projected` true gives
  // the bound token a pod mounts since Kubernetes 1.24 (audience, expiry,
  // the nested kubernetes.io claim). `known` false leaves it unknown to
  // TokenReview (a revoked token).
  issueToken({ namespace = 'default', serviceAccount = 'default', uid = randomUUID(), known = true, lifetimeSeconds = 3600, projected = false } = {}) {
    const now = Math.floor(Date.now() / 1000);
    const header = { alg: 'RS256', kid: this.keyId, typ: 'JWT' };
    const sub = `system:serviceaccount:${namespace}:${serviceAccount}`;
    const claims = projected
      ? {
          aud: ['https://kubernetes.default.svc.cluster.local'],
          exp: now + lifetimeSeconds,
          iat: now,
          iss: 'https://kubernetes.default.svc.cluster.local',
          'kubernetes.io': {
            namespace,
            pod: { name: 'webapp-7d9f8c6b5-x2x4z', uid: randomUUID() },
            serviceaccount: { name: serviceAccount, uid },
            warnafter: now + 3607,
          },
          nbf: now,
          sub,
        }
      : {
          iss: 'kubernetes/serviceaccount',
          'kubernetes.io/serviceaccount/namespace': namespace,
          'kubernetes.io/serviceaccount/secret.name': `${serviceAccount}-token-${randomBytes(3).toString('hex').slice(0, 5)}`,
          'kubernetes.io/serviceaccount/service-account.name': serviceAccount,
          'kubernetes.io/serviceaccount/service-account.uid': uid,
          sub,
          iat: now,
          exp: now + lifetimeSeconds,
        };
    const signingInput = `${base64url(JSON.stringify(header))}.${base64url(JSON.stringify(claims))}`;
    const signature = createSign('RSA-SHA256').update(signingInput).sign(this.signingKey);
    const token = `${signingInput}.${base64url(signature)}`;
    if (known) this.tokens.set(token, { namespace, serviceAccount, uid });
    return token;
  }

  // TokenReview as the API server answers it: 201 with the status, the
  // user for a known token, `authenticated: false` and an error otherwise;
  // 401 without a bearer token.
  async listen() {
    const { createServer } = await import('node:https');
    this.server = createServer({
      key: fs.readFileSync(path.join(this.dir, 'api.key')),
      cert: fs.readFileSync(path.join(this.dir, 'api.crt')),
      minVersion: 'TLSv1.2',
    }, (req, res) => {
      let body = '';
      req.setEncoding('utf8').on('data', (c) => { body += c; });
      req.on('end', () => this.answer(req, body, res));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(443, '127.0.0.1', resolve);
    });
  }

  answer(req, body, res) {
    const send = (status, object) => {
      const text = JSON.stringify(object);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    };
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
    if (!bearer) {
      send(401, { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message: 'Unauthorized', reason: 'Unauthorized', code: 401 });
      return;
    }
    if (req.method !== 'POST' || req.url.split('?')[0] !== '/apis/authentication.k8s.io/v1/tokenreviews') {
      send(404, { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message: 'the server could not find the requested resource', reason: 'NotFound', code: 404 });
      return;
    }
    let review;
    try { review = JSON.parse(body); } catch { review = null; }
    const token = review?.spec?.token;
    this.reviews.push({ token, audiences: review?.spec?.audiences ?? null });
    const known = this.tokens.get(token);
    const status = known
      ? {
          authenticated: true,
          user: {
            username: `system:serviceaccount:${known.namespace}:${known.serviceAccount}`,
            uid: known.uid,
            groups: ['system:serviceaccounts', `system:serviceaccounts:${known.namespace}`, 'system:authenticated'],
          },
          audiences: review?.spec?.audiences ?? ['https://kubernetes.default.svc.cluster.local'],
        }
      : { user: {}, error: '[invalid bearer token, token lookup failed]' };
    send(201, { kind: 'TokenReview', apiVersion: 'authentication.k8s.io/v1', metadata: { creationTimestamp: null }, spec: review?.spec ?? {}, status });
  }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve) ?? resolve());
  }
}
