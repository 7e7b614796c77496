#!/usr/bin/env python3
"""Builds the OCI image of sealkeep without a container daemon.

Called by scripts/image.sh, which finds the Debian package and the version:

    image.py --deb FILE --version V --epoch SECONDS --cache DIR --out DIR

The image holds the program from the project's Debian package (the
entry point), the operators' program sealkeep-keys beside it, and what they
need at run time, taken from Debian's own packages (`apt-get download`,
unpacked with `dpkg-deb -x`):

  - every shared library the programs load: the closure of their NEEDED
    entries and its ELF interpreter, resolved the way the dynamic loader
    does in the image's own file system; each library's package is found
    with `dpkg-query -S` and fetched as the candidate version apt knows;
  - the system trust store, /etc/ssl/certs/ca-certificates.crt, made from
    ca-certificates the way update-ca-certificates makes it;
  - /etc/passwd and /etc/group with the user sealkeep (65532:65532), whose
    home and the image's working directory is /var/lib/sealkeep, the only
    entry that user may write;
  - each package's copyright file, its control record in
    /var/lib/dpkg/status.d/ and Debian's os-release, so that image scanners
    see which package versions the libraries come from.

Not librnp0, which a run loads only to escrow an init's keys to the
operators' OpenPGP keys: a run asked to escrow in the image stops before the
init, saying the library is missing. No shell, no package manager. One layer, written here as a tar file with
sorted entries, one fixed time stamp and numeric owners, compressed with a
fixed gzip header: the same inputs give the same digests. The output
directory gets the OCI image layout (oci/) and one archive that is at once
an OCI layout (skopeo's and podman's `oci-archive:`) and what `docker load`
reads (manifest.json).
"""

import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

USER_ID = 65532
USER_NAME = 'sealkeep'
WORKDIR = 'var/lib/sealkeep'
PROGRAM = 'usr/bin/sealkeep'
PROGRAMS = [PROGRAM, 'usr/bin/sealkeep-keys']
DIR_MODE = 0o755
# Where the dynamic loader looks when no RUNPATH says otherwise (merged-usr:
# /lib is usr/lib).
MERGED_PREFIXES = {'lib': 'usr/lib', 'lib64': 'usr/lib64', 'bin': 'usr/bin', 'sbin': 'usr/sbin'}

MEDIA_MANIFEST = 'application/vnd.oci.image.manifest.v1+json'
MEDIA_CONFIG = 'application/vnd.oci.image.config.v1+json'
MEDIA_LAYER = 'application/vnd.oci.image.layer.v1.tar+gzip'


def fail(message):
    print(f'image: {message}', file=sys.stderr)
    sys.exit(1)


def run(*args):
    result = subprocess.run(args, text=True, capture_output=True)
    if result.returncode != 0:
        fail(f'{" ".join(args)}: {result.stderr.strip()}')
    return result.stdout


def merged(path):
    """A path relative to the root as it lies on a merged-usr system."""
    path = posixpath.normpath(path.lstrip('/'))
    head, _, rest = path.partition('/')
    if head in MERGED_PREFIXES:
        return MERGED_PREFIXES[head] + ('/' + rest if rest else '')
    return path


