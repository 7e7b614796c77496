#!/usr/bin/env node
// Runs the image's program as a container runtime would run the image, for
// the real-server harness, which calls this in place of the built program
// (SEALKEEP_BIN):
//   - in the image's own file system (SEALKEEP_IMAGE_ROOTFS, the layer as
//     umoci unpacked it), with the image config's (SEALKEEP_IMAGE_CONFIG)
//     entrypoint, user, working directory and environment;
//   - in a private mount namespace, on the machine's network (the server
//     listens on loopback), without /proc or /dev: the program needs neither;
//   - the storage directory given with -d is bind-mounted at the image's
//     working directory and -d names it there; it first takes that
//     directory's owner and mode, as a new named volume does in Docker
//     (the files the test put there go to the same owner);
//   - the server's CA (VAULT_CACERT) is added to the image's trust store,
//     a copy bind-mounted over /etc/ssl/certs/ca-certificates.crt, and the
//     variable dropped: the program trusts the server through the image's
//     store, as in an image derived to add a CA. Without VAULT_CACERT the
//     store is the image's own;
//   - only SEALKEEP_* and VAULT_* variables reach it, besides the image's.
// Needs root. Exits with the program's status.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

const rootfs = process.env.SEALKEEP_IMAGE_ROOTFS;
const config = JSON.parse(fs.readFileSync(process.env.SEALKEEP_IMAGE_CONFIG, 'utf8')).config;
const STORE = '/etc/ssl/certs/ca-certificates.crt';

const args = process.argv.slice(2);
let storage = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '-d' && i + 1 < args.length) {
    storage = args[i + 1];
    args[i + 1] = config.WorkingDir;
    break;
  }
}
if (!storage) {
  console.error('run-in-image: no "-d DIR" among the arguments');
  process.exit(2);
}
const [uid, gid] = config.User.split(':').map(Number);
if (!Number.isInteger(uid) || !Number.isInteger(gid)) {
  console.error(`run-in-image: the image's User is not numeric: ${config.User}`);
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-image-run-'));
try {
  const volume = fs.statSync(path.join(rootfs, config.WorkingDir));
  spawnSync('chown', ['-R', `${volume.uid}:${volume.gid}`, storage], { stdio: 'inherit' });
  fs.chmodSync(storage, volume.mode & 0o7777);
  let trustStore = '';
  if (process.env.VAULT_CACERT) {
    trustStore = path.join(work, 'ca-certificates.crt');
    const own = fs.readFileSync(path.join(rootfs, STORE), 'utf8');
    fs.writeFileSync(trustStore, own + fs.readFileSync(process.env.VAULT_CACERT, 'utf8'), { mode: 0o644 });
  }
  const env = [...config.Env];
  for (const [name, value] of Object.entries(process.env)) {
    if (/^(SEALKEEP|VAULT)_/.test(name) && !name.startsWith('SEALKEEP_IMAGE_') && name !== 'VAULT_CACERT') env.push(`${name}=${value}`);
  }
  const script = [
    'mount --bind "$1" "$2$3"',
    '[ -z "$4" ] || mount --bind "$4" "$2$5"',
    'shift 5',
    'exec "$@"',
  ].join(' && ');
  const run = spawnSync('unshare', [
    '--mount', '--propagation', 'private', '--fork', '--', 'sh', '-c', script, 'sh',
    storage, rootfs, config.WorkingDir, trustStore, STORE,
    'env', '-i', ...env,
    'unshare', `--root=${rootfs}`, `--wd=${config.WorkingDir}`, `--setgid=${gid}`, `--setuid=${uid}`, '--',
    ...config.Entrypoint, ...args,
  ], { stdio: 'inherit' });
  process.exitCode = run.status ?? 1;
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
