// The OCI image that scripts/image.sh makes from the Debian package: two
// builds give the same bytes; the layout is what OCI tools and `docker load`
// read (umoci unpacks it, as runtimes do); its file system holds the
// package's program, the libraries it loads and nothing to write or run
// besides; and that file system, run as the image's user, brings a real
// OpenBao server up (run-in-image.mjs plays the runtime).
//
// Needs root (chroot, mounts, files owned by 65532), the Debian package
// (scripts/package.sh --check), umoci and OpenBao; skips with the reason
// otherwise. `scripts/image.sh --test` installs umoci and runs this.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createHash, X509Certificate } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { baoAvailable, baoPath } from '../real_server/bao.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const version = /^project\(sealkeep VERSION ([0-9.]+)/m.exec(fs.readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8'))[1];
const name = `sealkeep:${version}`;
const USER = 65532;
const WORKDIR = 'var/lib/sealkeep';

function unavailable() {
  if (process.getuid() !== 0) return 'needs root: the image\'s file system is run with chroot and bind mounts, as its user 65532';
  const arch = spawnSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).stdout?.trim();
  const deb = path.join(repo, 'build-package', `sealkeep_${version}_${arch}.deb`);
  if (!fs.existsSync(deb)) return `no Debian package at ${deb}: scripts/package.sh --check builds it`;
  if (spawnSync('umoci', ['--version'], { stdio: 'ignore' }).status !== 0) return 'umoci is not installed (scripts/image.sh --test installs it)';
  if (!baoAvailable()) return `OpenBao is not installed at ${baoPath}: run scripts/setup.sh`;
  return null;
}
const skip = unavailable();
if (skip) console.log(`image: SKIPPED, ${skip}`);

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sealkeep-image-test-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Two builds, the second with another umask, time zone and locale; the
// first unpacked by umoci into a runtime bundle (rootfs/ and config.json).
const builds = {};
let rootfs;
let runtimeConfig;
before(() => {
  if (skip) return;
  for (const [key, shell] of [['a', ''], ['b', 'umask 077; export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8; ']]) {
    const out = path.join(tmp, key);
    const built = spawnSync('bash', ['-c', `${shell}exec bash scripts/image.sh --out "$1"`, 'sh', out], { cwd: repo, encoding: 'utf8' });
    assert.equal(built.status, 0, `scripts/image.sh:\n${built.stdout}${built.stderr}`);
    builds[key] = { out, summary: JSON.parse(fs.readFileSync(path.join(out, 'image.json'), 'utf8')) };
  }
  const bundle = path.join(tmp, 'bundle');
  execFileSync('umoci', ['unpack', '--image', `${builds.a.out}/oci:${name}`, bundle], { stdio: 'pipe' });
  rootfs = path.join(bundle, 'rootfs');
  runtimeConfig = JSON.parse(fs.readFileSync(path.join(bundle, 'config.json'), 'utf8'));
});

// A path inside the image's file system with every symlink followed there
// (an absolute link leads to the image's root, not the machine's).
function realpathIn(root, file) {
  const resolved = [];
  let parts = file.split('/').filter(Boolean);
  for (let hops = 0; parts.length > 0;) {
    const part = parts.shift();
    if (part === '.') continue;
    if (part === '..') {
      resolved.pop();
      continue;
    }
    const full = path.join(root, ...resolved, part);
    if (!fs.lstatSync(full).isSymbolicLink()) {
      resolved.push(part);
      continue;
    }
    assert.ok(++hops < 40, `symlink loop at ${full}`);
    const target = fs.readlinkSync(full);
    if (target.startsWith('/')) resolved.length = 0;
    parts = [...target.split('/').filter(Boolean), ...parts];
  }
  return resolved.join('/');
}

function blob(layout, digest) {
  const data = fs.readFileSync(path.join(layout, 'blobs', 'sha256', digest.replace(/^sha256:/, '')));
  assert.equal(`sha256:${sha256(data)}`, digest, 'a blob\'s name is its digest');
  return data;
}

