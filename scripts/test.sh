#!/usr/bin/env bash
# Installs what is missing, checks the house rules (formatting and
# clang-tidy, scripts/lint.sh), runs every fuzz target briefly, builds the Debian
# package (a Release build, as packagers make it) and proves it on a bare
# Debian root, builds the OCI image from it and runs that, then builds
# sealkeep twice (plain, and with AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test in both. The suite against
# the real server (OpenBao) runs with the plain build, beside the rest: it
# mostly waits on the server.
#
#   PACKAGE_CHECK_ONLY=1  only build and check the package (no Debian root)
#   FUZZ_SECONDS=N        seconds per fuzz target (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
started=$SECONDS
lap() { echo "== $1 (at $((SECONDS - started)) s)"; }

# On a fresh machine most of this is the Kubernetes control plane's one-time
# build (about ten minutes on two cores); later runs reuse its cache.
lap setup
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

lap lint
bash scripts/lint.sh || status=1

# A short run of every fuzz target (clang, libFuzzer), before the unit and
# end-to-end tests so that their summary closes the output.
lap "fuzz: ${FUZZ_SECONDS:-10}s per target"
FUZZ_JOBS=$jobs bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1

lap package
if [ -n "${PACKAGE_CHECK_ONLY:-}" ]; then
  bash scripts/package.sh --check || status=1
else
  bash scripts/package.sh || status=1
fi

# The OCI image, from the package just built: its file system run against a
# real server (about a minute, most of it two builds of the image).
lap image
image_started=$SECONDS
bash scripts/image.sh --test || status=1
echo "== image: $((SECONDS - image_started)) s"

lap build
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
real_log=build/real_server.log
ctest --test-dir build -R '^real_server$' --output-on-failure >"$real_log" 2>&1 &
real_pid=$!
ctest --test-dir build -E '^real_server$' --output-on-failure -j "$jobs" || status=1

lap build-asan
cmake -S . -B build-asan -G Ninja -DSEALKEEP_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -E '^real_server$' --output-on-failure -j "$jobs" || status=1

lap "real server (OpenBao)"
wait "$real_pid" || status=1
cat "$real_log"
lap "done, status $status"
exit $status
