// TLS material for the test server: a CA and a server certificate signed by
// it, made with the openssl command-line tool (Node cannot create X.509
// certificates). Existing files are reused so a restart keeps its CA.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

const CA_CONFIG = `[req]
distinguished_name = dn
prompt = no
[dn]
CN = sealkeep test CA
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
`;

const SERVER_EXTENSIONS = `[v3_server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, IP:127.0.0.1, DNS:vault.test
`;

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function serialArg() {
  // A positive serial: clear the top bit.
  const bytes = randomBytes(16);
  bytes[0] &= 0x7f;
  return `0x${bytes.toString('hex')}`;
}

// Makes sure ca.crt, ca.key, server.crt and server.key exist in `dir`;
// returns their absolute paths.
export function ensureTlsMaterial(dir) {
  dir = path.resolve(dir);
  fs.mkdirSync(dir, { recursive: true });
  const files = Object.fromEntries(['ca.crt', 'ca.key', 'server.crt', 'server.key'].map((f) => [f.replace('.', '_'), path.join(dir, f)]));
  if (Object.values(files).every((f) => fs.existsSync(f))) return files;

  const work = fs.mkdtempSync(path.join(dir, '.gen-'));
  try {
    fs.writeFileSync(path.join(work, 'ca.cnf'), CA_CONFIG);
    fs.writeFileSync(path.join(work, 'server.ext'), SERVER_EXTENSIONS);
    if (!fs.existsSync(files.ca_crt) || !fs.existsSync(files.ca_key)) {
      openssl(['req', '-x509', '-new', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '3650',
        '-set_serial', serialArg(), '-config', 'ca.cnf', '-extensions', 'v3_ca',
        '-keyout', files.ca_key, '-out', files.ca_crt], work);
    }
    openssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost',
      '-keyout', files.server_key, '-out', 'server.csr'], work);
    openssl(['x509', '-req', '-in', 'server.csr', '-sha256', '-days', '3650', '-set_serial', serialArg(),
      '-CA', files.ca_crt, '-CAkey', files.ca_key, '-extfile', 'server.ext', '-extensions', 'v3_server',
      '-out', files.server_crt], work);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return files;
}

// Issues a certificate signed by the given CA, for tests that need client or
// foreign certificates. Returns {cert, key} PEM paths.
export function issueCertificate({ dir, name, caCert, caKey, subject = `/CN=${name}`, extensions = 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n', days = 365 }) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.crt`);
  const ext = path.join(dir, `${name}.ext`);
  fs.writeFileSync(ext, `[v3]\n${extensions}`);
  openssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-subj', subject, '-keyout', key, '-out', `${name}.csr`], dir);
  if (caCert) {
    openssl(['x509', '-req', '-in', `${name}.csr`, '-sha256', '-days', String(days), '-set_serial', serialArg(),
      '-CA', caCert, '-CAkey', caKey, '-extfile', ext, '-extensions', 'v3', '-out', cert], dir);
  } else {
    openssl(['x509', '-req', '-in', `${name}.csr`, '-sha256', '-days', String(days), '-set_serial', serialArg(),
      '-signkey', key, '-extfile', ext, '-extensions', 'v3', '-out', cert], dir);
  }
  fs.rmSync(ext);
  fs.rmSync(path.join(dir, `${name}.csr`));
  return { cert, key };
}
