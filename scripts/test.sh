#!/bin/sh
# Builds flashtx and runs the whole test suite, in the normal build and again under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails when a build step or a test fails.
#
# A passing run prints a few lines per preset: the build's warnings if there are any, and
# ctest's summary. A failing test is shown in full (its output, from the presets'
# --output-on-failure), a failing build step with the compiler's messages. The whole output of
# each preset's build and tests is kept in its build directory, in test-build.log and
# test-ctest.log.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# Runs a command with its whole output kept in LOG and shown without the lines that match one
# of the basic regular expressions in the file NOISE; returns the command's own exit status.
filtered() {
  log=$1 noise=$2
  shift 2
  { "$@" 2>&1 && echo 0 >"$work/status" || echo $? >"$work/status"; } |
    tee "$log" | { grep -v -f "$noise" || true; } | sed "$dots"
  return "$(cat "$work/status")"
}

# ctest pads each result line with dots to the longest test name; a short run of them will do.
dots='/^ *[0-9]*\/[0-9]* Test  *#[0-9]*: /s/ \.\{3,\}/ .../'

# Ninja's progress lines: what is left is a warning, an error or a failed step.
cat >"$work/build-noise" <<'END'
^\[[0-9]*/[0-9]*\] 
^ninja: no work to do\.$
END
# ctest's header, and the start line and the pass line of each test.
cat >"$work/test-noise" <<'END'
^Test project 
^ *Start  *[0-9]*: 
^ *[0-9]*/[0-9]* Test  *#[0-9]*: .*  *Passed  *[0-9.]* sec$
END

for preset in default asan; do
  cmake --preset "$preset" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    exit 1
  }
  dir=$(sed -n 's/^-- Build files have been written to: //p' "$work/configure.log")
  [ -d "$dir" ] || dir=$work
  echo "== $preset: build"
  filtered "$dir/test-build.log" "$work/build-noise" cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  filtered "$dir/test-ctest.log" "$work/test-noise" ctest --preset "$preset" -j "$jobs"
done
