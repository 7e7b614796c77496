#!/usr/bin/env bash
# The house rules the compiler does not check: formatting (.clang-format)
# and the naming, modernize and bugprone checks (.clang-tidy), both as
# errors. `--fix` rewrites the formatting instead of only reporting it.
#   scripts/lint.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-clang-format-16}
tidy=${RUN_CLANG_TIDY:-run-clang-tidy-16}
for tool in "$format" "$tidy"; do
  command -v "$tool" >/dev/null || { echo "lint: $tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done

mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'fuzz/*.cc' 'fuzz/*.h')
status=0
if [ "${1:-}" = --fix ]; then
  "$format" -i "${sources[@]}"
else
  "$format" --dry-run --Werror "${sources[@]}" || { echo "lint: formatting differs; scripts/lint.sh --fix mends it" >&2; status=1; }
fi

# The compile commands of a configured tree, made fit for clang 16: it calls
# C++23 "c++2b", and libstdc++ 12 shows std::expected only to a compiler
# that claims the concepts of C++20 in full, which clang 16 does not (it
# supports what the project uses).
build=${LINT_BUILD_DIR:-build-lint}
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mkdir -p "$build/clang"
sed -e 's/-std=c++23/-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L/g' \
  "$build/compile_commands.json" >"$build/clang/compile_commands.json"
"$tidy" -quiet -p "$build/clang" -j "$(nproc 2>/dev/null || echo 2)" "$PWD/src/" >"$build/tidy.log" 2>&1 || {
  grep -E '(warning|error):' "$build/tidy.log" | sort -u >&2 || cat "$build/tidy.log" >&2
  echo "lint: clang-tidy found the above (full output: $build/tidy.log)" >&2
  status=1
}
[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
