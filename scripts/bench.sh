#!/usr/bin/env bash
# Steady-state cost of one sealkeep run, side by side with the shell script
# an operator would write for the same job with curl (health, certificate
# login, read: one process and one TLS handshake per request), against two
# targets: the local Vault test server, then the real server (OpenBao, as
# scripts/setup.sh installs it; skipped when it is not there).
#
#   scripts/bench.sh [runs]      (default 20)
#
# On each target a first run configures the server (-c write); then both
# variants read the secret back `runs` times each, interleaved so they share
# the machine's load. Reported per variant: median wall time, median CPU time
# (user+sys of the whole process tree), peak RSS (largest process of the
# tree), and from the test server's journal the requests and TLS connections
# per run (the real server keeps no such journal: "-").
# Not a test: numbers depend on the machine, and nothing here fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
case "$runs" in '' | *[!0-9]* | 0) echo "usage: $0 [runs]" >&2; exit 2 ;; esac

bash scripts/setup.sh >/dev/null
if [ ! -x /usr/bin/time ]; then
  apt-get update -qq >/dev/null && apt-get install -y -qq time >/dev/null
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
  printf '%-22s %12s %10s %14s %9s %12s\n' "$1" "$(ms "$(median "$2" 1)")" "$(median "$2" 2)" \
    "$(maxcol "$2" 3)" "$(range "$2" 4)" "$(range "$2" 5)"
}
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }

# Runs "$@" once; appends "wall_ms cpu_ms rss_kib requests connections" to
# the file $1, the last two from the command named by $counts. A failed run
# stops the benchmark.
measure() {
  local file=$1 start end user sys rss
  shift
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  end=$(date +%s%N)
  read -r user sys rss <"$work/time"
  echo "$(( (end - start) / 1000 )) $(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%d", (u+s)*1000}') $rss $($counts)" >>"$file"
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
  for _ in $(seq "$runs"); do
    measure "$out/sealkeep" "${sealkeep[@]}" -c '{"path":"bench"}'
    measure "$out/script" "$work/read.sh" "$address" "$ca" "$vault/creds" "$work"
  done

  echo
  echo "sealkeep against $description at $address; $runs steady-state runs per variant"
  echo "(wall and CPU: medians; peak RSS: largest process of a run, highest over the runs)"
  echo
  printf '%-22s %12s %10s %14s %9s %12s\n' variant "wall ms" "CPU ms" "peak RSS KiB" requests "TLS conns"
  row "setup run (sealkeep)" "$out/setup"
  row "sealkeep read" "$out/sealkeep"
  row "curl script read" "$out/script"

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
