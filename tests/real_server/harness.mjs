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
// and network namespace where that name is loopback, and a real API server
// (kube_apiserver.mjs) serves there on port 443. The tool's runs see the
// pod's files; the server is started with `POD_FILES_HIDDEN` and does not,
// as in a cluster, where Vault runs in a pod of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { baoAvailable, baoPath, startBao } from './bao.mjs';
import {
  SERVICE_ACCOUNT_DIR, SecretWatch, cleanEnv, defaultArgs, execute, hasOption, keysProgramPath, programPath,
  requireProgram, runStoreKeys, storedRootToken, storedUnsealKeys,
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

  // The init's root token while the key store keeps it (until the first
  // setup with it is complete), else null.
  keptRootToken() {
    return storedRootToken(this.vaultDir, [...this.storeKeys]);
  }

  // Root tokens that are not the test's own: none may stay valid, but for
  // the init's root token while the store keeps it for the next run.
  async checkRootTokens({ final = false } = {}) {
    // A sealed node lists no tokens, even to a root token the test holds.
    const h = await this.health().catch(() => null);
    const token = h && h.initialized && !h.sealed ? await this.rootToken({ required: false }) : null;
    if (!token) {
      // A sealed node, or one that refuses generate-root: later, or never.
      this.rootCheckPending = true;
      if (final) this.t.diagnostic('root tokens left by the runs could not be checked: the node was sealed or refused generate-root at the end');
      return [];
    }
    this.rootCheckPending = false;
    const kept = this.keptRootToken();
    let keptAccessor = null;
    if (kept) {
      this.watchSecrets(kept);
      const self = await this.api('GET', 'auth/token/lookup-self', { token: kept });
      keptAccessor = self.status === 200 ? self.json.data.accessor : null;
    }
    return (await this.rootAccessors()).filter((a) => !this.allowedRootAccessors.has(a) && a !== keptAccessor);
  }

  // Runs the program. By default it gets -b (the node), -d (the storage
  // directory) and -f (a missing file, so certificate mode; in Kubernetes
  // mode the service-account CA path), each unless the arguments already
  // name it, and VAULT_CACERT and SEALKEEP_STORE_KEY in its environment.
  // Options:
  //   node: the node to aim at; env: extra variables (null removes one);
  //   defaults: false to add no option; timeoutMs;
  //   kube: {token, caCert, namespace} for a Kubernetes-mode run: the
  //     service-account files are written below /run/secrets (only inside
  //     the private namespace of inPrivateNamespace(), which has /run on a
  //     tmpfs) and the run gets the KUBERNETES_SERVICE_* variables a pod
  //     has, naming the API server at loopback port 443;
  //   rootTokensLeft: true when the run may leave a root token of its own
  //     valid; they are then allowed and returned as result.rootTokensLeft.
  async run(args = [], { node = this.node, env = {}, defaults = true, timeoutMs = 90000, kube = null, rootTokensLeft = false, onSpawn = null } = {}) {
    requireProgram();
    if (kube) this.writeServiceAccount(kube);
    const fullArgs = defaults
      ? defaultArgs(args, { address: node.address, vaultDir: this.vaultDir, kubeCaFile: kube ? null : path.join(this.tmp, 'no-kubernetes-ca.crt') })
      : [...args];
    const podEnv = kube ? POD_ENV : {};
    const childEnv = cleanEnv({ ...process.env, ...podEnv, VAULT_CACERT: node.caCert, SEALKEEP_STORE_KEY: this.storeKey, ...env });
    const auditedFrom = auditSize(node);
    const result = await execute(programPath, fullArgs, childEnv, timeoutMs, onSpawn);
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

  // Runs sealkeep-keys, its command first in `args`; -d is the storage
  // directory unless -d or -s is given, and its environment a run's. Its
  // output is checked for secrets as a run's is, all but the standard output
  // of an export asked to print the keys. `input` is its standard input.
  async keys(args, { node = this.node, env = {}, input = null, timeoutMs = 60000 } = {}) {
    requireProgram(keysProgramPath);
    const fullArgs = hasOption(args, 'd') || hasOption(args, 's') ? [...args] : [...args, '-d', this.vaultDir];
    const childEnv = cleanEnv({ ...process.env, VAULT_CACERT: node.caCert, SEALKEEP_STORE_KEY: this.storeKey, ...env });
    const result = await execute(keysProgramPath, fullArgs, childEnv, timeoutMs, null, false, input);
    this.watch.output(args.includes('--yes-print-keys') ? result.stderr : result.stderr + result.stdout);
    for (const key of [...runStoreKeys(this.storeKey, childEnv), childEnv.SEALKEEP_NEW_STORE_KEY]) {
      if (key) this.storeKeys.add(key);
    }
    this.watchSecrets([...this.storeKeys], this.unsealKeys());
    this.watch.assertClean();
    return result;
  }

  writeServiceAccount({ token, caCert, namespace = 'default' }) {
    fs.mkdirSync(SERVICE_ACCOUNT_DIR, { recursive: true });
    for (const [name, content] of [['token', token], ['ca.crt', caCert], ['namespace', namespace]]) {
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
// byte `from` of its audit file on: {operation, path, policies, remote}, in
// order; `remote` is the client's address and port, one per connection.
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
    .map((entry) => ({
      operation: entry.request.operation,
      path: entry.request.path,
      policies: entry.auth?.policies ?? [],
      remote: `${entry.request.remote_address}:${entry.request.remote_port}`,
    }));
}

// ---- Kubernetes mode -------------------------------------------------------

export const NAMESPACE_FLAG = 'SEALKEEP_REAL_NAMESPACE';

// What a pod's environment says of the API server. A cluster gives the
// service's cluster IP; here loopback plays it (the serving certificate
// names 127.0.0.1), since nothing may be sent to another address.
const POD_ENV = {
  KUBERNETES_SERVICE_HOST: '127.0.0.1',
  KUBERNETES_SERVICE_PORT: '443',
  KUBERNETES_SERVICE_PORT_HTTPS: '443',
  KUBERNETES_PORT: 'tcp://127.0.0.1:443',
};

// startBao's `launcher` for a server that must not see the pod's files: a
// mount namespace of its own with an empty /run. OpenBao's Kubernetes login
// would otherwise take the pod's token as its own reviewer credential.
export const POD_FILES_HIDDEN = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs tmpfs /run && exec "$0" "$@"'];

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

// The one test of a file whose cases run inside a private namespace: it runs
// the file (`moduleUrl`, its import.meta.url) again in there, once every
// check of `required` (each as requireBao, given the test) lets it, and
// reports the inner runner's output.
export function testInPrivateNamespace(name, moduleUrl, required) {
  test(name, async (t) => {
    if (!required.every((check) => check(t))) return;
    const unavailable = privateNamespaceUnavailable();
    if (unavailable) {
      t.skip(unavailable);
      return;
    }
    const inner = await inPrivateNamespace(fileURLToPath(moduleUrl));
    for (const line of inner.output.split('\n')) if (line.trim() !== '') t.diagnostic(line);
    assert.equal(inner.status, 0, `the tests inside the namespace failed:\n${inner.output}`);
  });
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
    fs.writeFileSync(hosts, '127.0.0.1 localhost kubernetes.default.svc.cluster.local kubernetes.default.svc kubernetes.default kubernetes\n::1 localhost\n');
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
