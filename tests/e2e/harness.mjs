// End-to-end harness: Vault test servers started in-process, a fresh
// temporary directory per test with the tool's storage directory, and runs
// of the built program with their exit status, log lines and output.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { startServer } from '../vault_server/server.mjs';
import {
  SERVICE_ACCOUNT_DIR, SecretWatch, cleanEnv, defaultArgs, execute, hasOption, keysProgramPath, mountNamespace,
  programPath, requireProgram, ROOT_TOKEN_MARK, leftoverAccessors, runStoreKeys, storeTextEntries, storedEntries,
  storedUnsealKeys,
} from '../common/run.mjs';

export {
  findLine, findMessage, lastMessage, logLines, logMessages, programPath, recordFields,
} from '../common/run.mjs';

// One test CA per test process: RSA key generation is slow, and every test
// gets its own server state and storage directory anyway.
let sharedTlsDir = null;
function tlsDir() {
  if (!sharedTlsDir) {
    sharedTlsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-e2e-tls-'));
    // Every server using it has been stopped by its test by then.
    const dir = sharedTlsDir;
    process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  return sharedTlsDir;
}

export function kubernetesSupported() {
  return mountNamespace() !== null;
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
    this.watch = new SecretWatch();
    t.after(async () => {
      try {
        this.watch.assertClean();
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
    this.watch.add(...values);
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
      this.watchSecrets(server.issuedTokens().map((t) => t.id));
    }
    this.watchSecrets(this.storedUnsealKeys(storeKeys), this.storedRootTokens(storeKeys));
  }

  // The init's root tokens the key stores keep, in -d and in the Secrets of
  // every server's Kubernetes API, for every store key that opens them.
  storedRootTokens(storeKeys = [this.storeKey]) {
    const texts = [
      ...storedEntries(this.vaultDir, storeKeys),
      ...this.servers.flatMap((s) => s.kube.list())
        .filter((secret) => secret.data?.cks)
        .flatMap((secret) => storeTextEntries(Buffer.from(secret.data.cks, 'base64').toString(), storeKeys)),
    ];
    return texts.filter((text) => text.startsWith(ROOT_TOKEN_MARK)).map((text) => text.slice(ROOT_TOKEN_MARK.length));
  }

  // The unseal keys in the key store, for every store key that opens them.
  storedUnsealKeys(storeKeys) {
    return storedUnsealKeys(this.vaultDir, storeKeys);
  }

  assertNoSecretLogged() {
    this.watch.assertClean();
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

  // The ids of the root tokens a request could use now and that never
  // expire, on every server.
  validRootTokens() {
    return this.servers.flatMap((s) => s.validTokens().filter((t) => t.kind === 'root' && t.expires === null).map((t) => t.id));
  }

  // Root tokens that expire by themselves but later than the tool's own do
  // (15 minutes after they were made).
  longLivedRootTokens() {
    return this.servers.flatMap((s) => s.validTokens().filter((t) => t.kind === 'root' && t.expires !== null && t.expires - t.issued > 900));
  }

  // The token `id` as the server lists it among the valid ones, or undefined.
  validToken(id, server = this.server) {
    return server.validTokens().find((t) => t.id === id);
  }

  // The token `id` as the server made it, valid or not (`revoked`,
  // `revokedBy`), or undefined: what a request was made with after the run
  // revoked the token.
  issuedToken(id, server = this.server) {
    return server.issuedTokens().find((t) => t.id === id);
  }

  issuedTokens(server = this.server) {
    return server.issuedTokens();
  }

  // The accessors in -d of root tokens left valid by runs.
  leftoverAccessors() {
    return leftoverAccessors(this.vaultDir);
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
  //     valid that never expires (one it could not revoke or trade, e.g. a
  //     run killed while it regenerated one).
  //   keptRootToken: true when the run may leave the init's root token
  //     valid because its key store keeps it (a first setup that did not
  //     complete); any other root token left still fails the run. The
  //     result's keptRootToken is the token the store keeps, or null.
  //   measure: true to run it under /usr/bin/time; the result's peakKiB is
  //     its peak resident memory.
  //   kube.prepare: shell commands run in the pod's namespace once its files
  //     are in place (e.g. to put a FIFO where the token belongs).
  //   wrap: a command and its arguments that start the program, given the
  //     program and its arguments after them (e.g. a shell that lowers a
  //     limit, then execs it); not with kube or mounts.
  // Every run of the tool is checked to leave no root token of its own valid
  // that does not expire within 15 minutes: a root token that never expires
  // valid on any server after the run must have been valid before, or be
  // the one the key store keeps when the run was allowed that.
  async run(args = [], { server = this.server, env = {}, defaults = true, timeoutMs = 60000, kube = null, mounts = null, onSpawn = null, program = programPath, rootTokensLeft = false, keptRootToken = false, measure = false, wrap = null } = {}) {
    requireProgram(program);
    const fullArgs = defaults
      ? defaultArgs(args, { address: server.address, vaultDir: this.vaultDir, kubeCaFile: kube ? null : path.join(this.tmp, 'no-kubernetes-ca.crt') })
      : [...args];
    const childEnv = cleanEnv({ ...process.env, VAULT_CACERT: server.caCert, SEALKEEP_STORE_KEY: this.storeKey, ...env });

    const rootsBefore = new Set(this.validRootTokens());
    let result;
    if (wrap && (mounts || kube)) throw new Error('wrap cannot be combined with mounts or kube');
    if (wrap) {
      // A wrapper that traces the program (strace) leaves LeakSanitizer
      // unable to run at its exit, which it then reports as a failure.
      const wrappedEnv = { ...childEnv, ASAN_OPTIONS: [childEnv.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
      result = await execute(wrap[0], [...wrap.slice(1), program, ...fullArgs], wrappedEnv, timeoutMs, onSpawn, measure);
    } else if (mounts) {
      if (kube) throw new Error('mounts and kube cannot be combined');
      const flags = mountNamespace();
      if (!flags) throw new Error('private mount namespaces are not available here');
      result = await execute('unshare', [...flags, 'sh', '-c', `${mounts} && exec "$0" "$@"`, program, ...fullArgs], childEnv, timeoutMs, onSpawn, measure);
    } else if (!kube) {
      result = await execute(program, fullArgs, childEnv, timeoutMs, onSpawn, measure);
    } else {
      result = await this.executeInPod(program, fullArgs, childEnv, { kube, server, timeoutMs, onSpawn, measure });
    }
    // The harness's own checks run other programs that may print anything.
    if (program === programPath) {
      this.watch.output(result.stderr + result.stdout);
      const storeKeys = runStoreKeys(this.storeKey, childEnv);
      this.gatherSecrets(storeKeys);
      result.keptRootToken = this.storedRootTokens(storeKeys)[0] ?? null;
      result.rootTokensLeft = this.validRootTokens().filter((id) => !rootsBefore.has(id));
      const unkept = result.rootTokensLeft.filter((id) => !(keptRootToken && id === result.keptRootToken));
      if (unkept.length > 0 && !rootTokensLeft) {
        throw new Error(`the run left ${unkept.length} root token(s) of its own valid; its output:\n${result.stderr}`);
      }
      if (this.longLivedRootTokens().length > 0) {
        throw new Error(`a root token valid for more than 15 minutes exists after the run; its output:\n${result.stderr}`);
      }
    }
    return result;
  }

  // Runs sealkeep-keys, its command first in `args`; -d is the storage
  // directory unless -d or -s is given, and its environment a run's. Its
  // output is checked for secrets as a run's is, all but the standard output
  // of an export asked to print the keys. `input` is its standard input.
  // `kube` ({token, namespace, serviceAccount, prepare}, as for run())
  // runs it in a pod's mount namespace.
  async keys(args, { server = this.server, env = {}, input = null, timeoutMs = 30000, kube = null } = {}) {
    requireProgram(keysProgramPath);
    const fullArgs = hasOption(args, 'd') || hasOption(args, 's') ? [...args] : [...args, '-d', this.vaultDir];
    const childEnv = cleanEnv({ ...process.env, VAULT_CACERT: server.caCert, SEALKEEP_STORE_KEY: this.storeKey, ...env });
    let result;
    if (kube) {
      result = await this.executeInPod(keysProgramPath, fullArgs, childEnv, { kube, server, timeoutMs, input });
    } else {
      result = await execute(keysProgramPath, fullArgs, childEnv, timeoutMs, null, false, input);
    }
    this.watch.output(args.includes('--yes-print-keys') ? result.stderr : result.stderr + result.stdout);
    this.gatherSecrets([...runStoreKeys(this.storeKey, childEnv), childEnv.SEALKEEP_NEW_STORE_KEY].filter(Boolean));
    return result;
  }

  // Writes the pod's service-account files into the temporary directory and
  // registers the token with the server (the harness plays the cluster).
  // Runs `program` in a pod's private mount namespace, with the pod's files
  // (kubernetesFiles) in place.
  executeInPod(program, args, childEnv, { kube, server, timeoutMs, onSpawn = null, measure = false, input = null }) {
    const flags = mountNamespace();
    if (!flags) throw new Error('private mount namespaces are not available here');
    const files = this.kubernetesFiles(kube, server);
    if (files.token) childEnv.SK_SA_TOKEN = files.token;
    if (files.caCert) childEnv.SK_SA_CA = files.caCert;
    if (kube.prepare) childEnv.SK_SA_PREPARE = kube.prepare;
    return execute('unshare', [...flags, 'sh', '-c', KUBE_SCRIPT, program, ...args], childEnv, timeoutMs, onSpawn, measure, input);
  }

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
