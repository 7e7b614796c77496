// A real Kubernetes control plane for the tests: etcd and kube-apiserver
// (built by scripts/kube-control-plane.sh into build-tools/bin) on loopback,
// in a temporary directory of their own. There is no controller manager and
// no kubelet: the harness creates namespaces and service accounts itself,
// and workloads are only ever checked with a server-side dry run.
//
// What it sets up: a CA that signs the serving certificate (for
// kubernetes.default.svc and 127.0.0.1, as a pod reaches the API server) and
// an admin client certificate (group system:masters); a service-account
// signing key; RBAC; the issuer a cluster's tokens carry; and an audit log of
// every TokenReview, so a test sees who asked the cluster about which account
// and what it answered.
//
// Inside the private network namespace of inPrivateNamespace() start it with
// {port: 443}: it then serves at https://kubernetes.default.svc as a real
// cluster does. Both processes are stopped by their PIDs at the end, and die
// with the test process if it dies first (parent-death signal).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createSign, generateKeyPairSync, randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { freePort } from './bao.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.SEALKEEP_KUBE_BIN || path.resolve(here, '../../build-tools/bin');
export const kubeBinaries = {
  etcd: path.join(binDir, 'etcd'),
  apiserver: path.join(binDir, 'kube-apiserver'),
  kubectl: path.join(binDir, 'kubectl'),
};
export const ISSUER = 'https://kubernetes.default.svc.cluster.local';
// Required by the API server; nothing is ever sent there (no kube-proxy).
const SERVICE_RANGE = '10.96.0.0/24';

// The reason the control plane cannot run here, or null.
let missing;
export function kubeUnavailable() {
  if (missing !== undefined) return missing;
  missing = null;
  for (const [name, file] of Object.entries(kubeBinaries)) {
    const args = name === 'kubectl' ? ['version', '--client'] : ['--version'];
    if (!fs.existsSync(file) || spawnSync(file, args, { stdio: 'ignore', timeout: 30000 }).status !== 0) {
      missing = `${path.basename(file)} is not built at ${file}: run scripts/setup.sh`;
      break;
    }
  }
  if (!missing && spawnSync('sh', ['-c', 'command -v setpriv'], { stdio: 'ignore' }).status !== 0) {
    missing = 'setpriv (util-linux) is not installed';
  }
  return missing;
}

// Skips the test when the control plane is not built; true when it can run.
export function requireKube(t) {
  const reason = kubeUnavailable();
  if (!reason) return true;
  t.skip(reason);
  return false;
}

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// The CA, the serving and admin certificates (EC, quick to make) and the
// service-account signing key (RSA, as clusters commonly sign RS256).
function makeCredentials(dir, serverIps) {
  fs.writeFileSync(path.join(dir, 'ca.cnf'),
    '[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=kubernetes\n'
    + '[v3_ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\nsubjectKeyIdentifier=hash\n');
  const names = ['kubernetes', 'kubernetes.default', 'kubernetes.default.svc', 'kubernetes.default.svc.cluster.local'];
  const sans = [...names.map((n) => `DNS:${n}`), ...serverIps.map((ip) => `IP:${ip}`)].join(',');
  fs.writeFileSync(path.join(dir, 'certs.ext'),
    '[server]\nbasicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n'
    + `subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=${sans}\n`
    + '[client]\nbasicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', '-new', ...ec, '-sha256', '-days', '30', '-config', 'ca.cnf', '-extensions', 'v3_ca',
    '-keyout', 'ca.key', '-out', 'ca.crt'], dir);
  for (const [name, subject, extension] of [['apiserver', '/CN=kube-apiserver', 'server'], ['admin', '/O=system:masters/CN=admin', 'client']]) {
    openssl(['req', '-new', ...ec, '-subj', subject, '-keyout', `${name}.key`, '-out', `${name}.csr`], dir);
    openssl(['x509', '-req', '-in', `${name}.csr`, '-sha256', '-days', '30', '-CA', 'ca.crt', '-CAkey', 'ca.key',
      '-set_serial', `0x${randomBytes(8).toString('hex').replace(/^./, '1')}`, '-extfile', 'certs.ext', '-extensions', extension,
      '-out', `${name}.crt`], dir);
  }
  const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  fs.writeFileSync(path.join(dir, 'sa.key'), privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'sa.pub'), publicKey.export({ type: 'spki', format: 'pem' }));
}