class Packages:
    """Debian packages fetched into a cache and unpacked side by side; an
    index of every path they hold, as installed on a merged-usr system."""

    def __init__(self, cache, stage):
        self.cache = cache
        self.stage = stage
        self.unpacked = {}  # package name -> (deb file, unpacked directory)
        self.paths = {}  # merged path -> (package, path in the unpacked tree)

    def add_deb(self, name, deb):
        root = os.path.join(self.stage, name)
        run('dpkg-deb', '-x', deb, root)
        self.unpacked[name] = (deb, root)
        for directory, dirs, files in os.walk(root):
            for entry in dirs + files:
                full = os.path.join(directory, entry)
                rel = os.path.relpath(full, root)
                if os.path.isdir(full) and not os.path.islink(full):
                    continue
                self.paths.setdefault(merged(rel), (name, full))
        return root

    def fetch(self, *names):
        """Unpacks the candidate versions of the named packages, fetching
        those not in the cache (one apt call for all: apt is slow to start);
        the unpacked directory of the first."""
        new = sorted({n for n in names if n not in self.unpacked})
        if new:
            records = self.candidates(new)
            if not self.download(new, records, last_try=os.geteuid() != 0):
                # The package lists may be older than the mirror, which may
                # no longer hold the versions they name.
                print('image: apt-get download failed; apt-get update, then once more', file=sys.stderr)
                run('apt-get', 'update', '-q')
                records = self.candidates(new)
                self.download(new, records, last_try=True)
            for name in new:
                self.add_deb(name, self.cached(records[name]))
        return self.unpacked[names[0]][1]

    @staticmethod
    def candidates(names):
        result = subprocess.run(['apt-cache', 'show', '--no-all-versions', *names], text=True, capture_output=True)
        if result.returncode != 0:
            fail(f'apt-cache show {" ".join(names)}: {result.stderr.strip()}')
        records = {}
        for text in result.stdout.split('\n\n'):
            record = dict(re.findall(r'^([A-Za-z0-9-]+): (.*)$', text, re.M))
            if 'Package' in record:
                records.setdefault(record['Package'], record)
        for name in names:
            if not all(field in records.get(name, {}) for field in ('Version', 'Filename', 'SHA256')):
                fail(f'apt-cache show {name} gives no version, file name or SHA256')
        return records

    def cached(self, record):
        return os.path.join(self.cache, posixpath.basename(record['Filename']))

    def download(self, names, records, last_try=False):
        """Fetches the packages not yet in the cache, checked against the
        SHA256 apt lists; False when apt-get could not."""
        missing = [n for n in names
                   if not (os.path.isfile(self.cached(records[n])) and sha256_file(self.cached(records[n])) == records[n]['SHA256'])]
        if not missing:
            return True
        work = tempfile.mkdtemp(dir=self.cache)
        try:
            requested = [f"{n}={records[n]['Version']}" for n in missing]
            result = subprocess.run(['apt-get', 'download', '-q', *requested], cwd=work, text=True, capture_output=True)
            if result.returncode != 0:
                if last_try:
                    fail(f'apt-get download {" ".join(requested)}: {result.stderr.strip()}')
                return False
            by_digest = {sha256_file(os.path.join(work, f)): f for f in os.listdir(work) if f.endswith('.deb')}
            for name in missing:
                got = by_digest.get(records[name]['SHA256'])
                if not got:
                    fail(f'apt-get download {name}: no file with the SHA256 apt lists')
                os.replace(os.path.join(work, got), self.cached(records[name]))
            return True
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def resolve(self, path):
        """The chain of paths a lookup of `path` passes through (symlinks
        first, the file last), or None when it leads nowhere."""
        chain = []
        path = merged(path)
        for _ in range(40):
            if path not in self.paths:
                return None
            chain.append(path)
            source = self.paths[path][1]
            if not os.path.islink(source):
                return chain
            target = os.readlink(source)
            path = merged(target if target.startswith('/') else posixpath.join(posixpath.dirname(path), target))
        fail(f'symlink loop at {path}')


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            digest.update(chunk)
    return digest.hexdigest()


def elf_needs(path):
    """The ELF interpreter (or None) and NEEDED entries of a file."""
    program_headers = run('readelf', '-lW', path)
    interp = re.search(r'\[Requesting program interpreter: ([^\]]+)\]', program_headers)
    dynamic = run('readelf', '-dW', path)
    if re.search(r'\((RUNPATH|RPATH)\)', dynamic):
        fail(f'{path} has a RUNPATH or RPATH, which this image does not follow')
    return (interp.group(1) if interp else None), re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', dynamic)


