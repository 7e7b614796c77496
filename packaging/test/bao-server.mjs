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
// and stops the server when standard input closes.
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

let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  queue = queue.then(async () => {
    if (line.trim() === 'restart') {
      await node.restart();
      console.log('restarted');
    } else if (line.trim() !== '') {
      console.log(`unknown command: ${line.trim()}`);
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
