// CTest's entry to the real-server suite: skips (status 77) with a clear
// line when OpenBao is not installed, otherwise runs every *.test.mjs here.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { baoAvailable, baoPath } from './bao.mjs';

if (!baoAvailable()) {
  console.log(`real_server: SKIPPED, OpenBao is not installed at ${baoPath} (run scripts/setup.sh)`);
  process.exit(77);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const run = spawnSync(process.execPath, ['--test', ...process.argv.slice(2)], { cwd: here, stdio: 'inherit' });
process.exit(run.status ?? 1);
