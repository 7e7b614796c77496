// End-to-end harness: Vault test servers started in-process, a fresh
// temporary directory per test with the tool's storage directory, and runs
// of the built program with their exit status, log lines and output.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { createDecipheriv, randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { startServer } from '../vault_server/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const programPath = process.env.SEALKEEP_BIN || path.resolve(here, '../../build/sealkeep');

const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
const SERVICE_ACCOUNT_DIR = '/run/secrets/kubernetes.io/serviceaccount';

// One test CA per test process: RSA key generation is slow, and every test
// gets its own server state and storage directory anyway.
let sharedTlsDir = null;
function tlsDir() {
  sharedTlsDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-e2e-tls-'));
  return sharedTlsDir;
}

// Whether a private mount namespace can be made here, and how; null when not.
let namespaceCommand;
function mountNamespace() {
  if (namespaceCommand !== undefined) return namespaceCommand;
  namespaceCommand = null;
  const candidates = process.getuid?.() === 0
    ? [['--mount', '--fork'], ['--user', '--map-root-user', '--mount', '--fork']]
    : [['--user', '--map-root-user', '--mount', '--fork']];
  for (const flags of candidates) {
    const probe = spawnSync('unshare', [...flags, 'sh', '-c', 'mount -t tmpfs tmpfs /run'], { stdio: 'ignore', timeout: 10000 });
    if (probe.status === 0) {
      namespaceCommand = flags;
      break;
    }
  }
  return namespaceCommand;
}

export function kubernetesSupported() {
  return mountNamespace() !== null;
}

// Strips the date and time that start every log line.
export function logLines(stderr) {
  return stderr.split('\n').filter((l) => l !== '').map((l) => l.replace(LOG_PREFIX, ''));
}

function hasOption(args, name) {
  return args.some((a) => a === `-${name}` || a === `--${name}` || a.startsWith(`-${name}=`) || a.startsWith(`--${name}=`));
}

// The shell run inside the namespace: a tmpfs over /run (so the machine's
// /var/run is never touched), the service-account files copied in from the
// paths named by environment variables, then the program itself.
const KUBE_SCRIPT = [
  'mount -t tmpfs tmpfs /run',
  `mkdir -p ${SERVICE_ACCOUNT_DIR}`,
  `if [ -n "$SK_SA_TOKEN" ]; then cat "$SK_SA_TOKEN" > ${SERVICE_ACCOUNT_DIR}/token; fi`,
  `if [ -n "$SK_SA_CA" ]; then cat "$SK_SA_CA" > ${SERVICE_ACCOUNT_DIR}/ca.crt; fi`,
  'if [ -n "$SK_SA_PREPARE" ]; then eval "$SK_SA_PREPARE"; fi',
  'unset SK_SA_TOKEN SK_SA_CA SK_SA_PREPARE',
  'exec "$0" "$@"',
].join(' && ');

// With `measure`, the command runs under /usr/bin/time and the result
// carries its peak resident memory (of the largest process of its tree) in KiB.
function execute(command, args, env, timeoutMs, onSpawn = null, measure = false) {
  let peakFile = null;
  if (measure) {
    peakFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-peak-')), 'peak');
    args = ['-o', peakFile, '-f', '%M', command, ...args];
    command = '/usr/bin/time';
  }
  const peakKiB = () => {
    if (!peakFile) return undefined;
    try {
      return Number(fs.readFileSync(peakFile, 'utf8').trim().split('\n').at(-1));
    } finally {
      fs.rmSync(path.dirname(peakFile), { recursive: true, force: true });
    }
  };
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    onSpawn?.(child);
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8').on('data', (c) => { stdout += c; });
    child.stderr.setEncoding('utf8').on('data', (c) => { stderr += c; });
    const timer = setTimeout(() => {
      timedOut = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, timedOut, stdout, stderr, lines: logLines(stderr), peakKiB: peakKiB() });
    });
  });
}

// A test's world: a temporary directory, the Vault test server(s), the tool's
// storage directory seeded with the test CA, and a store key for its runs.
export class E2E {
  static async create(t, serverOptions = {}) {
    const env = new E2E(t);
    env.server = await env.startServer(serverOptions);
    env.seedStorage(env.vaultDir);
    return env;
  }

  constructor(t) {
    this.t = t;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-e2e-'));
    this.vaultDir = path.join(this.tmp, 'vault');
    this.storeKey = randomBytes(32).toString('base64');
    this.servers = [];
    this.secrets = new Set();
    this.outputs = [];
    t.after(async () => {
      try {
        this.assertNoSecretLogged();
      } finally {
        await Promise.all(this.servers.map((s) => s.stop()));
        fs.rmSync(this.tmp, { recursive: true, force: true });
      }
    });
  }

  // Values that no run of the program may print: unseal keys, tokens, the
  // store key and service-account tokens. Most are gathered by run() from
  // the servers and the key store; a test adds what only it knows.
  watchSecrets(...values) {
    // Short values would match innocent text by chance.
    for (const v of values.flat()) if (typeof v === 'string' && v.length >= 8) this.secrets.add(v);
  }

