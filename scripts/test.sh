#!/bin/sh
# Builds flashtx and runs the whole test suite, in the normal build and again under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails when a test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done