def owners_of(sonames, multiarch):
    """The installed packages that hold the libraries `sonames` on this
    machine (the one the program was linked on), in one query of exact
    paths (a pattern would make dpkg-query compare it with every file)."""
    lib_dirs = (f'lib/{multiarch}', 'lib', 'lib64')
    paths = [f'/{usr}{d}/{s}' for s in sonames for d in lib_dirs for usr in ('', 'usr/')]
    result = subprocess.run(['dpkg-query', '-S', *paths], text=True, capture_output=True)
    owners = {s: set() for s in sonames}
    for line in result.stdout.splitlines():
        match = re.match(r'^([^:\s,]+)(?::[a-z0-9-]+)?: (/\S+)$', line)
        if match and posixpath.basename(match.group(2)) in owners:
            owners[posixpath.basename(match.group(2))].add(match.group(1))
    for soname, found in owners.items():
        if len(found) != 1:
            fail(f'no single installed package holds {soname} (found: {sorted(found) or "none"})')
    return sorted({found.pop() for found in owners.values()})


def host_packages(program, multiarch):
    """The packages that hold the program's libraries on this machine, and
    those their documentation links lead to: a guess of what the image
    needs, so that apt (slow to start) is asked once for nearly all of it.
    library_closure() then resolves in the image's own files."""
    search = [f'/usr/lib/{multiarch}', '/usr/lib']
    sonames, seen, level = set(), set(), [program]
    while level:
        next_level = []
        for elf in level:
            if elf in seen:
                continue
            seen.add(elf)
            for lib in elf_needs(elf)[1]:
                found = next((os.path.realpath(p) for p in (posixpath.join(d, lib) for d in search) if os.path.exists(p)), None)
                if found:
                    sonames.add(lib)
                    next_level.append(found)
        level = next_level
    names = set(owners_of(sorted(sonames), multiarch)) if sonames else set()
    for name in list(names):
        doc = f'/usr/share/doc/{name}'
        if os.path.islink(doc):
            names.add(posixpath.basename(os.readlink(doc)))
    return names


def library_closure(packages, programs, multiarch):
    """Every path the dynamic loader opens for `programs`, fetching the
    packages that hold them, one level of NEEDED entries at a time; the
    package names used."""
    search = [f'usr/lib/{multiarch}', 'usr/lib']

    def candidates(lib):
        return [lib] if lib.startswith('/') else [posixpath.join(d, lib) for d in search]

    def find(lib):
        return next((c for c in map(packages.resolve, candidates(lib)) if c), None)

    wanted, used, seen = set(), set(), set()
    level = list(programs)
    while level:
        lookups = []
        for elf in level:
            if elf not in seen:
                seen.add(elf)
                interp, needed = elf_needs(packages.paths[elf][1])
                lookups += ([interp] if interp else []) + needed
        missing = sorted({posixpath.basename(lib) for lib in lookups if not find(lib)})
        if missing:
            packages.fetch(*owners_of(missing, multiarch))
        level = []
        for lib in lookups:
            chain = find(lib)
            if chain is None:
                fail(f'{lib} is not where the loader looks ({", ".join(candidates(lib))})')
            wanted.update(chain)
            used.update(packages.paths[p][0] for p in chain)
            level.append(chain[-1])
    return wanted, used


def trust_store(packages):
    """ca-certificates.crt as update-ca-certificates makes it with the
    package's default choice: every certificate it holds, one after the
    other (in the byte order of their names), each ending with a newline."""
    root = packages.fetch('ca-certificates')
    certs = os.path.join(root, 'usr/share/ca-certificates')
    names = sorted(os.path.relpath(os.path.join(d, f), certs)
                   for d, _, files in os.walk(certs) for f in files if f.endswith('.crt'))
    if not names:
        fail('ca-certificates holds no certificate')
    bundle = b''
    for name in names:
        with open(os.path.join(certs, name), 'rb') as f:
            pem = f.read()
        bundle += pem if pem.endswith(b'\n') else pem + b'\n'
    return bundle, len(names)