  gatherSecrets(storeKeys) {
    this.watchSecrets(storeKeys);
    for (const server of this.servers) {
      for (const entry of server.journal) {
        this.watchSecrets(entry.headers?.['x-vault-token'] ?? []);
        try {
          const body = JSON.parse(entry.body);
          this.watchSecrets([body?.key, body?.jwt].filter(Boolean));
        } catch { /* not JSON */ }
      }
      this.watchSecrets((server.state.tokens ?? []).map((t) => t.id));
    }
    this.watchSecrets(this.storedUnsealKeys(storeKeys));
  }

  // The unseal keys in the key store, for every store key that opens them.
  storedUnsealKeys(storeKeys) {
    let entries;
    try {
      const store = path.join(this.vaultDir, 'vdata', 'quorvelstore', 'cks');
      // A test may put a FIFO there, whose read would never end.
      if (!fs.statSync(store).isFile()) return [];
      entries = JSON.parse(fs.readFileSync(store, 'utf8')) ?? [];
    } catch {
      return [];
    }
    const keys = [];
    for (const storeKey of storeKeys) {
      for (const entry of entries) {
        try {
          const raw = Buffer.from(entry, 'base64');
          const decipher = createDecipheriv('aes-256-gcm', Buffer.from(storeKey, 'base64'), raw.subarray(0, 12));
          decipher.setAuthTag(raw.subarray(raw.length - 16));
          keys.push(Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()]).toString());
        } catch { /* another key, or not an entry */ }
      }
    }
    return keys;
  }

  assertNoSecretLogged() {
    for (const output of this.outputs) {
      for (const secret of this.secrets) {
        if (output.includes(secret)) throw new Error(`a secret reached the program's output:\n${output}`);
      }
    }
  }

  // Another server in this test's directory, e.g. {standbyOf: env.server.address}.
  async startServer(options = {}) {
    const server = await startServer({ dir: path.join(this.tmp, `server${this.servers.length + 1}`), tlsDir: tlsDir(), ...options });
    this.servers.push(server);
    return server;
  }

  // The tool's local CA is the test CA that also signed the server's certificate.
  seedStorage(dir) {
    fs.mkdirSync(path.join(dir, 'creds'), { recursive: true });
    fs.copyFileSync(this.server.caCert, path.join(dir, 'creds', 'vault.crt.base'));
    fs.copyFileSync(this.server.caKey, path.join(dir, 'creds', 'vault.key.base'));
  }

  journal(server = this.server) {
    return server.journal;
  }

  // Forgets the requests made so far, e.g. those of a test's own setup.
  clearJournal(server = this.server) {
    server.journal.length = 0;
  }

  state(server = this.server) {
    return server.state;
  }

  // The ids of the root tokens a request could use now, on every server.
  validRootTokens() {
    return this.servers.flatMap((s) => s.validTokens().filter((t) => t.kind === 'root').map((t) => t.id));
  }

  // The token `id` as the server lists it among the valid ones, or undefined.
  validToken(id, server = this.server) {
    return server.validTokens().find((t) => t.id === id);
  }

  // Runs the program. By default it gets -b (the server), -d (the storage
  // directory) and -f (a missing file, so certificate mode), each unless the
  // arguments already name it, and VAULT_CACERT and SEALKEEP_STORE_KEY in its
  // environment. Options:
  //   server: the server to aim at; env: extra variables (null removes one);
  //   program: another executable in place of the tool (for harness checks);
  //   defaults: false to add no option; timeoutMs;
  //   kube: {token, caCert, namespace, serviceAccount, register} for a run
  //     inside a pod-like mount namespace (the caller checks kubernetesSupported());
  //   mounts: shell commands run as root in a private mount namespace of the
  //     run's own before the program starts (e.g. a small tmpfs over a
  //     directory; the caller checks kubernetesSupported());
  //   onSpawn: called with the child process as soon as it is started (its
  //     process group is its pid), e.g. to kill it at a chosen moment.
  //   rootTokensLeft: true when the run may leave a root token of its own
  //     valid (one it could not revoke, on a server that stayed sealed).
  //   measure: true to run it under /usr/bin/time; the result's peakKiB is
  //     its peak resident memory.
  //   kube.prepare: shell commands run in the pod's namespace once its files
  //     are in place (e.g. to put a FIFO where the token belongs).
  // Every run of the tool is checked to leave no root token of its own valid:
  // a root token valid on any server after the run must have been valid before.
  async run(args = [], { server = this.server, env = {}, defaults = true, timeoutMs = 60000, kube = null, mounts = null, onSpawn = null, program = programPath, rootTokensLeft = false, measure = false } = {}) {
    if (!fs.existsSync(program)) {
      throw new Error(`program not found at ${program}: build the sealkeep target or set SEALKEEP_BIN`);
    }
    const fullArgs = [...args];
    if (defaults) {
      if (!hasOption(args, 'b')) fullArgs.push('-b', server.address);
      if (!hasOption(args, 'd')) fullArgs.push('-d', this.vaultDir);
      if (!hasOption(args, 'f') && !kube) fullArgs.push('-f', path.join(this.tmp, 'no-kubernetes-ca.crt'));
    }
    const childEnv = { ...process.env, VAULT_CACERT: server.caCert, SEALKEEP_STORE_KEY: this.storeKey, ...env };
    for (const [name, value] of Object.entries(childEnv)) if (value === null || value === undefined) delete childEnv[name];

    const rootsBefore = new Set(this.validRootTokens());
    let result;
    if (mounts) {
      if (kube) throw new Error('mounts and kube cannot be combined');
      const flags = mountNamespace();
      if (!flags) throw new Error('private mount namespaces are not available here');
      result = await execute('unshare', [...flags, 'sh', '-c', `${mounts} && exec "$0" "$@"`, program, ...fullArgs], childEnv, timeoutMs, onSpawn, measure);
    } else if (!kube) {
      result = await execute(program, fullArgs, childEnv, timeoutMs, onSpawn, measure);
    } else {
      const flags = mountNamespace();
      if (!flags) throw new Error('private mount namespaces are not available here');
      const files = this.kubernetesFiles(kube, server);
      if (files.token) childEnv.SK_SA_TOKEN = files.token;
      if (files.caCert) childEnv.SK_SA_CA = files.caCert;
      if (kube.prepare) childEnv.SK_SA_PREPARE = kube.prepare;
      result = await execute('unshare', [...flags, 'sh', '-c', KUBE_SCRIPT, program, ...fullArgs], childEnv, timeoutMs, onSpawn, measure);
    }
    // The harness's own checks run other programs that may print anything.
    if (program === programPath) {
      this.outputs.push(result.stderr + result.stdout);
      this.gatherSecrets([this.storeKey, childEnv.SEALKEEP_STORE_KEY, storeKeyFromFile(childEnv.SEALKEEP_STORE_KEY_FILE)].filter(Boolean));
      result.rootTokensLeft = this.validRootTokens().filter((id) => !rootsBefore.has(id));
      if (result.rootTokensLeft.length > 0 && !rootTokensLeft) {
        throw new Error(`the run left ${result.rootTokensLeft.length} root token(s) of its own valid; its output:\n${result.stderr}`);
      }
    }
    return result;
  }

  // Writes the pod's service-account files into the temporary directory and
  // registers the token with the server (the harness plays the cluster).
  kubernetesFiles({ token = `e2e-jwt-${randomBytes(8).toString('hex')}`, caCert, namespace = 'default', serviceAccount = 'default', register = true }, server) {
    const dir = fs.mkdtempSync(path.join(this.tmp, 'serviceaccount-'));
    const files = {};
    if (token !== null) {
      this.watchSecrets(token);
      files.token = path.join(dir, 'token');
      fs.writeFileSync(files.token, token);
      if (register) server.registerServiceAccountToken({ jwt: token, namespace, serviceAccount });
    }
    if (caCert !== null) {
      files.caCert = path.join(dir, 'ca.crt');
      fs.writeFileSync(files.caCert, caCert ?? fs.readFileSync(server.caCert, 'utf8'));
    }
    return files;
  }
}

