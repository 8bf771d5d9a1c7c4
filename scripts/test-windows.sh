#!/bin/sh
# Cross-builds flashtx for Windows (cmake --preset windows) and tests it under Wine, in a Wine
# prefix of its own that is removed at the end: the unit tests of the layers that build for
# Windows and of the Windows host, then end-to-end runs of flashtx.exe against flashtx-sim (the
# Linux build) on pseudo-terminals mapped as COM ports (tests/windows/wine_e2e.sh), then the zip
# and the MSI made from the build, installed, run and removed (tests/windows/install_test.sh).
# The machine's own serial devices are hidden from Wine in a private mount namespace, so that no
# test reaches them. Fails when a build step or a test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run windows
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
work=$(mktemp -d)
cleanup() {
  WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a build step with its output kept in a log; shows the log when the step fails, and
# the warnings when it passes.
build_step() {
  log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    grep -v '^\[[0-9]*/[0-9]*\] ' "$log" >&2
    exit 1
  fi
  grep -i 'warning' "$log" || true
}

echo "== windows: build"
build_step "$work/configure.log" cmake --preset windows
build_step "$work/build.log" cmake --build --preset windows -j "$jobs"
# The simulated device runs on Linux, on the pseudo-terminals that Wine maps as COM ports; the
# Linux build's screens are the ones to match. A build of its own without the tests, so that
# this script needs only what building flashtx needs besides the Windows set.
linux=build-windows-linux
build_step "$work/linux-configure.log" cmake -S . -B "$linux" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHTX_TESTS=OFF
build_step "$work/linux-build.log" cmake --build "$linux" -j "$jobs" --target flashtx-sim flashtx

cat >"$work/tests.sh" <<END
set -eu
export WINEPREFIX='$work/wine' WINEDEBUG=-all WINEARCH=win64
echo "== windows: wine prefix"
wineboot --init >'$work/wineboot.log' 2>&1 || { cat '$work/wineboot.log' >&2; exit 1; }
echo "== windows: unit tests"
# The transfers of tests/protocol that take the image's data from srec_cat need a Linux tool.
wine build-windows/flashtx_tests.exe --gtest_brief=1 --gtest_filter='-SimTransferTest.*'
wine build-windows/flashtx_windows_tests.exe --gtest_brief=1
echo "== windows: end-to-end under wine"
mkdir -p '$work/e2e'
sh tests/windows/wine_e2e.sh build-windows '$linux' '$work/e2e'

# The Windows packages: the zip and the MSI made from the build, installed and run under Wine
# in a prefix of their own.
echo "== windows: packages installed under wine"
./scripts/package-windows.sh build-windows >'$work/packages'
WINEPREFIX='$work/wine-install' sh tests/windows/install_test.sh \$(cat '$work/packages')
END
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private \
    sh tests/windows/hide_serial_ports.sh "$work" sh "$work/tests.sh"
else
  # Without a mount namespace Wine maps the machine's serial devices to COM ports too, after
  # the ones the tests map; no test opens them.
  echo "windows: no private mount namespace here: the machine's serial devices stay visible to Wine"
  sh "$work/tests.sh"
fi
