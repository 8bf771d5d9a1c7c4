#!/bin/sh
# The main job on a fresh machine: installs what building and running flashtx needs when it is
# missing (no test tools), builds it without the tests, and sends the demo image to the built-in
# simulated device in this terminal (80x24 or larger; a smaller one shows a notice until it
# grows). Press a key when the outcome box shows.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
# The preset turns the tests on again at its next use (scripts/test.sh, a build by hand).
cmake --preset default -DFLASHTX_TESTS=OFF >/dev/null
cmake --build --preset default
# The run rewrites the setup file beside the image, so the demo works on a copy.
mkdir -p build/demo
cp examples/DEMO.PPR examples/DEMO.cfg build/demo/
cd build/demo
exec ../flashtx --com1 sim "$@" DEMO.PPR