// The image as the layout says: index -> manifest -> config and layer.
function readLayout(layout) {
  const index = JSON.parse(fs.readFileSync(path.join(layout, 'index.json'), 'utf8'));
  assert.equal(index.manifests.length, 1);
  const entry = index.manifests[0];
  const manifest = JSON.parse(blob(layout, entry.digest));
  const config = JSON.parse(blob(layout, manifest.config.digest));
  const layer = blob(layout, manifest.layers[0].digest);
  for (const descriptor of [entry, manifest.config, manifest.layers[0]]) {
    assert.equal(descriptor.size, blob(layout, descriptor.digest).length, 'a descriptor\'s size is its blob\'s');
  }
  return { index, entry, manifest, config, layer };
}

test('two builds, the second with another umask, time zone and locale, give the same image byte for byte', { skip: skip ?? false }, () => {
  const { a, b } = builds;
  assert.equal(a.summary.manifest, b.summary.manifest);
  const files = (dir) => execFileSync('find', ['.', '-type', 'f'], { cwd: dir, encoding: 'utf8' }).split('\n').filter(Boolean).sort();
  const layoutA = path.join(a.out, 'oci');
  assert.deepEqual(files(path.join(b.out, 'oci')), files(layoutA));
  for (const file of files(layoutA)) {
    assert.equal(sha256(fs.readFileSync(path.join(b.out, 'oci', file))), sha256(fs.readFileSync(path.join(layoutA, file))), file);
  }
  const archive = `sealkeep-${version}.oci.tar`;
  assert.equal(sha256(fs.readFileSync(path.join(b.out, archive))), sha256(fs.readFileSync(path.join(a.out, archive))), archive);
});

test('the layout: OCI index and manifest, the config a runtime reads, and the archive `docker load` and oci-archive: read', { skip: skip ?? false }, () => {
  const layout = path.join(builds.a.out, 'oci');
  const { entry, manifest, config, layer } = readLayout(layout);
  assert.equal(entry.annotations['org.opencontainers.image.ref.name'], name);
  assert.equal(manifest.mediaType, 'application/vnd.oci.image.manifest.v1+json');
  assert.equal(manifest.layers[0].mediaType, 'application/vnd.oci.image.layer.v1.tar+gzip');
  assert.deepEqual(config.rootfs.diff_ids, [`sha256:${sha256(zlib.gunzipSync(layer))}`], 'diff_ids name the uncompressed layer');
  assert.equal(config.config.User, `${USER}:${USER}`);
  assert.deepEqual(config.config.Entrypoint, ['/usr/bin/sealkeep']);
  assert.equal(config.config.WorkingDir, `/${WORKDIR}`);
  assert.equal(config.config.Labels['org.opencontainers.image.version'], version);
  assert.equal(config.os, 'linux');

  // What umoci made of the config for a runtime.
  assert.deepEqual(runtimeConfig.process.user, { uid: USER, gid: USER });
  assert.equal(runtimeConfig.process.cwd, `/${WORKDIR}`);
  assert.equal(runtimeConfig.process.args[0], '/usr/bin/sealkeep');

  // The archive: the layout's files, plus manifest.json for docker load.
  const listed = execFileSync('tar', ['-tf', path.join(builds.a.out, `sealkeep-${version}.oci.tar`)], { encoding: 'utf8' })
    .split('\n').filter((f) => f && !f.endsWith('/')).sort();
  const inLayout = execFileSync('find', ['.', '-type', 'f'], { cwd: layout, encoding: 'utf8' }).split('\n').filter(Boolean).map((f) => f.slice(2));
  assert.deepEqual(listed, [...inLayout, 'manifest.json'].sort());
  const dockerManifest = JSON.parse(execFileSync('tar', ['-xOf', path.join(builds.a.out, `sealkeep-${version}.oci.tar`), 'manifest.json']));
  assert.deepEqual(dockerManifest, [{
    Config: `blobs/sha256/${manifest.config.digest.slice(7)}`,
    RepoTags: [name],
    Layers: [`blobs/sha256/${manifest.layers[0].digest.slice(7)}`],
  }]);
});

