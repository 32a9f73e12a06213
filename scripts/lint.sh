#!/usr/bin/env bash
# Static checks over the library's sources: the includes against the layer table
# (check-layers.py), clang-tidy (with the build's compile commands) and cppcheck.
# Usage: lint.sh BUILD_DIR. Exits non-zero when any of them reports a finding.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
DB=$BUILD/compile_commands.json
[[ -f $DB ]] || { echo "lint: no $DB (configure the build first)" >&2; exit 2; }
JOBS=${KV_JOBS:-4}
status=0

if command -v python3 >/dev/null; then
  python3 "$ROOT/scripts/check-layers.py" --root "$ROOT" || status=1
else
  echo "lint: python3 not installed (the layer check needs it)" >&2
  status=1
fi

mapfile -t sources < <(find "$ROOT/src" -name '*.cpp' | sort)

# Left out: optin.performance.Padding, because the records follow their documented field
# order (nx_handle, nx_sess, ...) and the other hits are small constant tables.
CHECKS='-*,bugprone-*,-bugprone-easily-swappable-parameters,-bugprone-narrowing-conversions,'\
'clang-analyzer-*,-clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling,'\
'-clang-analyzer-optin.performance.Padding,'\
'performance-*,portability-*,misc-redundant-expression,misc-unused-using-decls'
if command -v clang-tidy >/dev/null; then
  # One file per clang-tidy process: the analyzer's va_list checker carries state from one
  # file into the next and then reports every later va_start'ed list as uninitialized.
  out=$(printf '%s\n' "${sources[@]}" |
    xargs -P "$JOBS" -n 1 clang-tidy -p "$BUILD" --quiet --checks="$CHECKS" \
      --header-filter="^$ROOT/(src|include)/" 2>/dev/null)
  if grep -Eq ': (warning|error):' <<<"$out"; then
    grep -E -A3 ': (warning|error):' <<<"$out"
    echo "lint: clang-tidy reported findings" >&2
    status=1
  fi
else
  echo "lint: clang-tidy not installed" >&2
  status=1
fi

if command -v cppcheck >/dev/null; then
  cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
    --inline-suppr --std=c++20 -j "$JOBS" -I "$ROOT/src" -I "$ROOT/include" \
    --suppress=missingIncludeSystem "${sources[@]}" || status=1
else
  echo "lint: cppcheck not installed" >&2
  status=1
fi
exit $status