// TokenReviews in full (the answer names the account), nothing else.
const AUDIT_POLICY = {
  apiVersion: 'audit.k8s.io/v1',
  kind: 'Policy',
  omitStages: ['RequestReceived'],
  rules: [
    { level: 'RequestResponse', resources: [{ group: 'authentication.k8s.io', resources: ['tokenreviews'] }] },
    { level: 'None' },
  ],
};

// The environment without etcd's own variables, which it reads as flags.
function childEnv() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (!name.startsWith('ETCD_')) env[name] = value;
  return env;
}

const running = new Set();
process.on('exit', () => {
  for (const child of running) try { child.kill('SIGKILL'); } catch { /* gone */ }
});

// A child that receives SIGKILL when this process dies, whatever kills it.
function spawnTied(file, args, logFile) {
  const log = fs.openSync(logFile, 'a');
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', file, ...args], { stdio: ['ignore', log, log], env: childEnv() });
  fs.closeSync(log);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  running.add(child);
  child.exited.then(() => running.delete(child));
  return child;
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const killer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await child.exited;
  clearTimeout(killer);
}

function tail(file, lines = 30) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '(no log)';
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function base64urlJson(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString());
}

// Starts etcd and kube-apiserver in `dir` (made if missing). `port` is the
// API server's (a free one by default; 443 inside the private namespace).
// `namespaces` and `serviceAccounts` ([namespace, name] pairs) are created
// before it returns; the `default` account of `default` always is. Without
// `dir` it makes a temporary one and removes it at stop().
export async function startKubeApiServer({ dir, port = 0, namespaces = [], serviceAccounts = [] } = {}) {
  const ownsDir = !dir;
  dir = path.resolve(dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-kube-')));
  fs.mkdirSync(dir, { recursive: true });
  const serverIps = ['127.0.0.1'];
  makeCredentials(dir, serverIps);
  fs.writeFileSync(path.join(dir, 'audit-policy.json'), JSON.stringify(AUDIT_POLICY));
  const apiPort = port || await freePort();
  const etcdPort = await freePort();
  const peerPort = await freePort();
  const file = (name) => path.join(dir, name);

  const etcdUrl = `http://127.0.0.1:${etcdPort}`;
  const peerUrl = `http://127.0.0.1:${peerPort}`;
  const etcd = spawnTied(kubeBinaries.etcd, [
    '--name=test', `--data-dir=${file('etcd')}`,
    `--listen-client-urls=${etcdUrl}`, `--advertise-client-urls=${etcdUrl}`,
    `--listen-peer-urls=${peerUrl}`, `--initial-advertise-peer-urls=${peerUrl}`, `--initial-cluster=test=${peerUrl}`,
    // A test cluster's data outlives no test: durability buys nothing.
    '--unsafe-no-fsync', '--log-level=warn',
  ], file('etcd.log'));

  const apiserver = spawnTied(kubeBinaries.apiserver, [
    `--etcd-servers=${etcdUrl}`,
    '--bind-address=127.0.0.1', '--advertise-address=127.0.0.1', `--secure-port=${apiPort}`,
    `--cert-dir=${file('certs')}`,
    `--tls-cert-file=${file('apiserver.crt')}`, `--tls-private-key-file=${file('apiserver.key')}`,
    `--client-ca-file=${file('ca.crt')}`,
    `--service-account-issuer=${ISSUER}`,
    `--service-account-key-file=${file('sa.pub')}`, `--service-account-signing-key-file=${file('sa.key')}`,
    `--service-cluster-ip-range=${SERVICE_RANGE}`,
    '--authorization-mode=RBAC',
    // No endpoints to keep for the kubernetes service: nothing routes there.
    '--endpoint-reconciler-type=none',
    `--audit-policy-file=${file('audit-policy.json')}`, `--audit-log-path=${file('audit.log')}`,
    '--profiling=false',
  ], file('apiserver.log'));

  const cluster = new KubeApiServer({ dir, port: apiPort, etcd, apiserver, ownsDir });
  try {
    await cluster.waitReady();
    cluster.apply([
      ...['default', ...namespaces].map((name) => ({ apiVersion: 'v1', kind: 'Namespace', metadata: { name } })),
      ...[['default', 'default'], ...serviceAccounts].map(([namespace, name]) => (
        { apiVersion: 'v1', kind: 'ServiceAccount', metadata: { name, namespace } })),
    ]);
  } catch (e) {
    await cluster.stop();
    throw e;
  }
  return cluster;
}

export class KubeApiServer {
  constructor({ dir, port, etcd, apiserver, ownsDir }) {
    this.dir = dir;
    this.ownsDir = ownsDir;
    this.port = port;
    this.etcd = etcd;
    this.apiserver = apiserver;
    this.address = `https://127.0.0.1:${port}`;
    this.caPath = path.join(dir, 'ca.crt');
    this.caCert = fs.readFileSync(this.caPath, 'utf8');
    this.kubeconfig = path.join(dir, 'kubeconfig');
    fs.writeFileSync(this.kubeconfig, JSON.stringify({
      apiVersion: 'v1',
      kind: 'Config',
      clusters: [{ name: 'test', cluster: { server: this.address, 'certificate-authority': this.caPath } }],
      users: [{ name: 'admin', user: { 'client-certificate': path.join(dir, 'admin.crt'), 'client-key': path.join(dir, 'admin.key') } }],
      contexts: [{ name: 'test', context: { cluster: 'test', user: 'admin', namespace: 'default' } }],
      'current-context': 'test',
    }));
  }

  // Waits for /readyz (RBAC's bootstrap roles included), at most 90 s.
  async waitReady(timeoutMs = 90000) {
    const deadline = Date.now() + timeoutMs;
    const ca = this.caCert;
    for (;;) {
      for (const [name, child] of [['etcd', this.etcd], ['kube-apiserver', this.apiserver]]) {
        if (child.exitCode !== null || child.signalCode !== null) {
          throw new Error(`${name} exited at start; its log:\n${tail(path.join(this.dir, `${name === 'etcd' ? 'etcd' : 'apiserver'}.log`))}`);
        }
      }
      const status = await new Promise((resolve) => {
        const req = https.get(`${this.address}/readyz`, { ca, timeout: 5000 }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        });
        req.on('timeout', () => req.destroy(new Error('timeout')));
        req.on('error', () => resolve(0));
      });
      if (status === 200) return;
      if (Date.now() > deadline) {
        throw new Error(`kube-apiserver not ready after ${timeoutMs} ms; its log:\n${tail(path.join(this.dir, 'apiserver.log'))}`);
      }
      await sleep(250);
    }
  }

  // kubectl as the cluster's admin; throws on a non-zero status unless
  // `check` is false. Returns {status, stdout, stderr}.
  kubectl(args, { input, check = true } = {}) {
    const result = spawnSync(kubeBinaries.kubectl, args, {
      // HOME: kubectl keeps its discovery cache there.
      env: { ...process.env, KUBECONFIG: this.kubeconfig, HOME: this.dir },
      input,
      encoding: 'utf8',
      timeout: 60000,
    });
    const out = { status: result.status, stdout: result.stdout ?? '', stderr: result.stderr ?? '' };
    if (check && out.status !== 0) {
      throw new Error(`kubectl ${args.join(' ')}: status ${out.status}\n${out.stderr}${result.error ? `\n${result.error}` : ''}`);
    }
    return out;
  }

  // Creates or updates objects (a list of manifests as objects).
  apply(objects) {
    return this.kubectl(['apply', '-f', '-'], { input: JSON.stringify({ apiVersion: 'v1', kind: 'List', items: objects }) });
  }

  // A service-account token from the TokenRequest API, as a pod's projected
  // volume gets one. `seconds` is its lifetime (the API's floor is 600);
  // `boundSecret` binds it to that Secret: deleting the Secret revokes it.
  createToken(serviceAccount, namespace, { seconds = 3600, boundSecret = null } = {}) {
    const args = ['create', 'token', serviceAccount, '-n', namespace, `--duration=${seconds}s`];
    if (boundSecret) args.push('--bound-object-kind=Secret', `--bound-object-name=${boundSecret}`);
    return this.kubectl(args).stdout.trim();
  }

  // The same token as the cluster would sign it, with its lifetime moved
  // `secondsAgo` into the past: an expired token the API server checks like
  // any other (it signed it with its own key). TokenRequest cannot hand out
  // one that is already expired.
  expiredCopy(token, secondsAgo = 3600) {
    const [header, payload] = token.split('.');
    const claims = base64urlJson(payload);
    const lifetime = claims.exp - claims.iat;
    claims.exp -= lifetime + secondsAgo;
    claims.iat -= lifetime + secondsAgo;
    if (claims.nbf !== undefined) claims.nbf = claims.iat;
    const input = `${header}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}`;
    const signature = createSign('RSA-SHA256').update(input).sign(fs.readFileSync(path.join(this.dir, 'sa.key')));
    return `${input}.${signature.toString('base64url')}`;
  }

  static delegatorBinding(serviceAccount, namespace) {
    return `test-auth-delegator-${namespace}-${serviceAccount}`;
  }

  // Lets the account review tokens (system:auth-delegator), or takes that
  // away; returns once the authorizer answers accordingly.
  async grantAuthDelegator(serviceAccount, namespace) {
    this.apply([{
      apiVersion: 'rbac.authorization.k8s.io/v1',
      kind: 'ClusterRoleBinding',
      metadata: { name: KubeApiServer.delegatorBinding(serviceAccount, namespace) },
      roleRef: { apiGroup: 'rbac.authorization.k8s.io', kind: 'ClusterRole', name: 'system:auth-delegator' },
      subjects: [{ kind: 'ServiceAccount', name: serviceAccount, namespace }],
    }]);
    await this.waitCanReview(serviceAccount, namespace, true);
  }

  async revokeAuthDelegator(serviceAccount, namespace) {
    this.kubectl(['delete', 'clusterrolebinding', KubeApiServer.delegatorBinding(serviceAccount, namespace), '--ignore-not-found']);
    await this.waitCanReview(serviceAccount, namespace, false);
  }

  async waitCanReview(serviceAccount, namespace, expected) {
    const deadline = Date.now() + 10000;
    for (;;) {
      const answer = this.kubectl(['auth', 'can-i', 'create', 'tokenreviews.authentication.k8s.io',
        `--as=system:serviceaccount:${namespace}:${serviceAccount}`], { check: false }).stdout.trim();
      if ((answer === 'yes') === expected) return;
      if (Date.now() > deadline) throw new Error(`${namespace}/${serviceAccount} can-i create tokenreviews: still ${answer}`);
      await sleep(100);
    }
  }

  // What the cluster says of a token, asked as its admin: the account's
  // user name, or null when the token is not (or no longer) valid.
  review(token) {
    const answer = this.kubectl(['create', '-o', 'json', '-f', '-'], {
      input: JSON.stringify({ apiVersion: 'authentication.k8s.io/v1', kind: 'TokenReview', spec: { token } }),
    });
    const status = JSON.parse(answer.stdout).status ?? {};
    return status.authenticated ? status.user.username : null;
  }

  // Every TokenReview sent so far, in order: who asked (the bearer's
  // account; none when the bearer itself was refused, 401), the HTTP status,
  // and for an answered one whether the token was valid and whose.
  reviews() {
    let text = '';
    try { text = fs.readFileSync(path.join(this.dir, 'audit.log'), 'utf8'); } catch { /* none yet */ }
    // One request, several stages; a refused bearer gets only ResponseStarted.
    const requests = new Map();
    for (const line of text.split('\n')) {
      if (line.trim() === '') continue;
      const event = JSON.parse(line);
      if (event.objectRef?.resource === 'tokenreviews') requests.set(event.auditID, event);
    }
    return [...requests.values()].map((e) => ({
      reviewer: e.user?.username ?? null,
      code: e.responseStatus?.code,
      authenticated: e.responseObject?.status?.authenticated === true,
      user: e.responseObject?.status?.user?.username ?? null,
    }));
  }

  // Stops the API server, then etcd, by their PIDs; removes the directory
  // when it made it.
  async stop() {
    await stopChild(this.apiserver);
    await stopChild(this.etcd);
    if (this.ownsDir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