test('the file system: the package\'s program, the libraries it loads and no other, a trust store, the user 65532, no shell, nothing it may write but its working directory', { skip: skip ?? false }, () => {
  // The programs are the package's, byte for byte.
  const deb = path.join(tmp, 'deb');
  execFileSync('dpkg-deb', ['-x', path.join(repo, 'build-package', `sealkeep_${version}_${execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim()}.deb`), deb]);
  for (const program of ['usr/bin/sealkeep', 'usr/bin/sealkeep-keys']) {
    assert.equal(sha256(fs.readFileSync(path.join(rootfs, program))), sha256(fs.readFileSync(path.join(deb, program))), program);
  }

  // Every entry: owner, group and mode.
  const writable = [];
  const notRoot = [];
  const setId = [];
  const entries = [];
  const walk = (dir) => {
    for (const child of fs.readdirSync(dir)) {
      const full = path.join(dir, child);
      const rel = path.relative(rootfs, full);
      const st = fs.lstatSync(full);
      entries.push(rel);
      if (st.isSymbolicLink()) continue;
      if (st.uid !== 0 || st.gid !== 0) notRoot.push(`${rel} ${st.uid}:${st.gid}`);
      if (st.mode & 0o6000) setId.push(rel);
      const byUser = (st.uid === USER && st.mode & 0o200) || (st.gid === USER && st.mode & 0o020) || st.mode & 0o002;
      if (byUser) writable.push(rel);
      if (st.isDirectory()) walk(full);
    }
  };
  walk(rootfs);
  assert.deepEqual(writable, [WORKDIR], 'the user may write its working directory only');
  assert.deepEqual(notRoot, [`${WORKDIR} ${USER}:${USER}`], 'everything else is root\'s');
  assert.equal((fs.statSync(path.join(rootfs, WORKDIR)).mode & 0o777).toString(8), '700');
  assert.deepEqual(setId, []);

  // No shell or other program: /usr/bin holds the tool and its operators'
  // program alone, and nothing named like a shell lies anywhere.
  assert.deepEqual(fs.readdirSync(path.join(rootfs, 'usr/bin')).sort(), ['sealkeep', 'sealkeep-keys']);
  for (const dir of ['bin', 'sbin', 'usr/sbin', 'usr/local']) assert.ok(!fs.existsSync(path.join(rootfs, dir)), `/${dir} exists`);
  const shells = entries.filter((e) => /^(sh|bash|dash|ash|busybox|env)$/.test(path.basename(e)));
  assert.deepEqual(shells, []);

  // The libraries: what the image's own loader resolves for the program,
  // nothing missing and no other shared object in the image.
  const listing = execFileSync('chroot', [rootfs, '/lib64/ld-linux-x86-64.so.2', '--list', '/usr/bin/sealkeep'], { encoding: 'utf8' });
  assert.doesNotMatch(listing, /not found/);
  const loaded = new Set([...listing.matchAll(/(?:=> )?(\/\S+) \(0x/g)].map((m) => realpathIn(rootfs, m[1])));
  const shared = entries.filter((e) => /\.so(\.|$)/.test(e) && !fs.lstatSync(path.join(rootfs, e)).isSymbolicLink());
  assert.deepEqual([...loaded].sort(), shared.sort());
  for (const lib of ['libcurl.so.4', 'libssl.so.3', 'libnghttp2.so.14', 'libunistring.so.2', 'libstdc++.so.6', 'libc.so.6']) {
    assert.match(listing, new RegExp(`${lib.replace(/[.+]/g, '\\$&')} => /`), lib);
  }

  // The trust store: Debian's CA certificates, each one parses as a CA.
  const pems = fs.readFileSync(path.join(rootfs, 'etc/ssl/certs/ca-certificates.crt'), 'utf8').match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g);
  assert.ok(pems.length > 100, `${pems.length} certificates`);
  for (const pem of pems) assert.ok(new X509Certificate(pem).ca, pem);

  // The user and its group, its home the working directory; no login shell.
  const passwd = fs.readFileSync(path.join(rootfs, 'etc/passwd'), 'utf8');
  assert.match(passwd, new RegExp(`^sealkeep:x:${USER}:${USER}:sealkeep:/${WORKDIR}:/usr/sbin/nologin$`, 'm'));
  assert.match(fs.readFileSync(path.join(rootfs, 'etc/group'), 'utf8'), new RegExp(`^sealkeep:x:${USER}:$`, 'm'));

  // A package record and a copyright for each package files came from.
  const records = fs.readdirSync(path.join(rootfs, 'var/lib/dpkg/status.d')).sort();
  for (const pkg of ['sealkeep', 'libc6', 'libcurl4', 'libssl3', 'ca-certificates']) assert.ok(records.includes(pkg), pkg);
  for (const pkg of records) assert.ok(fs.existsSync(path.join(rootfs, 'usr/share/doc', pkg, 'copyright')), `copyright of ${pkg}`);
});

