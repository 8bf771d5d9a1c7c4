#!/bin/sh
# Builds the Debian package from this checkout: a release build in build-package/ (without
# the tests), then CPack's DEB generator. Prints the package's path on the last line.
#
#   ./scripts/package.sh
#   sudo apt-get install ./build-package/flashtx_*.deb
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh package
dir=build-package
rm -f "$dir"/flashtx_*.deb
# Debian's own compiler and linker flags for a package (-O2, the hardening flags), as
# dpkg-buildflags gives them; CMake's Release adds only -DNDEBUG to them.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cppflags=$(flags CPPFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DFLASHTX_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"
if ! (cd "$dir" && cpack -G DEB >cpack.log 2>&1); then
  cat "$dir/cpack.log" >&2
  exit 1
fi
package=$(ls "$dir"/flashtx_*.deb)
echo "$package"
