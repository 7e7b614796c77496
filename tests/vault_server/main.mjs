#!/usr/bin/env node
// Command line of the Vault test server:
//   node main.mjs --dir DIR [--standby-of URL] [--tls-dir DIR] [--http1-only]
// Prints one JSON line with its ports and CA files once it listens.
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { startServer } from './server.mjs';

const { values } = parseArgs({
  options: {
    dir: { type: 'string' },
    'standby-of': { type: 'string' },
    'tls-dir': { type: 'string' },
    'http1-only': { type: 'boolean' },
  },
});
if (!values.dir) {
  process.stderr.write('usage: node main.mjs --dir DIR [--standby-of URL] [--tls-dir DIR] [--http1-only]\n');
  process.exit(2);
}

const server = await startServer({
  dir: values.dir,
  standbyOf: values['standby-of'] ?? null,
  tlsDir: values['tls-dir'] ?? null,
  http1Only: values['http1-only'] ?? false,
});
process.stdout.write(`${JSON.stringify({
  port: server.port,
  controlPort: server.controlPort,
  address: server.address,
  caCert: server.caCert,
  caKey: server.caKey,
})}\n`);

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  await server.stop();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

// A parent that dies closes our stdin pipe; don't outlive it. Stdin that is a
// terminal or /dev/null (a background job) is not a lifeline and is ignored.
const stdin = fs.fstatSync(0);
if (stdin.isFIFO() || stdin.isSocket()) {
  process.stdin.on('end', shutdown);
  process.stdin.on('close', shutdown);
  process.stdin.resume();
}
