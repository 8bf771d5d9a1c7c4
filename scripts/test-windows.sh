#!/bin/sh
# Cross-builds flashtx for Windows (cmake --preset windows) and runs its tests under Wine, in
# a Wine prefix of its own that is removed at the end: the unit tests of the layers that build
# for Windows and of the Windows host. Fails when a build step or a test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh windows
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
work=$(mktemp -d)
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEARCH=win64
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== windows: build"
cmake --preset windows >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build --preset windows -j "$jobs" >"$work/build.log" 2>&1 || {
  grep -v '^\[[0-9]*/[0-9]*\] ' "$work/build.log" >&2
  exit 1
}
grep -i 'warning' "$work/build.log" || true

echo "== windows: wine prefix"
wineboot --init >"$work/wineboot.log" 2>&1 || {
  cat "$work/wineboot.log" >&2
  exit 1
}

echo "== windows: unit tests"
# The transfers of a simulated device that read their image from a file wait for the DOS
# streams of the Windows build.
wine build-windows/flashtx_tests.exe --gtest_brief=1 --gtest_filter='-SimTransferTest.*'
