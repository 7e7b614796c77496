#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs each in turn
# for the given seconds (default 60), starting from its seed corpus.
#   scripts/fuzz.sh [seconds] [target...]
# A target that finds a fault stops, leaves its input in build-fuzz/findings/
# and the script fails. Inputs that reached new code go to build-fuzz/corpus/
# (kept between runs); the seed corpora in the repository are only read.
# FUZZ_SOURCE_DIR fuzzes another source tree with these targets.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs clang-16 and libclang-rt-16-dev)" >&2
  exit 1
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
source_flags=()
[ -n "${FUZZ_SOURCE_DIR:-}" ] && source_flags=(-DSEALKEEP_SOURCE_DIR="$FUZZ_SOURCE_DIR")
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${source_flags[@]}" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzzer.cc; do
    target=$(basename "$source" .cc)
    [ -x "$build/$target" ] && targets+=("$target")
  done
fi

mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  #: the code's own log lines are dropped, libFuzzer's and
  # the sanitizers' reports still show.
  if ! "$build/$target" "$corpus" "fuzz/corpus/$target" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target-" 2>"$build/$target.log"; then
    status=1
    echo "   FAILED: see $build/$target.log and $build/findings/"
    grep -E "FUZZ CHECK FAILED|ERROR: |runtime error|SUMMARY" "$build/$target.log" | head -5 | sed 's/^/   /'
    continue
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/$target.log" | sed 's/^/   /'
done
exit $status
