#!/usr/bin/env bash
# Steady-state cost of one sealkeep run against the local Vault test server,
# side by side with the shell script an operator would write for the same
# job with curl (health, certificate login, read: one process and one TLS
# handshake per request).
#
#   scripts/bench.sh [runs]      (default 20)
#
# A first run configures the server (-c write); then both variants read the
# secret back `runs` times each, interleaved so they share the machine's
# load. Reported per variant: median wall time, median CPU time (user+sys of
# the whole process tree), peak RSS (largest process of the tree), and from
# the server's journal the requests and TLS connections per run.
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
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server stops by itself when its standard input closes.
mkfifo "$work/server.in"
exec 3<>"$work/server.in"
node tests/vault_server/main.mjs --dir "$work/server" <"$work/server.in" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server.out" ] && break
  sleep 0.1
done
field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0])[process.argv[2]])' "$work/server.out" "$1"; }
address=$(field address)
control="http://127.0.0.1:$(field controlPort)"
ca=$(field caCert)

vault="$work/vault"
mkdir -p "$vault/creds"
cp "$ca" "$vault/creds/vault.crt.base"
cp "$(field caKey)" "$vault/creds/vault.key.base"
store_key=$(openssl rand -base64 32)

# "requests connections" of the journal since the last clear, then clears it.
journal_counts() {
  curl -sf "$control/journal" |
    node -e 'let t="";process.stdin.on("data",c=>t+=c).on("end",()=>{const j=JSON.parse(t);console.log(j.length,new Set(j.map(e=>e.connection)).size)})'
  curl -sf -X DELETE "$control/journal" >/dev/null
}

# Runs "$@" once; appends "wall_ms cpu_ms rss_kib requests connections" to
# the file named by $out. A failed run stops the benchmark.
measure() {
  local out=$1
  shift
  local start end
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  end=$(date +%s%N)
  read -r user sys rss <"$work/time"
  echo "$(( (end - start) / 1000 )) $(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%d", (u+s)*1000}') $rss $(journal_counts)" >>"$out"
}

export VAULT_CACERT="$ca" SEALKEEP_STORE_KEY="$store_key"
sealkeep=(build/sealkeep -b "$address" -d "$vault" -f "$work/no-kubernetes-here")

# What an operator's script does for the same read: one curl per request.
cat >"$work/read.sh" <<'EOF'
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
EOF
chmod +x "$work/read.sh"

curl -sf -X DELETE "$control/journal" >/dev/null
measure "$work/setup" "${sealkeep[@]}" -c '{"path":"bench","data":{"user":"bench-user","password":"bench-password"}}'
for _ in $(seq "$runs"); do
  measure "$work/sealkeep" "${sealkeep[@]}" -c '{"path":"bench"}'
  measure "$work/script" "$work/read.sh" "$address" "$ca" "$vault/creds" "$work"
done

# Median of column $2 of file $1.
median() { awk -v c="$2" '{print $c}' "$1" | sort -n | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
maxcol() { awk -v c="$2" 'BEGIN{m=0} $c>m{m=$c} END{print m}' "$1"; }
mincol() { awk -v c="$2" 'NR==1||$c<m{m=$c} END{print m}' "$1"; }
range() { local lo hi; lo=$(mincol "$1" "$2"); hi=$(maxcol "$1" "$2"); [ "$lo" = "$hi" ] && echo "$lo" || echo "$lo-$hi"; }
ms() { awk -v v="$1" 'BEGIN{printf "%.1f", v/1000}'; }

row() {
  printf '%-22s %12s %10s %14s %9s %12s\n' "$1" "$(ms "$(median "$2" 1)")" "$(median "$2" 2)" \
    "$(maxcol "$2" 3)" "$(range "$2" 4)" "$(range "$2" 5)"
}

echo
echo "sealkeep against the Vault test server at $address; $runs steady-state runs per variant"
echo "(wall and CPU: medians; peak RSS: largest process of a run, highest over the runs)"
echo
printf '%-22s %12s %10s %14s %9s %12s\n' variant "wall ms" "CPU ms" "peak RSS KiB" requests "TLS conns"
row "setup run (sealkeep)" "$work/setup"
row "sealkeep read" "$work/sealkeep"
row "curl script read" "$work/script"

wall_tool=$(median "$work/sealkeep" 1)
wall_script=$(median "$work/script" 1)
rss_tool=$(maxcol "$work/sealkeep" 3)
rss_script=$(maxcol "$work/script" 3)
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
echo
echo "targets:"
echo "  steady-state run sends exactly 3 requests over at most 2 TLS connections:" \
  "$(verdict "$(awk '$4!=3||$5>2{bad=1} END{print bad?0:1}' "$work/sealkeep")")"
echo "  sealkeep median wall time at most half the script's ($(ms "$wall_tool") vs $(ms "$wall_script") ms):" \
  "$(verdict "$(awk -v a="$wall_tool" -v b="$wall_script" 'BEGIN{print (2*a<=b)?1:0}')")"
echo "  sealkeep peak RSS at most the script's largest curl process ($rss_tool vs $rss_script KiB):" \
  "$(verdict "$(awk -v a="$rss_tool" -v b="$rss_script" 'BEGIN{print (a<=b)?1:0}')")"
