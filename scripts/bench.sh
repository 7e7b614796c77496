#!/usr/bin/env bash
# Steady-state cost of one sealkeep run, side by side with the floor — the
# shortest libcurl program that sends the same four requests
# (scripts/bench_reference.c: health, certificate login, the engine's
# version, the read, over two TLS connections) — and with the shell script an
# operator would write for the same job with curl (one process and one TLS
# handshake per request), against two targets: the local Vault test server,
# then the real server (OpenBao, as scripts/setup.sh installs it; skipped
# when it is not there).
#
#   scripts/bench.sh [runs]      (default 20)
#
# On each target a first run configures the server (-c write); then both
# variants read the secret back `runs` times each, interleaved so they share
# the machine's load, each round in a turned order (which goes first, or
# right after the script's burst of processes, changes from round to round). Reported per variant: median wall time, median CPU time
# (user+sys of the whole process tree), peak RSS (largest process of the
# tree), and from the test server's journal the requests and TLS connections
# per run (the real server keeps no such journal: "-"); then sealkeep beside
# the floor as ratios: wall time, CPU time, and instructions (one run of
# each under callgrind, which counts the same on a busy machine).
# Not a test: numbers depend on the machine, and nothing here fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
case "$runs" in '' | *[!0-9]* | 0) echo "usage: $0 [runs]" >&2; exit 2 ;; esac

SEALKEEP_SETUP_KUBE=0 bash scripts/setup.sh >/dev/null
if ! command -v valgrind >/dev/null; then
  apt-get update -qq >/dev/null && apt-get install -y -qq valgrind >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sealkeep -j 2 >/dev/null

work=$(mktemp -d)
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -Wall -Wextra -Werror -o "$work/reference" scripts/bench_reference.c -lcurl
# CPU time to the microsecond (the whole tree's, from wait4) and the peak RSS:
# /usr/bin/time rounds CPU time to 10 ms, as much as a run takes.
cat >"$work/cputime.c" <<'C'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) < 0) return 1;
  FILE *out = fopen(argv[1], "w");
  if (!out) return 1;
  fprintf(out, "%ld %ld\n", usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1000000L +
                              usage.ru_stime.tv_usec, usage.ru_maxrss);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
C
cc -O2 -o "$work/cputime" "$work/cputime.c"

# Starts a server that prints one JSON line once it listens and stops by
# itself when its standard input closes: start_server NAME COMMAND...
start_server() {
  local name=$1 fd
  shift
  mkfifo "$work/$name.in"
  exec {fd}<>"$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" &
  server_pids+=($!)
  for _ in $(seq 300); do
    [ -s "$work/$name.out" ] && return 0
    sleep 0.1
  done
  echo "bench: the $name server did not start" >&2
  exit 1
}
# field NAME KEY: a member of that server's JSON line.
field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0])[process.argv[2]])' "$work/$1.out" "$2"; }

# What an operator's script does for the same read: one curl per request.
cat >"$work/read.sh" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
address=$1 ca=$2 creds=$3 dir=$4
curl -sf --cacert "$ca" "$address/v1/sys/health" >/dev/null
login=$(curl -sf --cacert "$creds/vault.crt.base" --cert "$creds/client.crt" --key "$creds/client.key" \
  -X PUT -d '{}' "$address/v1/auth/cert/login")
token=$(printf '%s' "$login" | sed -n 's/.*"client_token":"\([^"]*\)".*/\1/p')
umask 077
printf 'X-Vault-Token: %s\n' "$token" >"$dir/token-header"
curl -sf --cacert "$ca" -H @"$dir/token-header" "$address/v1/secret/data/webapp/bench" >/dev/null
SCRIPT
chmod +x "$work/read.sh"

