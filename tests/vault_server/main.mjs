#!/usr/bin/env node
// Command line of the Vault test server:
//   node main.mjs --dir DIR [--standby-of URL | --forward-to URL|none] [--tls-dir DIR] [--http1-only]
//                 [--generate-root open|authenticated|disabled] [--max-lease-ttl DURATION]
//                 [--seal shamir|static] [--auto-unseal-delay-ms N]
// Prints one JSON line with its ports and CA files once it listens.
import { parseArgs } from 'node:util';
import { startServer } from './server.mjs';
import { stopWithParent } from '../common/lifeline.mjs';

const { values } = parseArgs({
  options: {
    dir: { type: 'string' },
    'standby-of': { type: 'string' },
    'forward-to': { type: 'string' },
    'tls-dir': { type: 'string' },
    'http1-only': { type: 'boolean' },
    'generate-root': { type: 'string' },
    'max-lease-ttl': { type: 'string' },
    seal: { type: 'string' },
    'auto-unseal-delay-ms': { type: 'string' },
  },
});
if (!values.dir) {
  process.stderr.write('usage: node main.mjs --dir DIR [--standby-of URL | --forward-to URL|none] [--tls-dir DIR] [--http1-only] [--generate-root open|authenticated|disabled] [--max-lease-ttl DURATION] [--seal shamir|static] [--auto-unseal-delay-ms N]\n');
  process.exit(2);
}

const server = await startServer({
  dir: values.dir,
  standbyOf: values['standby-of'] ?? null,
  forwardTo: values['forward-to'] ?? null,
  tlsDir: values['tls-dir'] ?? null,
  http1Only: values['http1-only'] ?? false,
  generateRoot: values['generate-root'],
  maxLeaseTtl: values['max-lease-ttl'],
  seal: values.seal,
  autoUnsealDelayMs: values['auto-unseal-delay-ms'] === undefined ? undefined : Number(values['auto-unseal-delay-ms']),
});
process.stdout.write(`${JSON.stringify({
  port: server.port,
  controlPort: server.controlPort,
  address: server.address,
  caCert: server.caCert,
  caKey: server.caKey,
})}\n`);

stopWithParent(() => server.stop());
