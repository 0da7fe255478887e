#!/usr/bin/env bash
# scripts/format on a small tree of its own: --check lists exactly the files
# whose formatting differs, skips code that is not ours, and a missing
# clang-format is an error of its own (status 2), never a clean pass.
# Usage: format_test.sh [REPO_ROOT]
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/scripts" "$work/src/a" "$work/tests/e2e/node_modules/x" "$work/bench/build-x"
cp "$root/scripts/format" "$work/scripts/"
cp "$root/.clang-format" "$work/"
printf 'int f() { return 1; }\n' >"$work/src/a/good.cpp"
printf 'int  g( ) {return 2;}\n' >"$work/src/a/bad.cpp"
printf '#pragma once\nint  h( );\n' >"$work/src/a/bad.h"
# Not ours: never listed, never changed.
printf 'int  x( ) {return 3;}\n' >"$work/tests/e2e/node_modules/x/lib.h"
printf 'int  y( ) {return 4;}\n' >"$work/bench/build-x/gen.cpp"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

out="$("$work/scripts/format" --check 2>&1)"
status=$?
[[ $status -eq 1 ]] || fail "unformatted tree: status $status, expected 1: $out"
listed="$(grep '^  ' <<<"$out" | sed 's/^  //')"
[[ "$listed" == $'src/a/bad.cpp\nsrc/a/bad.h' ]] || fail "listed: $listed"
cmp -s "$work/src/a/bad.cpp" <(printf 'int  g( ) {return 2;}\n') || fail "--check changed a file"

out="$(CLANG_FORMAT=clang-format-none "$work/scripts/format" --check 2>&1)"
status=$?
[[ $status -eq 2 ]] || fail "missing clang-format: status $status, expected 2: $out"

"$work/scripts/format" || fail "formatting failed"
out="$("$work/scripts/format" --check 2>&1)"
status=$?
[[ $status -eq 0 ]] || fail "formatted tree: status $status, expected 0: $out"
grep -q '  x( )' "$work/tests/e2e/node_modules/x/lib.h" || fail "formatted an npm package"
grep -q '  y( )' "$work/bench/build-x/gen.cpp" || fail "formatted a build folder"

if [[ $failures -ne 0 ]]; then
  echo "$failures failures"
  exit 1
fi
echo "format: all cases passed"