class Layer:
    """The entries of the image's file system: path -> tar header fields and
    content."""

    def __init__(self):
        self.entries = {}

    def directory(self, path, mode=DIR_MODE, uid=0):
        if not path:
            return
        parent = posixpath.dirname(path)
        if parent and parent not in self.entries:
            self.directory(parent)
        existing = self.entries.get(path)
        if existing and existing['type'] != tarfile.DIRTYPE:
            fail(f'{path} is both a directory and a file')
        if not existing or uid or mode != DIR_MODE:
            self.entries[path] = {'type': tarfile.DIRTYPE, 'mode': mode, 'uid': uid}

    def file(self, path, data, mode=0o644):
        if mode & 0o7022:
            fail(f'{path}: mode {oct(mode)} is writable by others or set-id')
        self.directory(posixpath.dirname(path))
        self.entries[path] = {'type': tarfile.REGTYPE, 'mode': mode, 'uid': 0, 'data': data}

    def symlink(self, path, target):
        self.directory(posixpath.dirname(path))
        self.entries[path] = {'type': tarfile.SYMTYPE, 'mode': 0o777, 'uid': 0, 'target': target}

    def copy(self, path, source):
        """A file or symlink from an unpacked package, kept as it is there
        (its mode without write bits for others)."""
        if os.path.islink(source):
            self.symlink(path, os.readlink(source))
        else:
            with open(source, 'rb') as f:
                self.file(path, f.read(), os.stat(source).st_mode & 0o7777)

    def tar(self, epoch):
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT) as tar:
            for path in sorted(self.entries):
                entry = self.entries[path]
                info = tarfile.TarInfo(path)
                info.type = entry['type']
                info.mode = entry['mode']
                info.uid = info.gid = entry['uid']
                info.uname = info.gname = ''
                info.mtime = epoch
                data = None
                if entry['type'] == tarfile.SYMTYPE:
                    info.linkname = entry['target']
                elif entry['type'] == tarfile.REGTYPE:
                    info.size = len(entry['data'])
                    data = io.BytesIO(entry['data'])
                tar.addfile(info, data)
        return out.getvalue()


def gzip_bytes(data):
    out = io.BytesIO()
    # No name and time stamp in the header: the same tar, the same bytes.
    with gzip.GzipFile(filename='', mode='wb', fileobj=out, compresslevel=6, mtime=0) as f:
        f.write(data)
    return out.getvalue()


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode()


def descriptor(media_type, data, **extra):
    return {'mediaType': media_type, 'digest': 'sha256:' + hashlib.sha256(data).hexdigest(), 'size': len(data), **extra}


