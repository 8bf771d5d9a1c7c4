#!/bin/sh
# The soak on the real clock: flashtx against flashtx-sim on a pseudo-terminal, a 30,000-record
# image, 1% of the replies dropped and 0.1% with a wrong checksum. Checks that the transfer
# completes, that the device's flash equals the image's data (srec_cat when installed) and
# prints flashtx's peak memory and CPU time. Takes some minutes (each lost reply costs a
# one-second timeout). Not part of the test suite.
# Usage: scripts/soak.sh [BUILD_DIR]   (default build; build it first: cmake --build build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
records=30000
python3 - "$work/SOAK.ppr" "$work/expected.bin" "$records" <<'PY'
import sys
image, expected, records = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray()
with open(image, "w") as out:
    for r in range(records):
        address = r * 2
        payload = bytes(((r * 7 + i * 131 + (r >> 8)) & 0xFF) for i in range(2))
        data += payload
        body = bytes([5, address >> 8, address & 0xFF]) + payload
        out.write("S1" + body.hex().upper() + "%02X\n" % (~sum(body) & 0xFF))
    out.write("S9030000FC\n")
open(expected, "wb").write(data)
PY
printf '00 03 00 00 00 0\r\n\032' >"$work/SOAK.cfg"
corrupt=$(seq 700 997 32000 | paste -sd+)
fifo="$work/sim.out"
mkfifo "$fifo"
"$build/flashtx-sim" --drop-rate=0.01 --corrupt="$corrupt" --seed=20240607 \
  --flash-out="$work/flash.bin" --exit-after-transfer >"$fifo" &
sim_pid=$!
read -r device <"$fifo"
echo "flashtx-sim on $device"
# flashtx needs a terminal: script(1) gives it one; Enter answers the closing message box.
( sleep 1; while kill -0 "$sim_pid" 2>/dev/null; do sleep 2; done; sleep 1; printf '\r' ) |
  /usr/bin/time -f "flashtx: %e s wall, %U s user, %S s system, peak %M KiB" \
    script -qec "$build/flashtx --com1 $device $work/SOAK.ppr" /dev/null >/dev/null
wait "$sim_pid" || true
if command -v srec_cat >/dev/null; then
  srec_cat "$work/SOAK.ppr" -o "$work/expected.bin" -binary
fi
cmp "$work/flash.bin" "$work/expected.bin" && echo "soak: $records records, flash equals the image"
