// Holds a real OpenBao server (tests/real_server/bao.mjs) on loopback for
// scripts/package.sh, which runs the packaged sealkeep against it from inside
// a Debian root (the chroot shares the network).
//
//   node packaging/test/bao-server.mjs DIR
//
// Prints one JSON line {address, caCert, caKey} once the server listens,
// then reads commands on standard input, one a line:
//   restart   stop and start the server (it comes back sealed); prints
//             "restarted" when it listens again
//   stop      stop the server; prints "stopped"
//   start     start it again (sealed); prints "started" when it listens
//   health    prints "health " and the server's sys/health answer (JSON)
// and stops the server when standard input closes.
import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';
import { baoAvailable, baoPath, startBao } from '../../tests/real_server/bao.mjs';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: bao-server.mjs DIR');
  process.exit(2);
}
if (!baoAvailable()) {
  console.error(`bao-server: no working OpenBao at ${baoPath} (run: bash scripts/setup.sh)`);
  process.exit(1);
}

const node = await startBao({ dir });
console.log(JSON.stringify({ address: node.address, caCert: node.caCert, caKey: node.caKey }));

// sys/health with every state answered 200, as JSON.
function health() {
  const url = new URL('/v1/sys/health?standbycode=200&sealedcode=200&uninitcode=200', node.address);
  return new Promise((resolve, reject) => {
    https.get(url, { ca: fs.readFileSync(node.caCert), timeout: 10000 }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (c) => { text += c; });
      res.on('end', () => resolve(JSON.parse(text)));
    }).on('error', reject).on('timeout', function onTimeout() { this.destroy(new Error('sys/health timed out')); });
  });
}

let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  queue = queue.then(async () => {
    const command = line.trim();
    if (command === 'restart') {
      await node.restart();
      console.log('restarted');
    } else if (command === 'stop') {
      await node.stop();
      console.log('stopped');
    } else if (command === 'start') {
      await node.start();
      console.log('started');
    } else if (command === 'health') {
      console.log(`health ${JSON.stringify(await health().catch((err) => ({ error: err.message })))}`);
    } else if (command !== '') {
      console.log(`unknown command: ${command}`);
    }
  });
});
lines.on('close', () => {
  queue.then(() => node.stop()).then(() => process.exit(0), (err) => {
    console.error(err);
    process.exit(1);
  });
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => node.stop().then(() => process.exit(1)));
}
