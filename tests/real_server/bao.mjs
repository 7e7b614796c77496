// The real server for the tests: OpenBao's `bao server`, started from a
// config file (never in dev mode, which comes initialised and unsealed) on
// loopback, with a TLS listener whose certificate the test CA signed and
// integrated (raft) storage in the test's directory. A restart comes back
// sealed, as a real deployment does.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { ensureTlsMaterial, issueCertificate } from '../vault_server/tls.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const baoPath = process.env.SEALKEEP_BAO || path.resolve(here, '../../build-tools/bin/bao');

export function baoAvailable() {
  return fs.existsSync(baoPath) && spawnSync(baoPath, ['version'], { stdio: 'ignore' }).status === 0;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function config({ dataDir, port, clusterPort, nodeId, tls, join, allowGenerateRoot, allowRekey, sealKeyFile, maxLeaseTtl, requireClientCert, auditFile }) {
  const clientCerts = requireClientCert
    ? `  tls_require_and_verify_client_cert = true\n  tls_client_ca_file = "${tls.ca_crt}"\n`
    : '';
  const retryJoin = join
    ? `  retry_join {\n    leader_api_addr = "${join.address}"\n    leader_ca_cert_file = "${join.caCert}"\n  }\n`
    : '';
  // An auto-unseal seal whose key is a local file: the server unseals
  // itself and hands out recovery keys at init.
  const seal = sealKeyFile ? `seal "static" {\n  current_key_id = "k1"\n  current_key = "file://${sealKeyFile}"\n}\n\n` : '';
  // The system's maximum lease; the default lease may not exceed it.
  const leases = maxLeaseTtl ? `max_lease_ttl = "${maxLeaseTtl}"\ndefault_lease_ttl = "${maxLeaseTtl}"\n` : '';
  // Declared in the configuration: OpenBao refuses enabling audit devices
  // through the API.
  const audit = auditFile ? `audit "file" "requests" {\n  options {\n    file_path = "${auditFile}"\n  }\n}\n\n` : '';
  return `${seal}${leases}${audit}ui = false
disable_mlock = true
api_addr = "https://127.0.0.1:${port}"
cluster_addr = "https://127.0.0.1:${clusterPort}"
log_level = "warn"

listener "tcp" {
  address = "127.0.0.1:${port}"
  cluster_address = "127.0.0.1:${clusterPort}"
  tls_cert_file = "${tls.server_crt}"
  tls_key_file = "${tls.server_key}"
  tls_min_version = "tls12"
  # OpenBao 2.x serves sys/generate-root only to authenticated callers
  # unless the listener allows the unauthenticated form, which regenerating
  # a root token from unseal keys needs (a deployment of this tool sets it).
  disable_unauthed_generate_root_endpoints = ${allowGenerateRoot ? 'false' : 'true'}
  # Its rekey endpoints too are served to nobody, with or without a token,
  # unless the listener allows them (a test that rekeys does).
  disable_unauthed_rekey_endpoints = ${allowRekey ? 'false' : 'true'}
${clientCerts}}

storage "raft" {
  path = "${dataDir}"
  node_id = "${nodeId}"
${retryJoin}}
`;
}

// One OpenBao node. `dir` holds its config, data and log; `tlsDir` the test
// CA and server certificate (shared by the nodes of a cluster); `join` is
// {address, caCert} of the node to join, for nodes 2 and 3 of a cluster.
// `allowGenerateRoot` false keeps OpenBao's default, which refuses the
// unauthenticated generate-root endpoints; `allowRekey` true serves the
// rekey endpoints, which OpenBao's default refuses. `requireClientCert` makes the
// listener demand a client certificate issued by the test CA in the
// handshake; the node's `clientCert` and `clientKey` are then such a pair,
// which the test's own requests present.
// `staticSeal` true gives the node a static (recovery-key) seal with a key
// file of its own; `maxLeaseTtl` ("2m") sets the system's maximum lease.
// `audit` true has the node log every request it serves to `auditFile`
// (JSON lines), declared in its configuration.
// `launcher` is a command the server is started through (it gets the bao
// command line as its arguments and must exec it in place), e.g. one that
// gives the server a mount namespace of its own.
export async function startBao({ dir, tlsDir, nodeId = 'node1', join = null, allowGenerateRoot = true, allowRekey = false, staticSeal = false, maxLeaseTtl = null, requireClientCert = false, audit = false, launcher = [] }) {
  fs.mkdirSync(dir, { recursive: true });
  const tls = ensureTlsMaterial(tlsDir ?? path.join(dir, 'tls'));
  const dataDir = path.join(dir, 'raft');
  fs.mkdirSync(dataDir, { recursive: true });
  const port = await freePort();
  const clusterPort = await freePort();
  const configFile = path.join(dir, 'bao.hcl');
  const auditFile = audit ? path.join(dir, 'audit.log') : null;
  let sealKeyFile = null;
  if (staticSeal) {
    sealKeyFile = path.join(dir, 'seal.key');
    fs.writeFileSync(sealKeyFile, randomBytes(32), { mode: 0o600 });
  }
  const writeConfig = () => fs.writeFileSync(configFile, config({ dataDir, port, clusterPort, nodeId, tls, join, allowGenerateRoot, allowRekey, sealKeyFile, maxLeaseTtl, requireClientCert, auditFile }));
  const client = requireClientCert
    ? issueCertificate({ dir, name: 'operator-client', caCert: tls.ca_crt, caKey: tls.ca_key })
    : null;
  writeConfig();

  const node = {
    address: `https://127.0.0.1:${port}`,
    caCert: tls.ca_crt,
    caKey: tls.ca_key,
    clientCert: client?.cert ?? null,
    clientKey: client?.key ?? null,
    auditFile,
    dir,
    nodeId,
    logFile: path.join(dir, 'bao.log'),
    child: null,
    async start() {
      const log = fs.openSync(node.logFile, 'a');
      const command = [...launcher, baoPath, 'server', `-config=${configFile}`];
      node.child = spawn(command[0], command.slice(1), { stdio: ['ignore', log, log], env: baoEnv() });
      fs.closeSync(log);
      const exited = new Promise((resolve) => node.child.once('exit', resolve));
      node.exited = exited;
      await waitForListener(node, exited);
    },
    async stop() {
      if (!node.child || node.child.exitCode !== null) return;
      node.child.kill('SIGTERM');
      const killer = setTimeout(() => node.child.kill('SIGKILL'), 10000);
      await node.exited;
      clearTimeout(killer);
    },
    // A restart comes back sealed. `allowGenerateRoot` (optional) changes
    // the listener's generate-root option for this and later starts.
    async restart(options = {}) {
      await node.stop();
      if (options.allowGenerateRoot !== undefined) {
        allowGenerateRoot = options.allowGenerateRoot;
        writeConfig();
      }
      await node.start();
    },
    // The bao CLI aimed at this node; `token` for the requests that need one.
    cli(args, { token, input } = {}) {
      const result = spawnSync(baoPath, args, {
        env: {
          ...baoEnv(), VAULT_ADDR: node.address, VAULT_CACERT: tls.ca_crt, ...(token ? { VAULT_TOKEN: token } : {}),
          ...(client ? { VAULT_CLIENT_CERT: client.cert, VAULT_CLIENT_KEY: client.key } : {}),
        },
        input,
        encoding: 'utf8',
        timeout: 30000,
      });
      return { status: result.status, stdout: result.stdout, stderr: result.stderr };
    },
  };
  await node.start();
  return node;
}

// The CLI reads VAULT_* and BAO_* from the environment: start from a clean one.
function baoEnv() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!/^(VAULT|BAO)_/.test(name)) env[name] = value;
  }
  return env;
}

async function waitForListener(node, exited) {
  let gone = false;
  exited.then(() => { gone = true; });
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (gone) throw new Error(`bao server exited at start; its log:\n${fs.readFileSync(node.logFile, 'utf8')}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(Number(new URL(node.address).port), '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`bao server did not listen within 30 s; its log:\n${fs.readFileSync(node.logFile, 'utf8')}`);
}
