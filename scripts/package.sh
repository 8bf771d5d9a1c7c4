#!/bin/sh
# Builds the Debian package from this checkout: a release build in build-package/ (without
# the tests), then CPack's DEB generator. Prints the package's path on the last line.
#
#   ./scripts/package.sh
#   sudo apt-get install ./build-package/flashtx_*.deb
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
dir=build-package
rm -f "$dir"/flashtx_*.deb
# Debian builds its packages at -O2 (CMake's Release would be -O3).
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DFLASHTX_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"
if ! (cd "$dir" && cpack -G DEB >cpack.log 2>&1); then
  cat "$dir/cpack.log" >&2
  exit 1
fi
package=$(ls "$dir"/flashtx_*.deb)
echo "$package"
