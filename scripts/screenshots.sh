#!/bin/sh
# Regenerates the pictures in doc/pictures/ from the current program: builds build/flashtx,
# then runs it against the built-in simulated device in a pseudo-terminal of 80x25 and
# keeps its screens as SVG files (about a minute; some scenes wait for real timeouts).
#
#   ./scripts/screenshots.sh                 every picture
#   ./scripts/screenshots.sh demo transfer   only these scenes (see screenshots.py --help)
set -eu
cd "$(dirname "$0")/.."
# The preset builds the tests too, so it needs the test set (which has python3-pyte).
./scripts/install-deps.sh test
cmake --preset default >/dev/null
cmake --build --preset default --target flashtx
# Debian's own Python, which has python3-pyte, whatever python3 comes first on PATH.
/usr/bin/python3 scripts/screenshots.py --flashtx build/flashtx --out doc/pictures "$@"
# The yield report's pictures, with every picture.
[ $# -eq 0 ] && ./scripts/report-pictures.sh
exit 0