function storeKeyFromFile(file) {
  try {
    // A FIFO or a device given as the key file would hang this read.
    if (!file || !fs.statSync(file).isFile() || fs.statSync(file).size > 65536) return undefined;
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return undefined;
  }
}

// The log line that starts with `prefix`, or undefined.
export function findLine(result, prefix) {
  return result.lines.find((l) => l.startsWith(prefix));
}

// Fields of a "%+v" record line: "Vault Status: &{Initialized:false Sealed:true ...}".
export function recordFields(line) {
  const body = /\{(.*)\}/.exec(line)?.[1] ?? '';
  return Object.fromEntries([...body.matchAll(/(\w+):(\S*)/g)].map((m) => [m[1], m[2]]));
}

// Whole log messages, without their date and time: a message that spans
// lines (a server's error text does) stays one message.
export function logMessages(stderr) {
  const messages = [];
  for (const line of stderr.split('\n')) {
    if (LOG_PREFIX.test(line) || messages.length === 0) messages.push(line.replace(LOG_PREFIX, ''));
    else messages[messages.length - 1] += `\n${line}`;
  }
  return messages.map((m) => m.replace(/\n+$/, '')).filter((m) => m !== '');
}

// The message that starts with `prefix`, or undefined.
export function findMessage(result, prefix) {
  return logMessages(result.stderr).find((m) => m.startsWith(prefix));
}

// The run's last log message (a fatal line is always the last).
export function lastMessage(result) {
  return logMessages(result.stderr).at(-1) ?? '';
}