# Median of column $2 of file $1.
median() { awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
maxcol() { awk -v c="$2" 'BEGIN{m=0} $c>m{m=$c} END{print m}' "$1"; }
mincol() { awk -v c="$2" 'NR==1||$c<m{m=$c} END{print m}' "$1"; }
range() {
  local lo hi
  if [ "$(awk -v c="$2" 'NR==1{print $c}' "$1")" = - ]; then echo -; return; fi
  lo=$(mincol "$1" "$2"); hi=$(maxcol "$1" "$2"); [ "$lo" = "$hi" ] && echo "$lo" || echo "$lo-$hi"
}
ms() { awk -v v="$1" 'BEGIN{printf "%.1f", v/1000}'; }
row() {
  printf '%-22s %12s %10s %14s %9s %12s\n' "$1" "$(ms "$(median "$2" 1)")" "$(ms "$(median "$2" 2)")" \
    "$(maxcol "$2" 3)" "$(range "$2" 4)" "$(range "$2" 5)"
}
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
# "min-median-max" of column $2 of file $1, in ms (µs in the file unless $3).
spread() {
  local scale=${3:-1000}
  awk -v c="$2" -v s="$scale" '{print $c/s}' "$1" | sort -n |
    awk '{v[NR]=$1} END{m=(NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2); printf "%.1f-%.1f-%.1f", v[1], m, v[NR]}'
}
# The instructions one run of "$@" executes, as callgrind counts them.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# Runs "$@" once; appends "wall_us cpu_us rss_kib requests connections" to
# the file $1, the last two from the command named by $counts. A failed run
# stops the benchmark.
measure() {
  local file=$1 start end cpu rss
  shift
  start=$(date +%s%N)
  if ! "$work/cputime" "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  end=$(date +%s%N)
  read -r cpu rss <"$work/time"
  echo "$(( (end - start) / 1000 )) $cpu $rss $($counts)" >>"$file"
}

# bench NAME DESCRIPTION: one target, from its setup run to its table.
bench() {
  local name=$1 description=$2
  local address ca vault out=$work/$name
  address=$(field "$name" address)
  ca=$(field "$name" caCert)
  vault="$work/$name-vault"
  mkdir -p "$vault/creds" "$out"
  cp "$ca" "$vault/creds/vault.crt.base"
  cp "$(field "$name" caKey)" "$vault/creds/vault.key.base"
  export VAULT_CACERT="$ca"
  local sealkeep=(build/sealkeep -b "$address" -d "$vault" -f "$work/no-kubernetes-here")

  $counts >/dev/null
  measure "$out/setup" "${sealkeep[@]}" -c '{"path":"bench","data":{"user":"bench-user","password":"bench-password"}}'
  local reference=("$work/reference" "$address" "$ca" "$vault/creds/vault.crt.base" "$vault/creds/client.crt"
    "$vault/creds/client.key" secret/data/webapp/bench)
  local round turn
  for round in $(seq "$runs"); do
    for turn in 0 1 2; do
      case $(((round + turn) % 3)) in
        0) measure "$out/sealkeep" "${sealkeep[@]}" -c '{"path":"bench"}' ;;
        1) measure "$out/reference" "${reference[@]}" ;;
        2) measure "$out/script" "$work/read.sh" "$address" "$ca" "$vault/creds" "$work" ;;
      esac
    done
  done
  local ir_tool ir_reference
  ir_tool=$(instructions "${sealkeep[@]}" -c '{"path":"bench"}')
  ir_reference=$(instructions "${reference[@]}")
  $counts >/dev/null

  echo
  echo "sealkeep against $description at $address; $runs steady-state runs per variant"
  echo "(wall and CPU: medians; peak RSS: largest process of a run, highest over the runs)"
  echo
  printf '%-22s %12s %10s %14s %9s %12s\n' variant "wall ms" "CPU ms" "peak RSS KiB" requests "TLS conns"
  row "setup run (sealkeep)" "$out/setup"
  row "sealkeep read" "$out/sealkeep"
  row "libcurl floor read" "$out/reference"
  row "curl script read" "$out/script"

  local wall_reference cpu_tool cpu_reference
  wall_reference=$(median "$out/reference" 1)
  cpu_tool=$(median "$out/sealkeep" 2)
  cpu_reference=$(median "$out/reference" 2)
  echo
  echo "sealkeep beside the floor (target in brackets; wall and CPU over all runs as min-median-max):"
  printf '  %-14s %8s  [at most 1.00x]   sealkeep %s ms, floor %s ms\n' "wall time" \
    "$(awk -v a="$(median "$out/sealkeep" 1)" -v b="$wall_reference" 'BEGIN{printf "%.2fx", a/b}')" \
    "$(spread "$out/sealkeep" 1)" "$(spread "$out/reference" 1)"
  printf '  %-14s %8s  [at most +1 ms]  sealkeep %s ms, floor %s ms\n' "CPU time" \
    "$(awk -v a="$cpu_tool" -v b="$cpu_reference" 'BEGIN{printf "%+.1f ms", (a-b)/1000}')" \
    "$(spread "$out/sealkeep" 2)" "$(spread "$out/reference" 2)"
  printf '  %-14s %8s  [at most 1.05x]  sealkeep %s, floor %s (callgrind, one run each)\n' "instructions" \
    "$(awk -v a="$ir_tool" -v b="$ir_reference" 'BEGIN{printf "%.2fx", a/b}')" "$ir_tool" "$ir_reference"

  local wall_tool wall_script rss_tool rss_script
  wall_tool=$(median "$out/sealkeep" 1)
  wall_script=$(median "$out/script" 1)
  rss_tool=$(maxcol "$out/sealkeep" 3)
  rss_script=$(maxcol "$out/script" 3)
  echo
  echo "targets:"
  if [ "$(awk 'NR==1{print $4}' "$out/sealkeep")" != - ]; then
    echo "  steady-state run sends exactly 4 requests (health, login, engine version, read) over at most 2 TLS connections:" \
      "$(verdict "$(awk '$4!=4||$5>2{bad=1} END{print bad?0:1}' "$out/sealkeep")")"
  fi
  echo "  sealkeep median wall time at most half the script's ($(ms "$wall_tool") vs $(ms "$wall_script") ms):" \
    "$(verdict "$(awk -v a="$wall_tool" -v b="$wall_script" 'BEGIN{print (2*a<=b)?1:0}')")"
  echo "  sealkeep peak RSS at most the script's largest curl process ($rss_tool vs $rss_script KiB):" \
    "$(verdict "$(awk -v a="$rss_tool" -v b="$rss_script" 'BEGIN{print (a<=b)?1:0}')")"
}

SEALKEEP_STORE_KEY=$(openssl rand -base64 32)
export SEALKEEP_STORE_KEY

# The test server: "requests connections" of its journal since the last
# clear, then clears it.
start_server node node tests/vault_server/main.mjs --dir "$work/node-server"
control="http://127.0.0.1:$(field node controlPort)"
journal_counts() {
  curl -sf "$control/journal" |
    node -e 'let t="";process.stdin.on("data",c=>t+=c).on("end",()=>{const j=JSON.parse(t);console.log(j.length,new Set(j.map(e=>e.connection)).size)})'
  curl -sf -X DELETE "$control/journal" >/dev/null
}
counts=journal_counts
bench node "the Vault test server"

# The real server: a fresh OpenBao node (raft, TLS), set up by the first run.
if [ -x build-tools/bin/bao ]; then
  start_server bao node tests/real_server/start_bao.mjs --dir "$work/bao-server"
  no_counts() { echo - -; }
  counts=no_counts
  bench bao "OpenBao $(build-tools/bin/bao version | cut -d' ' -f2)"
else
  echo
  echo "OpenBao is not installed at build-tools/bin/bao (run scripts/setup.sh): the real server was not measured"
fi