def write_tar(path, files, epoch):
    """A tar of `files` (name -> bytes), sorted, with fixed owners and time."""
    with tarfile.open(path, mode='w', format=tarfile.PAX_FORMAT) as tar:
        directories = sorted({posixpath.dirname(n) for n in files if posixpath.dirname(n)})
        for name in directories:
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = DIR_MODE
            info.mtime = epoch
            tar.addfile(info)
        for name in sorted(files):
            info = tarfile.TarInfo(name)
            info.size = len(files[name])
            info.mode = 0o644
            info.mtime = epoch
            tar.addfile(info, io.BytesIO(files[name]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--deb', required=True)
    parser.add_argument('--version', required=True)
    parser.add_argument('--epoch', required=True, type=int)
    parser.add_argument('--cache', required=True)
    parser.add_argument('--out', required=True)
    args = parser.parse_args()

    os.umask(0o022)
    arch = run('dpkg', '--print-architecture').strip()
    multiarch = run('dpkg-architecture', '-qDEB_HOST_MULTIARCH').strip()
    os.makedirs(args.cache, exist_ok=True)
    stage = tempfile.mkdtemp(prefix='sealkeep-image-')
    try:
        packages = Packages(args.cache, stage)
        sealkeep = packages.add_deb('sealkeep', args.deb)
        control = run('dpkg-deb', '-f', args.deb)
        fields = dict(re.findall(r'^([A-Za-z0-9-]+): (.*)$', control, re.M))
        if fields.get('Package') != 'sealkeep' or fields.get('Version') != args.version:
            fail(f'{args.deb} is not sealkeep {args.version}: rebuild it (scripts/package.sh --check)')
        if fields.get('Architecture') != arch:
            fail(f'{args.deb} is for {fields.get("Architecture")}, not {arch}')

        layer = Layer()
        host = set()
        for program in PROGRAMS:
            layer.copy(program, os.path.join(sealkeep, program))
            host |= host_packages(os.path.join(sealkeep, program), multiarch)
        packages.fetch('ca-certificates', 'base-files', *sorted(host))
        libraries, used = library_closure(packages, PROGRAMS, multiarch)
        for path in sorted(libraries):
            layer.copy(path, packages.paths[path][1])
        # The loader's own path in the ELF header and every library path
        # below /lib and /lib64 reach usr/ through these, as on Debian.
        layer.symlink('lib', 'usr/lib')
        layer.symlink('lib64', 'usr/lib64')

        bundle, cert_count = trust_store(packages)
        layer.file('etc/ssl/certs/ca-certificates.crt', bundle)
        used.add('ca-certificates')
        base_files = packages.fetch('base-files')
        layer.copy('usr/lib/os-release', os.path.join(base_files, 'usr/lib/os-release'))
        layer.symlink('etc/os-release', '../usr/lib/os-release')
        used.add('base-files')

        layer.file('etc/passwd', (f'root:x:0:0:root:/root:/usr/sbin/nologin\n'
                                  f'{USER_NAME}:x:{USER_ID}:{USER_ID}:{USER_NAME}:/{WORKDIR}:/usr/sbin/nologin\n').encode())
        layer.file('etc/group', f'root:x:0:\n{USER_NAME}:x:{USER_ID}:\n'.encode())
        # No nsswitch.conf would make glibc ask DNS before /etc/hosts.
        layer.file('etc/nsswitch.conf', b'passwd: files\ngroup: files\nhosts: files dns\n')
        layer.directory(WORKDIR, mode=0o700, uid=USER_ID)

        # Licences and package records: a package whose doc directory is a
        # link to another's (libgcc-s1 -> gcc-12-base) has its copyright there.
        recorded = set(used) | {'sealkeep'}
        versions = {}
        for name in sorted(used):
            doc = os.path.join(packages.fetch(name), 'usr/share/doc', name)
            if os.path.islink(doc):
                recorded.add(posixpath.basename(os.readlink(doc)))
        packages.fetch(*recorded)
        for name in sorted(recorded):
            doc = os.path.join(packages.fetch(name), 'usr/share/doc', name)
            if os.path.islink(doc):
                layer.symlink(f'usr/share/doc/{name}', os.readlink(doc))
            elif os.path.isfile(os.path.join(doc, 'copyright')) and not os.path.islink(os.path.join(doc, 'copyright')):
                layer.copy(f'usr/share/doc/{name}/copyright', os.path.join(doc, 'copyright'))
            else:
                fail(f'package {name} has no copyright file')
            record = run('dpkg-deb', '-f', packages.unpacked[name][0])
            layer.file(f'var/lib/dpkg/status.d/{name}', record.encode())
            versions[name] = re.search(r'^Version: (.*)$', record, re.M).group(1)

        tar = layer.tar(args.epoch)
        layer_gz = gzip_bytes(tar)
        created = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
        with open(os.path.join(sealkeep, 'usr/share/doc/sealkeep/copyright'), encoding='utf-8') as f:
            licence = re.search(r'^License: (\S+)', f.read(), re.M)
        labels = {
            'org.opencontainers.image.title': 'sealkeep',
            'org.opencontainers.image.description': fields.get('Description', '').strip(),
            'org.opencontainers.image.version': args.version,
            'org.opencontainers.image.created': created,
            # SPDX, where Debian's copyright format says Expat.
            'org.opencontainers.image.licenses': {'Expat': 'MIT'}.get(licence.group(1), licence.group(1)) if licence else '',
        }
        config = {
            'architecture': arch,
            'os': 'linux',
            'created': created,
            'config': {
                'User': f'{USER_ID}:{USER_ID}',
                'Entrypoint': [f'/{PROGRAM}'],
                # Arguments of one's own replace these: give -d too.
                'Cmd': ['-d', f'/{WORKDIR}'],
                'Env': ['PATH=/usr/bin'],
                'WorkingDir': f'/{WORKDIR}',
                'Labels': labels,
            },
            'rootfs': {'type': 'layers', 'diff_ids': ['sha256:' + hashlib.sha256(tar).hexdigest()]},
            'history': [{'created': created, 'created_by': 'scripts/image.sh',
                         'comment': f'sealkeep {args.version} from its Debian package, with the libraries it loads'}],
        }
        config_json = canonical_json(config)
        manifest = {
            'schemaVersion': 2,
            'mediaType': MEDIA_MANIFEST,
            'config': descriptor(MEDIA_CONFIG, config_json),
            'layers': [descriptor(MEDIA_LAYER, layer_gz)],
            'annotations': {'org.opencontainers.image.version': args.version, 'org.opencontainers.image.created': created},
        }
        manifest_json = canonical_json(manifest)
        name = f'sealkeep:{args.version}'
        index = {
            'schemaVersion': 2,
            'mediaType': 'application/vnd.oci.image.index.v1+json',
            'manifests': [descriptor(MEDIA_MANIFEST, manifest_json, annotations={
                'org.opencontainers.image.ref.name': name,
                'io.containerd.image.name': f'docker.io/library/{name}',
            })],
        }
        blobs = {}
        for data in (config_json, layer_gz, manifest_json):
            blobs['blobs/sha256/' + hashlib.sha256(data).hexdigest()] = data
        docker_manifest = [{
            'Config': 'blobs/sha256/' + hashlib.sha256(config_json).hexdigest(),
            'RepoTags': [name],
            'Layers': ['blobs/sha256/' + hashlib.sha256(layer_gz).hexdigest()],
        }]
        files = {
            'oci-layout': canonical_json({'imageLayoutVersion': '1.0.0'}),
            'index.json': canonical_json(index),
            **blobs,
        }

        out = os.path.abspath(args.out)
        os.makedirs(out, exist_ok=True)
        layout = os.path.join(out, 'oci')
        shutil.rmtree(layout, ignore_errors=True)
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(layout, rel)), exist_ok=True)
            with open(os.path.join(layout, rel), 'wb') as f:
                f.write(data)
        archive = os.path.join(out, f'sealkeep-{args.version}.oci.tar')
        write_tar(archive + '.tmp', {**files, 'manifest.json': canonical_json(docker_manifest)}, args.epoch)
        os.replace(archive + '.tmp', archive)
        summary = {
            'name': name,
            'manifest': index['manifests'][0]['digest'],
            'config': manifest['config']['digest'],
            'layer': manifest['layers'][0]['digest'],
            'layerSize': len(layer_gz),
            'unpackedSize': sum(len(e.get('data', b'')) for e in layer.entries.values()),
            'archive': archive,
            'layout': layout,
            'packages': versions,
            'certificates': cert_count,
        }
        with open(os.path.join(out, 'image.json'), 'w') as f:
            json.dump(summary, f, indent=2, sort_keys=True)
            f.write('\n')
        print(json.dumps(summary, indent=2, sort_keys=True))
    finally:
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == '__main__':
    main()
