#!/usr/bin/env node
// One fresh OpenBao node for scripts (the benchmark), as the tests start it:
//   node start_bao.mjs --dir DIR
// Prints one JSON line {address, caCert, caKey} once it listens, and stops
// when its standard input closes or on SIGTERM/SIGINT.
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startBao } from './bao.mjs';
import { stopWithParent } from '../common/lifeline.mjs';

const { values } = parseArgs({ options: { dir: { type: 'string' } } });
if (!values.dir) {
  process.stderr.write('usage: node start_bao.mjs --dir DIR\n');
  process.exit(2);
}

const node = await startBao({ dir: values.dir, tlsDir: path.join(values.dir, 'tls') });
process.stdout.write(`${JSON.stringify({ address: node.address, caCert: node.caCert, caKey: node.caKey })}\n`);

stopWithParent(() => node.stop());
