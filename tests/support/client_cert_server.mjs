// A TLS listener that demands a client certificate, as a Vault listener
// with tls_require_and_verify_client_cert does.
//
//   node client_cert_server.mjs --tls-dir DIR [--max-version TLSv1.2] [--lose-alerts always|every-other]
//
// DIR holds the test server's ca.crt, server.crt and server.key; the CA is
// the one trusted for client certificates. It is `openssl s_server`, which
// ends the handshake with the alert OpenSSL picks for a missing, untrusted
// or invalid certificate (Node's own TLS server closes without an alert for
// all but a missing one), and answers an accepted client's GET of
// /v1/secret/x with 200 {"data":{}}, one connection at a time.
// --lose-alerts speaks TLS 1.2 and resets the client's connection where
// the server's alert would come, as a server's close can overtake its
// alert: on every connection, or on every other one (the first, the
// third, ...), so that a client that asks once more hears it. Prints {"port":N,"address":"https://127.0.0.1:N"} once
// listening, and exits when its standard input closes or on SIGTERM.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const tlsDir = option('--tls-dir');
if (!tlsDir) {
  console.error('--tls-dir is required');
  process.exit(2);
}
const maxVersion = option('--max-version') ?? 'TLSv1.3';
const loseAlerts = option('--lose-alerts');
const file = (name) => path.join(path.resolve(tlsDir), name);

let child = null;
let docRoot = null;
function stop() {
  if (child && child.exitCode === null) child.kill('SIGTERM');
  if (docRoot) fs.rmSync(docRoot, { recursive: true, force: true });
  process.exit();
}
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();

function ready(port) {
  process.stdout.write(`${JSON.stringify({ port, address: `https://127.0.0.1:${port}` })}\n`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// In front of the OpenSSL server: passes both ways, but where the server
// sends an alert record the client's connection is reset instead, as when
// a server's close overtakes its alert. Over TLS 1.2, where alerts during
// the handshake are records of their own type in the clear.
function alertSwallower(backendPort) {
  let connections = 0;
  const proxy = net.createServer((client) => {
    const server = net.connect(backendPort, '127.0.0.1');
    const lose = loseAlerts === 'always' || connections++ % 2 === 0;
    let pending = Buffer.alloc(0);
    let cut = false;
    client.on('error', () => server.destroy());
    server.on('error', () => client.destroy());
    client.pipe(server);
    server.on('data', (chunk) => {
      if (cut) return;
      pending = Buffer.concat([pending, chunk]);
      let whole = 0;
      while (pending.length - whole >= 5) {
        const length = 5 + pending.readUInt16BE(whole + 3);
        if (pending.length - whole < length) break;
        if (pending[whole] === 21 && lose) {
          cut = true;
          client.write(pending.subarray(0, whole), () => client.resetAndDestroy());
          server.destroy();
          return;
        }
        whole += length;
      }
      client.write(pending.subarray(0, whole));
      pending = pending.subarray(whole);
    });
    server.on('end', () => client.end());
  });
  proxy.listen(0, '127.0.0.1', () => ready(proxy.address().port));
}

// Every path answers the same: -WWW serves files below its working
// directory, so the document root answers any path the tests ask for.
async function openSslServer() {
  docRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-cert-server-'));
  fs.mkdirSync(path.join(docRoot, 'v1', 'secret'), { recursive: true });
  fs.writeFileSync(path.join(docRoot, 'v1', 'secret', 'x'), '{"data":{}}\n');
  const port = await freePort();
  const versionArgs = maxVersion === 'TLSv1.2' || loseAlerts ? ['-tls1_2'] : [];
  child = spawn('openssl', ['s_server', '-accept', `127.0.0.1:${port}`, '-cert', file('server.crt'),
    '-key', file('server.key'), '-Verify', '1', '-verifyCAfile', file('ca.crt'), '-verify_return_error',
    '-WWW', ...versionArgs], { cwd: docRoot, stdio: ['ignore', 'pipe', 'ignore'] });
  child.on('exit', (code) => {
    if (!process.exitCode) process.exitCode = code ?? 1;
    stop();
  });
  let seen = '';
  child.stdout.on('data', function accepting(chunk) {
    seen += chunk;
    if (!seen.includes('ACCEPT')) return;
    child.stdout.off('data', accepting);
    child.stdout.resume();
    if (loseAlerts) alertSwallower(port);
    else ready(port);
  });
}

await openSslServer();
