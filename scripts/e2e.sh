#!/usr/bin/env bash
# Installs what is missing, builds sealkeep, starts the local Vault test
# server on loopback and runs sealkeep against it twice: a first run on the
# fresh server and a repeat run, then a third after the server restarted
# (sealed again). Everything lives in a temporary directory that is removed
# at the end (pass --keep to keep it).
set -euo pipefail
cd "$(dirname "$0")/.."
keep=false
[ "${1:-}" = --keep ] && keep=true

SEALKEEP_SETUP_KUBE=0 bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sealkeep -j "$(nproc 2>/dev/null || echo 2)"

work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
cleanup() {
  stop_server
  exec 3>&- 2>/dev/null || true
  if $keep; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

start_server() {
  # The server stops by itself when its standard input closes, so hold a
  # pipe open for it and close it on the way out.
  rm -f "$work/server.in" "$work/server.out"
  mkfifo "$work/server.in"
  exec 3<>"$work/server.in"
  node tests/vault_server/main.mjs --dir "$work/server" <"$work/server.in" >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/server.out" ] && break
    sleep 0.1
  done
  address=$(node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]);console.log(s.address)' "$work/server.out")
  ca=$(node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]);console.log(s.caCert)' "$work/server.out")
  echo "== Vault test server at $address"
}

run() {
  echo "== sealkeep $*"
  set +e
  VAULT_CACERT="$ca" SEALKEEP_STORE_KEY="$store_key" \
    build/sealkeep -b "$address" -d "$work/vault" -f "$work/no-kubernetes-here" "$@"
  echo "== exit status $?"
  set -e
}

start_server
# The tool's local CA (for the client certificate it issues) is the test CA
# that also signed the server's certificate.
mkdir -p "$work/vault/creds"
cp "$ca" "$work/vault/creds/vault.crt.base"
cp "$(dirname "$ca")/ca.key" "$work/vault/creds/vault.key.base"
store_key=$(openssl rand -base64 32)

run -c '{"path":"demo","data":{"greeting":"hello","answer":42}}'
run -c '{"path":"demo"}'

echo "== restarting the Vault test server (it comes back sealed)"
stop_server
exec 3>&-
start_server
run -c '{"path":"demo"}'
