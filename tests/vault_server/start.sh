#!/bin/sh
# Runs the Vault test server in the foreground on loopback with data directory DIR.
# The first line on stdout is JSON with the ports and the CA file paths.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [main.mjs options: --standby-of URL, --forward-to URL, --seal static, ...]" >&2
  exit 2
fi
dir=$1
shift
exec node "$(dirname "$0")/main.mjs" --dir "$dir" "$@"