test('the image\'s file system, run as its user against real OpenBao: refused without the server\'s CA, then a fresh run and a repeat run in certificate mode', { skip: skip ?? false, timeout: 300000 }, async (t) => {
  process.env.SEALKEEP_BIN = path.join(here, 'run-in-image.mjs');
  process.env.SEALKEEP_IMAGE_ROOTFS = rootfs;
  const { manifest } = readLayout(path.join(builds.a.out, 'oci'));
  process.env.SEALKEEP_IMAGE_CONFIG = path.join(builds.a.out, 'oci', 'blobs', 'sha256', manifest.config.digest.slice(7));
  // The harness takes the program's path when first loaded.
  const { RealE2E, findLine } = await import('../real_server/harness.mjs');
  const env = await RealE2E.create(t);
  const values = { user: 'image-user', password: 'image-secret-<&>' };
  env.watchSecrets(Object.values(values));

  // The image's trust store alone does not hold the test CA: TLS is
  // verified, against that store.
  const untrusted = await env.run([], { env: { VAULT_CACERT: null } });
  assert.equal(untrusted.status, 1, untrusted.stderr);
  assert.match(untrusted.stderr, /SSL certificate problem: unable to get local issuer certificate/);
  assert.equal((await env.health()).initialized, false);

  const first = await env.run(['-c', JSON.stringify({ path: 'image', data: values })]);
  assert.equal(first.status, 0, first.stderr);
  for (const line of ['Init successful', 'Successfully created certificate role with generated client certificate: ',
    'Successfully created secrets at path secret/data/webapp/image: [password user]']) {
    assert.ok(findLine(first, line), `"${line}" in:\n${first.stderr}`);
  }
  assert.equal(env.unsealKeys().length, 5);
  // Written by the image's user.
  for (const file of ['vdata/quorvelstore/cks', 'creds/client.key']) {
    const st = fs.statSync(path.join(env.vaultDir, file));
    assert.deepEqual([st.uid, st.gid, (st.mode & 0o777).toString(8)], [USER, USER, '600'], file);
  }

  const again = await env.run(['-c', JSON.stringify({ path: 'image' })]);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(again.lines.at(-1), 'Secrets at path secret/data/webapp/image: [password user]');
  assert.equal(findLine(again, 'Successfully initialzed root token generate process'), undefined, 'a repeat run needs no root token');
  const secret = await env.api('GET', 'secret/data/webapp/image', { token: await env.rootToken() });
  assert.deepEqual(secret.json?.data, values);
});
