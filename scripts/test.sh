#!/usr/bin/env bash
# Installs what is missing, runs every fuzz target briefly, checks that a
# Release build compiles, builds sealkeep twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0

# A short run of every fuzz target (clang, libFuzzer), before the unit and
# end-to-end tests so that their summary closes the output.
echo "== fuzz: ${FUZZ_SECONDS:-10}s per target"
FUZZ_JOBS=$jobs bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1

# Packagers build Release (-O3), where g++ warns about more: it must compile.
echo "== build-release"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-release --target sealkeep -j "$jobs" || status=1

for variant in build build-asan; do
  flags=()
  [ "$variant" = build-asan ] && flags=(-DSEALKEEP_SANITIZE=ON)
  echo "== $variant"
  cmake -S . -B "$variant" -G Ninja "${flags[@]}"
  cmake --build "$variant" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$variant" --output-on-failure -j "$jobs" || status=1
done
exit $status
