#!/bin/sh
# Builds what the benchmarks need and prints the table of figures (see bench/README.md).
# Options: --quick (the smoke run), --no-build, --build-dir DIR, --flashtx PATH, --sim PATH,
# --keep DIR.
set -eu
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/run.py "$@"
