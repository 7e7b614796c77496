#!/usr/bin/env bash
# Builds the Debian package of sealkeep and proves it on a bare Debian 12.
#
#   scripts/package.sh           build the .deb, check it, then install it into
#                                a fresh minimal Debian 12 root (debootstrap)
#                                with `apt-get install ./sealkeep_*.deb` and run
#                                the installed /usr/bin/sealkeep there (chroot)
#                                against a real OpenBao server on loopback: a
#                                first run (escrowing its keys to operators'
#                                OpenPGP keys), sealkeep-keys verify, a repeat
#                                run and a run after the server restarted
#                                sealed; then boot that root
#                                with systemd (systemd-nspawn) and run the
#                                unit, wired before a stand-in application
#   scripts/package.sh --check   only build the .deb and check it: contents,
#                                Depends (dpkg-shlibdeps, and librnp0), binaries
#                                (Release, stripped, build id, hardening),
#                                manual pages,
#                                systemd unit (systemd-analyze verify and
#                                security), lintian
#
# Other options: --refresh-rootfs rebuilds the cached Debian root;
# --keep keeps build-package/rootfs (and extracted/, verify-root/) after the
# run. Installs what it needs (scripts/setup.sh, then debootstrap, lintian,
# systemd-container, ...) when missing.
# Everything lives in build-package/: the CMake build, the .deb, the cached
# root (rootfs-cache/), the apt archive cache of the root (apt-archives/), the
# run logs (proof/) and the step times (times.txt).
#
# The Debian mirror is the one this machine's apt is configured with (or
# SEALKEEP_DEBIAN_MIRROR). Needs root (debootstrap, chroot, mounts in a private
# mount namespace: nothing is mounted on the machine itself).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

mode=full
keep=false
refresh=false
for arg in "$@"; do
  case "$arg" in
    --check) mode=check ;;
    --keep) keep=true ;;
    --refresh-rootfs) refresh=true ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

area=$repo/build-package
mkdir -p "$area"
times=$area/times.txt
: >"$times"
started=$SECONDS
step_start=$SECONDS
step_name=
step() {
  local now=$SECONDS
  if [ -n "$step_name" ]; then
    printf '%-10s %4d s\n' "$step_name" $((now - step_start)) | tee -a "$times"
  fi
  step_name=${1:-}
  step_start=$now
  [ -z "$step_name" ] || echo "== package: $step_name"
}
fail() { echo "package.sh: FAIL: $*" >&2; exit 1; }
ok() { echo "  ok: $*"; }

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# ---------------------------------------------------------------- setup
step setup
SEALKEEP_SETUP_KUBE=0 bash scripts/setup.sh
tools=(dpkg-dev file binutils lintian systemd man-db xz-utils)
[ "$mode" = full ] && tools+=(debootstrap util-linux systemd-container zstd openssl gnupg)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "package: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# ---------------------------------------------------------------- build
# Release, with Debian's own hardening flags (dpkg-buildflags: fortify, stack
# protector, relro, bind-now; the -g is dropped since the binary is stripped).
step build
build=$area/build
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
CXXFLAGS=$(echo " $CPPFLAGS $CXXFLAGS " | sed 's/ -g / /g; s/^ *//; s/ *$//')
export CXXFLAGS LDFLAGS
# Time stamps in the package from the last commit, not from the clock.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEALKEEP_STATIC_CXX_RUNTIME=OFF >"$area/configure.log" \
  || { cat "$area/configure.log"; fail "cmake configure"; }
cmake --build "$build" --target sealkeep sealkeep-keys sealkeep-docs -j "$(nproc 2>/dev/null || echo 2)"
rm -f "$build"/sealkeep_*.deb
(cd "$build" && cpack -G DEB >"$area/cpack.log") || { cat "$area/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/sealkeep_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb"
cp "$deb" "$area/"
deb=$area/$(basename "$deb")
echo "  $deb ($(stat -c %s "$deb") bytes)"

# ---------------------------------------------------------------- check
step check
x=$area/extracted
rm -rf "$x"
dpkg-deb -x "$deb" "$x"

# Control fields: the project's version, this machine's architecture.
[ "$(dpkg-deb -f "$deb" Package)" = sealkeep ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not the project's $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
ok "sealkeep $version $arch"

# Contents: exactly these files, root-owned, with these modes.
expected="-rwxr-xr-x root/root ./usr/bin/sealkeep
-rwxr-xr-x root/root ./usr/bin/sealkeep-keys
-rw-r--r-- root/root ./usr/lib/systemd/system/sealkeep.service
-rw-r--r-- root/root ./usr/lib/systemd/system/sealkeep.timer
-rw-r--r-- root/root ./usr/share/doc/sealkeep/README.md
-rw-r--r-- root/root ./usr/share/doc/sealkeep/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/sealkeep/copyright
-rw-r--r-- root/root ./usr/share/man/man1/sealkeep-keys.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/sealkeep.1.gz"
expected=$(LC_ALL=C sort <<<"$expected")
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  fail "package contents differ from the expected list"
fi
dirs_bad=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$dirs_bad" ] || fail "directories not 0755 root: $dirs_bad"
ok "contents: $(echo "$expected" | wc -l) files, directories 0755, all root-owned"

# Depends: librnp0, which a run loads only to escrow an init's keys (so
# dpkg-shlibdeps cannot see it), then exactly what dpkg-shlibdeps computes
# for the shipped binaries now.
depends=$(dpkg-deb -f "$deb" Depends)
shlib_dir=$(mktemp -d)
mkdir -p "$shlib_dir/debian"
touch "$shlib_dir/debian/control"
computed=$(cd "$shlib_dir" && dpkg-shlibdeps -O "$x/usr/bin/sealkeep" "$x/usr/bin/sealkeep-keys" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
rm -rf "$shlib_dir"
[ "$depends" = "librnp0 (>= 0.16), $computed" ] || fail "Depends '$depends' is not librnp0 and dpkg-shlibdeps' '$computed'"
for lib in libc6 libcurl4 libssl3 libstdc++6 librnp0; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib"
done
ok "Depends (dpkg-shlibdeps): $depends"

# The binaries: stripped, with a build id, PIE, full RELRO, fortified, and
# built from the Release configuration.
for bin in "$x/usr/bin/sealkeep" "$x/usr/bin/sealkeep-keys"; do
  # (Each tool's output is taken whole before grep: a grep -q that stops
  # early would fail the pipe under pipefail.)
  elf_file=$(file "$bin"); elf_sections=$(readelf -SW "$bin"); elf_notes=$(readelf -n "$bin")
  elf_header=$(readelf -h "$bin"); elf_segments=$(readelf -lW "$bin"); elf_dynamic=$(readelf -d "$bin")
  elf_dynsyms=$(readelf --dyn-syms -W "$bin")
  name=${bin##*/}
  grep -q ': ELF ' <<<"$elf_file" || fail "$name is not an ELF binary"
  ! grep -Eq '\.symtab|\.debug_|\.comment' <<<"$elf_sections" || fail "$name is not stripped"
  build_id=$(sed -n 's/^ *Build ID: //p' <<<"$elf_notes")
  [ -n "$build_id" ] || fail "$name has no build id"
  grep -q 'Type: *DYN' <<<"$elf_header" || fail "$name is not PIE"
  grep -q GNU_RELRO <<<"$elf_segments" || fail "$name has no RELRO"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$elf_dynamic" || fail "$name is not bind-now"
  grep -q '__stack_chk_fail' <<<"$elf_dynsyms" || fail "$name has no stack protector"
done
bin=$x/usr/bin/sealkeep
# Fortification leaves a trace in the binary only where a call's buffer size
# is known when compiling, and the code may hold no such call: what is checked
# is that every file was compiled with it.
compiled=$(grep -c '"command"' "$area/build/compile_commands.json" || true)
fortified=$(grep '"command"' "$area/build/compile_commands.json" | grep -c -- '-D_FORTIFY_SOURCE=[23]' || true)
[ "$compiled" -gt 0 ] && [ "$fortified" -eq "$compiled" ] || fail "binary is not fortified"
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" || fail "not a Release build"
ok "binaries sealkeep and sealkeep-keys: Release, stripped, build id, PIE, RELRO + BIND_NOW, stack protector, fortify"

# The manual page: renders without a groff warning, names every option the
# usage listing names, and carries each option's usage text.
man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$x/usr/share/man/man1/sealkeep.1.gz" 2>&1 >/dev/null || true)
[ -z "$man_warnings" ] || { echo "$man_warnings"; fail "manual page warnings"; }
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$x/usr/share/man/man1/sealkeep.1.gz" 2>/dev/null | col -bx)
grep -q "sealkeep $version" <<<"$man_text" || fail "manual page does not carry version $version"
usage=$("$bin" -h 2>&1 >/dev/null) || fail "sealkeep -h"
options=$(sed -n 's/^  -\([a-z]\) string$/\1/p' <<<"$usage")
[ "$(echo $options)" = "b c d f r s u" ] || fail "unexpected usage listing: $usage"
for o in $options; do
  text=$(awk -v o="  -$o string" 'found {sub(/^ *\t/, ""); print; exit} $0 == o {found=1}' <<<"$usage")
  grep -qF -- "$text" <<<"$man_text" || fail "manual page lacks the usage text of -$o: $text"
  grep -Eq -- "^ {7}-$o " <<<"$man_text" || fail "manual page lacks an OPTIONS entry for -$o"
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" <<<"$man_text" || fail "manual page lacks the section $section"
done
for var in SEALKEEP_STORE_KEY SEALKEEP_STORE_KEY_FILE VAULT_CACERT VAULT_TOKEN; do
  grep -q "$var" <<<"$man_text" || fail "manual page does not document $var"
done
ok "manual page: no groff warning; options $(echo $options), usage texts, sections"
# sealkeep-keys(1): renders without a warning and names every command and
# variable of the program.
keys_man=$x/usr/share/man/man1/sealkeep-keys.1.gz
man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$keys_man" 2>&1 >/dev/null || true)
[ -z "$man_warnings" ] || { echo "$man_warnings"; fail "sealkeep-keys manual page warnings"; }
keys_man_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$keys_man" 2>/dev/null | col -bx)
grep -q "sealkeep $version" <<<"$keys_man_text" || fail "sealkeep-keys manual page does not carry version $version"
keys_usage=$("$x/usr/bin/sealkeep-keys" -h 2>&1 >/dev/null) || fail "sealkeep-keys -h"
for command in verify rotate import export escrow; do
  grep -q "sealkeep-keys $command" <<<"$keys_usage" || fail "sealkeep-keys -h does not name $command"
  grep -Eq -- "^ {7}$command( |$)" <<<"$keys_man_text" || fail "sealkeep-keys manual page lacks an entry for $command"
done
for var in SEALKEEP_STORE_KEY SEALKEEP_NEW_STORE_KEY SEALKEEP_ESCROW_KEYS; do
  grep -q "$var" <<<"$keys_man_text" || fail "sealkeep-keys manual page does not document $var"
done
ok "manual page sealkeep-keys(1): no groff warning; every command and variable"

# The systemd unit, checked against the package's own files plus this
# machine's units (sysinit.target, network-online.target, ...) and
# coreutils' install (Essential on every Debian system) for ExecStartPre.
vroot=$area/verify-root
rm -rf "$vroot"
cp -a "$x" "$vroot"
mkdir -p "$vroot/usr/lib/systemd/system" "$vroot/etc/systemd/system"
for unit in /usr/lib/systemd/system/*; do
  [ -e "$vroot/usr/lib/systemd/system/${unit##*/}" ] || cp -a "$unit" "$vroot/usr/lib/systemd/system/"
done
cp /usr/bin/install "$vroot/usr/bin/install"
verify_out=$(cd "$vroot" && MANPATH=$vroot/usr/share/man SYSTEMD_LOG_LEVEL=notice \
  systemd-analyze verify --root="$vroot" /usr/lib/systemd/system/sealkeep.service /usr/lib/systemd/system/sealkeep.timer 2>&1) \
  || { echo "$verify_out"; fail "systemd-analyze verify"; }
[ -z "$verify_out" ] || { echo "$verify_out"; fail "systemd-analyze verify printed warnings"; }
ok "systemd-analyze verify sealkeep.service sealkeep.timer: clean"
grep -qx 'LimitCORE=0' "$x/usr/lib/systemd/system/sealkeep.service" || fail "the unit does not set LimitCORE=0"
ok "the unit sets LimitCORE=0: no core dumps"
systemd-analyze security --offline=yes --root="$vroot" --no-pager sealkeep.service >"$area/security.txt" 2>&1 \
  || { cat "$area/security.txt"; fail "systemd-analyze security"; }
exposure=$(sed -n 's/.*Overall exposure level for sealkeep.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' "$area/security.txt")
[ -n "$exposure" ] || { cat "$area/security.txt"; fail "no exposure level"; }
awk -v e="${exposure%% *}" 'BEGIN {exit !(e <= 2.0)}' || fail "exposure $exposure is above 2.0"
ok "systemd-analyze security (offline): exposure $exposure (table in build-package/security.txt)"
# The drop-in the README documents for wiring the unit to an application.
mkdir -p "$vroot/etc/systemd/system/sealkeep.service.d"
printf '[Unit]\nBefore=webapp.service\n\n[Install]\nRequiredBy=webapp.service\n' \
  >"$vroot/etc/systemd/system/sealkeep.service.d/application.conf"
printf '[Unit]\nDescription=the application\n[Service]\nExecStart=/usr/bin/install --version\n' \
  >"$vroot/etc/systemd/system/webapp.service"
# Nothing is enabled by the package itself (it has no maintainer scripts).
[ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Ev '^\./(control|md5sums)?$' || true)" ] \
  || fail "the package has maintainer scripts: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | tr '\n' ' ')"
# Enabling the timer as well leaves the drop-in's wiring as it is.
systemctl --root="$vroot" --quiet enable sealkeep.service sealkeep.timer
[ -L "$vroot/etc/systemd/system/webapp.service.requires/sealkeep.service" ] || fail "drop-in RequiredBy= not honoured by systemctl enable"
[ -L "$vroot/etc/systemd/system/timers.target.wants/sealkeep.timer" ] || fail "systemctl enable sealkeep.timer made no timers.target.wants link"
ok "systemctl enable with the README's drop-in: webapp.service requires sealkeep.service; timers.target wants sealkeep.timer"

# lintian: no error and no warning (what it still says is in the README).
lintian_status=0
lintian_out=$(lintian --display-info --pedantic --display-experimental --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
lintian_out=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
[ "$lintian_status" -eq 0 ] || { echo "$lintian_out"; fail "lintian errors or warnings"; }
echo "$lintian_out" >"$area/lintian.txt"
ok "lintian: no error, no warning; $(grep -c '^[IPX]:' "$area/lintian.txt" || true) info/pedantic tags (build-package/lintian.txt)"
sed 's/^/    /' "$area/lintian.txt"

if [ "$mode" = check ]; then
  step
  echo "== package: check passed in $((SECONDS - started)) s: $deb"
  exit 0
fi

# ---------------------------------------------------------------- rootfs
# A minimal Debian 12 (debootstrap --variant=minbase) from this machine's
# configured mirror, cached as a tarball; every run unpacks a fresh copy.
step rootfs
mirror=${SEALKEEP_DEBIAN_MIRROR:-}
security_mirror=
apt_sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && apt_sources+=("$f")
done
apt_uris=$( ((${#apt_sources[@]})) && sed -n -e 's/^URIs: *//p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' "${apt_sources[@]}" \
  | tr ' ' '\n' | sed 's:/*$::' || true)
[ -n "$mirror" ] || mirror=$(grep -E '/debian$' <<<"$apt_uris" | head -1 || true)
security_mirror=$(grep -E '/debian-security$' <<<"$apt_uris" | head -1 || true)
[ -n "$mirror" ] || fail "no Debian mirror in /etc/apt/sources.list*; set SEALKEEP_DEBIAN_MIRROR"
echo "  mirror $mirror${security_mirror:+, security $security_mirror}"

cache_dir=$area/rootfs-cache
cache=$cache_dir/bookworm-minbase.tar.zst
if $refresh || [ ! -s "$cache" ]; then
  mkdir -p "$cache_dir"
  fresh=$cache_dir/debootstrap
  rm -rf "$fresh"
  debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$cache_dir/debootstrap.log" 2>&1 \
    || { tail -20 "$cache_dir/debootstrap.log"; fail "debootstrap"; }
  rm -f "$fresh"/var/cache/apt/archives/*.deb
  tar -C "$fresh" --numeric-owner -I 'zstd -T0 -3' -cf "$cache.tmp" .
  mv "$cache.tmp" "$cache"
  rm -rf "$fresh"
  echo "  debootstrap done, cached in $cache ($(du -h "$cache" | cut -f1))"
else
  echo "  cached root $cache ($(du -h "$cache" | cut -f1), made $(date -r "$cache" '+%F %T'))"
fi

root=$area/rootfs
archives=$area/apt-archives
proof=$area/proof
# No mount is ever made on the machine itself (see in_root), so the old root
# holds none.
rm -rf "$root" "$proof"
mkdir -p "$root" "$archives/partial" "$proof"
tar -C "$root" --numeric-owner -I zstd -xf "$cache"
{
  echo "deb $mirror bookworm main"
  echo "deb $mirror bookworm-updates main"
  [ -z "$security_mirror" ] || echo "deb $security_mirror bookworm-security main"
} >"$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"

# Runs a command in the root: in a private mount namespace (unshare), with
# /proc and the apt archive cache mounted there only, so the mounts vanish
# with the command, whatever way it ends.
in_root() {
  unshare --mount --propagation private --fork -- sh -c '
    root=$1 archives=$2; shift 2
    mount -t proc proc "$root/proc" &&
    mount --bind "$archives" "$root/var/cache/apt/archives" &&
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
  ' sh "$root" "$archives" "$@"
}

# ---------------------------------------------------------------- install
step install
apt_opts=(-o APT::Sandbox::User=root -o Dpkg::Use-Pty=0 -q)
in_root dpkg-query -W -f='${Package}\n' | sort >"$proof/packages-before.txt"
in_root apt-get "${apt_opts[@]}" update >"$proof/apt-update.log" 2>&1 || { cat "$proof/apt-update.log"; fail "apt-get update in the root"; }
in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get ${apt_opts[*]} install -y --no-install-recommends ./$(basename "$deb")" \
  >"$proof/apt-install.log" 2>&1 || { cat "$proof/apt-install.log"; fail "apt-get install ./$(basename "$deb") in the root"; }
in_root dpkg-query -W -f='${Package}\n' | sort >"$proof/packages-after.txt"
comm -13 "$proof/packages-before.txt" "$proof/packages-after.txt" >"$proof/packages-added.txt"
echo "  installed $(wc -l <"$proof/packages-added.txt") packages: $(tr '\n' ' ' <"$proof/packages-added.txt")"
[ "$(in_root dpkg-query -W -f='${Status}' sealkeep)" = "install ok installed" ] || fail "sealkeep is not installed in the root"
in_root test -x /usr/bin/sealkeep || fail "no /usr/bin/sealkeep in the root"
in_root test -x /usr/bin/sealkeep-keys || fail "no /usr/bin/sealkeep-keys in the root"
in_root test -f /usr/lib/systemd/system/sealkeep.service || fail "no unit in the root"
in_root test -f /usr/share/man/man1/sealkeep.1.gz || fail "no manual page in the root"
# Every shared library the binary needs resolves inside the root.
missing_libs=$(in_root ldd /usr/bin/sealkeep /usr/bin/sealkeep-keys /usr/lib/x86_64-linux-gnu/librnp.so.0 | grep 'not found' || true)
[ -z "$missing_libs" ] || fail "libraries missing in the root: $missing_libs"
ok "installed with its declared dependencies only; every library resolves"

# ---------------------------------------------------------------- runs
# The real server: OpenBao on loopback, outside the root (the chroot shares
# the network). It stops when its standard input (a FIFO held here) closes.
step runs
server_pid=
server_dir=$area/bao
stop_server() {
  exec 3>&-
  if [ -n "$server_pid" ]; then
    # End of input stops it; a helper that hangs is ended by its PID (its
    # SIGTERM handler stops the server).
    for _ in $(seq 300); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
nspawn_pid=
cleanup() {
  # A container still running (a check failed while it waited) is powered
  # off before its root goes.
  if [ -n "$nspawn_pid" ]; then
    kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  stop_server
  if ! $keep; then rm -rf "$root" "$vroot" "$x"; fi
}
trap cleanup EXIT
# start_server NAME: a fresh OpenBao in $server_dir/NAME; sets address,
# ca_cert, ca_key.
start_server() {
  local dir=$server_dir/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  mkfifo "$dir/in"
  exec 3<>"$dir/in"
  # (3>&-: the helper must not hold the FIFO's write end itself, or its
  # input never ends.)
  node packaging/test/bao-server.mjs "$dir/node" <"$dir/in" >"$dir/out" 2>"$dir/err" 3>&- &
  server_pid=$!
  server_out=$dir/out
  for _ in $(seq 600); do
    [ -s "$dir/out" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$dir/err"; fail "the OpenBao server did not start"; }
    sleep 0.1
  done
  [ -s "$dir/out" ] || fail "the OpenBao server did not start within 60 s"
  address=$(json_field address)
  ca_cert=$(json_field caCert)
  ca_key=$(json_field caKey)
  echo "  OpenBao $("$repo/build-tools/bin/bao" version | awk '{print $2}') at $address ($1)"
}
json_field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0])[process.argv[2]])' "$server_out" "$1"; }
rm -rf "$server_dir"
start_server chroot

# The storage directory and the inputs a deployment provides, laid out as
# the unit expects them: the local CA in the storage directory's creds/,
# the server's CA for VAULT_CACERT, the store key (in the environment, and
# in a file for the third run).
storage=/var/lib/sealkeep
install -d -m 0700 "$root$storage" "$root$storage/creds" "$root/etc/sealkeep"
install -m 0600 "$ca_cert" "$root$storage/creds/vault.crt.base"
install -m 0600 "$ca_key" "$root$storage/creds/vault.key.base"
install -m 0644 "$ca_cert" "$root/etc/sealkeep/vault-ca.crt"
store_key=$(openssl rand -base64 32)
(umask 077 && echo "$store_key" >"$root/etc/sealkeep/store-key")
run_env=()

# run_sealkeep NAME KEY_SOURCE OPTION...: the installed sealkeep in the root,
# with the store key from the environment (env) or from a file (file), as
# the unit gives it. The key itself is never printed.
run_sealkeep() {
  local name=$1 key_source=$2; shift 2
  local log=$proof/$name.log status=0 key_var
  case "$key_source" in
    env) key_var=SEALKEEP_STORE_KEY="$store_key" ;;
    file) key_var=SEALKEEP_STORE_KEY_FILE=/etc/sealkeep/store-key ;;
  esac
  echo "  -- $name (${key_var%%=*}): sealkeep $*"
  in_root env VAULT_CACERT=/etc/sealkeep/vault-ca.crt "$key_var" "${run_env[@]}" /usr/bin/sealkeep "$@" >"$log" 2>&1 || status=$?
  # The log's own lines, cut short (the whole log is in build-package/proof/).
  grep -v $'^\t' "$log" | cut -c1-160 | sed 's/^/     | /'
  [ "$status" -eq 0 ] || fail "$name: exit status $status (log: $log)"
  # The store key never reaches the log.
  ! grep -qF "$store_key" "$log" || fail "$name: the store key is in the log"
  echo "     exit status 0"
}
secret='{"path":"package","data":{"greeting":"hello","answer":42}}'

# Three operators' OpenPGP keys, made with gpg outside the root, for the
# first run's escrow: the installed librnp0 encrypts to them.
gnupg_home=$(mktemp -d)
install -d -m 0755 "$root/etc/sealkeep/operators"
for op in alice bob carol; do
  gpg --homedir "$gnupg_home" --batch --pinentry-mode loopback --passphrase '' \
    --quick-gen-key "$op <$op@example.org>" default default never 2>/dev/null
  gpg --homedir "$gnupg_home" --armor --export "$op@example.org" >"$root/etc/sealkeep/operators/$op.asc"
done
run_env=(SEALKEEP_ESCROW_KEYS=/etc/sealkeep/operators)
run_sealkeep first-run env -b "$address" -d "$storage" -c "$secret"
run_env=()
for op in alice bob carol; do
  share=$(gpg --homedir "$gnupg_home" --batch --decrypt "$root$storage/escrow/$op.asc" 2>/dev/null) \
    || fail "first run: escrow/$op.asc does not decrypt"
  [ "${#share}" = 44 ] || fail "first run: escrow/$op.asc does not hold a key share"
done
gpgconf --homedir "$gnupg_home" --kill gpg-agent
rm -rf "$gnupg_home"
ok "escrow: one key share each for the three operators, decrypted with gpg"
log=$proof/keys-verify.log
in_root env VAULT_CACERT=/etc/sealkeep/vault-ca.crt SEALKEEP_STORE_KEY="$store_key" \
  /usr/bin/sealkeep-keys verify -b "$address" -d "$storage" >"$log" 2>&1 || fail "sealkeep-keys verify (log: $log)"
grep -q 'their number and kind fit it (5 unseal keys' "$log" || fail "sealkeep-keys verify: $(cat "$log")"
ok "sealkeep-keys verify: the store's 5 keys fit the server"
grep -q 'Vault Status: &{Initialized:false' "$proof/first-run.log" || fail "first run: the server was not fresh"
grep -q 'Successfully created secrets at path secret/data/webapp/package: \[answer greeting\]' "$proof/first-run.log" \
  || fail "first run: the secret was not written"
store=$root$storage/vdata/quorvelstore/cks
[ -f "$store" ] || fail "first run: no key store at $storage/vdata/quorvelstore/cks"
[ "$(stat -c %a "$store")" = 600 ] || fail "key store mode is $(stat -c %a "$store"), not 600"
entries=$(node -e 'const a=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")); if(!Array.isArray(a)) process.exit(1); console.log(a.length)' "$store") \
  || fail "key store is not a JSON array"
[ "$entries" = 5 ] || fail "key store holds $entries entries, not 5"
ok "key store written: $storage/vdata/quorvelstore/cks, mode 0600, 5 encrypted unseal keys"

run_sealkeep repeat-run env -b "$address" -d "$storage" -c '{"path":"package"}'
grep -q 'Secrets at path secret/data/webapp/package: \[answer greeting\]' "$proof/repeat-run.log" \
  || fail "repeat run: the secret was not read back"
grep -q 'Vault Status: &{Initialized:true Sealed:false' "$proof/repeat-run.log" || fail "repeat run: server not initialised and unsealed"

echo restart >&3
for _ in $(seq 600); do
  grep -q '^restarted$' "$server_out" && break
  sleep 0.1
done
grep -q '^restarted$' "$server_out" || fail "the OpenBao server did not restart"
echo "  OpenBao restarted (sealed)"
# As the unit runs it: the store key from a file.
run_sealkeep after-restart file -b "$address" -d "$storage" -c '{"path":"package"}'
grep -q 'Vault Status: &{Initialized:true Sealed:true' "$proof/after-restart.log" || fail "after restart: the server was not sealed"
grep -q 'Secrets at path secret/data/webapp/package: \[answer greeting\]' "$proof/after-restart.log" \
  || fail "after restart: the secret was not read back"
ok "sealed server unsealed from the key store, secret read back"
stop_server

# ---------------------------------------------------------------- unit
# The unit as an operator wires it, run by systemd itself: systemd is
# installed into the same root (after the proof above, so it did not count
# as a dependency), which then boots in systemd-nspawn (sharing the
# network) against a fresh OpenBao. At boot the unit initialises the server
# before a stand-in application; a second start is a repeat run. Then the
# timer, enabled too (every 4 s here, by a drop-in): the server is stopped,
# a run of the timer's fails, the server starts again sealed, and the
# timer's next run unseals it, with the application running throughout. A
# service in the container writes what it saw to /root/unit-proof (and
# waits there for the server's stop and start) and powers off.
step unit
in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get ${apt_opts[*]} install -y --no-install-recommends systemd systemd-sysv dbus" \
  >"$proof/apt-install-systemd.log" 2>&1 || { tail -20 "$proof/apt-install-systemd.log"; fail "installing systemd in the root"; }
# verify again, on the installed files (the manual page is checked above:
# the root has no man-db).
verify_root=$(in_root systemd-analyze verify --man=no /usr/lib/systemd/system/sealkeep.service /usr/lib/systemd/system/sealkeep.timer 2>&1) \
  || { echo "$verify_root"; fail "systemd-analyze verify in the root"; }
[ -z "$verify_root" ] || { echo "$verify_root"; fail "systemd-analyze verify in the root printed warnings"; }
ok "systemd-analyze verify in the root: clean"

start_server unit
rm -rf "$root/var/lib/sealkeep" "$root/var/lib/private/sealkeep" "$root/root/unit-proof"
# The inputs, as the README's Install section lays them out.
install -d -m 0755 "$root/etc/sealkeep"
(umask 077 && openssl rand -base64 32 >"$root/etc/sealkeep/store-key")
unit_key=$(cat "$root/etc/sealkeep/store-key")
install -m 0600 "$ca_cert" "$root/etc/sealkeep/vault.crt.base"
install -m 0600 "$ca_key" "$root/etc/sealkeep/vault.key.base"
install -m 0644 "$ca_cert" "$root/etc/sealkeep/vault-ca.crt"
printf 'SEALKEEP_OPTIONS=-b %s\nVAULT_CACERT=/etc/sealkeep/vault-ca.crt\n' "$address" >"$root/etc/default/sealkeep"
dropins=$root/etc/systemd/system/sealkeep.service.d
mkdir -p "$dropins"
printf '[Unit]\nBefore=webapp.service\n\n[Install]\nRequiredBy=webapp.service\n' >"$dropins/application.conf"
cat >"$dropins/secret.conf" <<'UNIT'
[Service]
ExecStart=
ExecStart=/usr/bin/sealkeep -d %S/sealkeep $SEALKEEP_OPTIONS -c '{"path":"unit","data":{"greeting":"hello"}}'
UNIT
# The timer every 4 s rather than 5 minutes (an empty value drops the
# package's OnBootSec= and OnUnitActiveSec=).
mkdir -p "$root/etc/systemd/system/sealkeep.timer.d"
printf '[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=4s\nRandomizedDelaySec=0\nAccuracySec=1s\n' \
  >"$root/etc/systemd/system/sealkeep.timer.d/every-4s.conf"
cat >"$root/etc/systemd/system/webapp.service" <<'UNIT'
[Unit]
Description=Stand-in for the application
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/echo webapp started
[Install]
WantedBy=multi-user.target
UNIT
cat >"$root/etc/systemd/system/unit-proof.service" <<'UNIT'
[Unit]
Description=Records what sealkeep.service did, then powers off
After=webapp.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/unit-proof
ExecStartPost=/bin/systemctl poweroff --no-block
[Install]
WantedBy=multi-user.target
UNIT
cat >"$root/usr/local/sbin/unit-proof" <<'SCRIPT'
#!/bin/sh
out=/root/unit-proof
mkdir -p $out
systemctl show -p Result -p ExecMainStatus sealkeep.service >$out/boot-run.status
systemctl is-active webapp.service >$out/webapp.status 2>&1
journalctl -b -u sealkeep.service -o cat --no-pager >$out/boot-run.log 2>&1
systemctl start sealkeep.service
systemctl show -p Result -p ExecMainStatus sealkeep.service >$out/repeat-run.status
stat -c '%u %a %n' /var/lib/private/sealkeep /var/lib/private/sealkeep/vdata/quorvelstore/cks >$out/state.txt 2>&1
readlink /var/lib/sealkeep >>$out/state.txt 2>&1

# The timer. The host stops the server when it sees "ready", and starts it
# again (sealed) when it sees "saw-failure".
systemctl is-enabled sealkeep.timer >$out/timer.txt 2>&1
systemctl is-active sealkeep.timer >>$out/timer.txt 2>&1
systemctl show -p InvocationID -p ActiveEnterTimestampMonotonic webapp.service >$out/webapp-before.txt
# wait_file FILE: until the host made it (at most 2 minutes).
wait_file() { i=0; until [ -e "$1" ]; do i=$((i + 1)); [ $i -le 600 ] || return 1; sleep 0.2; done; }
# wait_run STATE RESULT: until a run of the service ended so (at most 2 minutes).
wait_run() {
  i=0
  until [ "$(systemctl show -p ActiveState -p Result sealkeep.service | sort | tr '\n' ' ')" = "ActiveState=$1 Result=$2 " ]; do
    i=$((i + 1)); [ $i -le 600 ] || return 1; sleep 0.2
  done
  journalctl --sync
}
last_run_log() { journalctl -b -u sealkeep.service _SYSTEMD_INVOCATION_ID="$(systemctl show -p InvocationID --value sealkeep.service)" -o cat --no-pager; }
touch $out/ready
if wait_file $out/server-down && wait_run failed exit-code; then
  last_run_log >$out/down-run.log 2>&1
  systemctl is-active webapp.service >$out/webapp-down.status 2>&1
  touch $out/saw-failure
  if wait_file $out/server-up && wait_run inactive success; then
    last_run_log >$out/unseal-run.log 2>&1
    systemctl show -p InvocationID -p ActiveEnterTimestampMonotonic webapp.service >$out/webapp-after.txt
    systemctl is-active webapp.service >$out/webapp-after.status 2>&1
  fi
fi
journalctl -b -u sealkeep.service -o cat --no-pager >$out/all-runs.log 2>&1
echo done >$out/done
SCRIPT
chmod 0755 "$root/usr/local/sbin/unit-proof"
in_root systemctl --quiet enable webapp.service unit-proof.service sealkeep.service sealkeep.timer
[ -L "$root/etc/systemd/system/webapp.service.requires/sealkeep.service" ] || fail "the drop-in's RequiredBy= was not enabled"
timeout --kill-after=10 300 systemd-nspawn --quiet --register=no --keep-unit --console=read-only -D "$root" -b \
  >"$proof/boot.log" 2>&1 </dev/null &
nspawn_pid=$!
up=$root/root/unit-proof
# await FILE SECONDS: until the container made FILE; false when it did not
# in time, or stopped.
await() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -e "$1" ] && return 0
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$1" ]
}
# server_command COMMAND REPLY: a command to the OpenBao helper; false when
# its reply did not come within 60 s.
server_command() {
  echo "$1" >&3
  for _ in $(seq 600); do
    grep -q "^$2" "$server_out" && return 0
    sleep 0.1
  done
  return 1
}
if await "$up/ready" 200; then
  server_command stop stopped || fail "the OpenBao server did not stop"
  touch "$up/server-down"
  if await "$up/saw-failure" 130; then
    server_command start started || fail "the OpenBao server did not start again"
    touch "$up/server-up"
  fi
fi
wait "$nspawn_pid" || true
nspawn_pid=
[ -f "$up/done" ] || { tail -30 "$proof/boot.log"; fail "the container did not record the unit's runs (boot log: $proof/boot.log)"; }
cp -r "$up" "$proof/unit"
sed 's/^/     | /' "$up/all-runs.log" | grep -v $'^     | \t' | cut -c1-160
grep -qx 'Result=success' "$up/boot-run.status" && grep -qx 'ExecMainStatus=0' "$up/boot-run.status" \
  || fail "sealkeep.service at boot: $(tr '\n' ' ' <"$up/boot-run.status")"
[ "$(cat "$up/webapp.status")" = active ] || fail "the application did not start after sealkeep.service"
grep -q 'Vault Status: &{Initialized:false' "$up/boot-run.log" || fail "sealkeep.service at boot: the server was not fresh"
grep -q 'Successfully created secrets at path secret/data/webapp/unit: \[greeting\]' "$up/boot-run.log" \
  || fail "sealkeep.service at boot: the secret was not written"
grep -qx 'Result=success' "$up/repeat-run.status" && grep -qx 'ExecMainStatus=0' "$up/repeat-run.status" \
  || fail "sealkeep.service repeat start: $(tr '\n' ' ' <"$up/repeat-run.status")"
! grep -qF "$unit_key" "$up/all-runs.log" || fail "the store key is in the journal"
# Owned by the dynamic user (systemd takes those from 61184-65519), private.
read -r state_uid state_mode _ <"$up/state.txt"
{ [ "$state_uid" -ge 61184 ] && [ "$state_uid" -le 65519 ] && [ "$state_mode" = 700 ] \
  && grep -Eq "^$state_uid 600 .*/cks$" "$up/state.txt" && grep -qx private/sealkeep "$up/state.txt"; } \
  || fail "state directory or key store owner and modes: $(cat "$up/state.txt")"
ok "sealkeep.service under systemd: boot run (fresh server) and repeat start exit 0, before the application;"
ok "  /var/lib/sealkeep -> private/sealkeep, dynamic user $state_uid, mode 0700; key store 0600"
[ "$(tr '\n' ' ' <"$up/timer.txt")" = "enabled active " ] || fail "sealkeep.timer at boot: $(tr '\n' ' ' <"$up/timer.txt")"
[ -f "$up/saw-failure" ] || fail "no run of the timer's failed while the server was stopped"
[ "$(cat "$up/webapp-down.status")" = active ] || fail "the application stopped when a run of the timer's failed"
[ -f "$up/unseal-run.log" ] || fail "no run of the timer's succeeded after the server started again"
grep -q 'Vault Status: &{Initialized:true Sealed:true' "$up/unseal-run.log" || fail "the timer's run after the restart did not find the server sealed"
grep -q 'Successfully created secrets at path secret/data/webapp/unit: \[greeting\]' "$up/unseal-run.log" \
  || fail "the timer's run after the restart did not write the secret"
! grep -q 'root token' "$up/unseal-run.log" || fail "the timer's run after the restart used a root token"
[ "$(cat "$up/webapp-after.status")" = active ] && cmp -s "$up/webapp-before.txt" "$up/webapp-after.txt" \
  || fail "the application was stopped or restarted: $(cat "$up/webapp-before.txt" "$up/webapp-after.txt" "$up/webapp-after.status" | tr '\n' ' ')"
server_command health 'health ' || fail "no health answer from the OpenBao server"
grep '^health ' "$server_out" | tail -1 | grep -q '"sealed":false' || fail "the server is still sealed: $(grep '^health ' "$server_out" | tail -1)"
ok "sealkeep.timer enabled (every 4 s by a drop-in): a run failed while the server was stopped, the next after its sealed"
ok "  start unsealed it without a root token; the application ran throughout, never restarted"
stop_server

step
echo "== package: passed in $((SECONDS - started)) s: $deb installed in a fresh Debian 12 root with its declared dependencies;"
echo "   first run, repeat run and run after a sealed restart exited 0 (chroot); the unit ran at boot and again, and its"
echo "   timer unsealed the restarted server under the running application (systemd-nspawn)"
echo "   step times in build-package/times.txt, logs in build-package/proof/"
