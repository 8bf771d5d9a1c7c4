#!/bin/sh
# Rebuilds examples/DEMO.PPR from examples/demo.c: compiled and linked at address 0, turned
# into S-records by objcopy, and kept to the records the device takes: S1 data records of 32
# bytes and the S9 end record. objcopy picks S1/S9 by itself for addresses below 64 KiB
# (--srec-forceS3 is a flag that would force S3); its S0 header record is dropped.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -m32 -Os -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -c examples/demo.c -o "$work/demo.o"
ld -m elf_i386 -e main_loop -Ttext=0x0000 --no-dynamic-linker -o "$work/demo.elf" "$work/demo.o"
objcopy -O srec --srec-len=32 "$work/demo.elf" "$work/demo.srec"
grep -v '^S0' "$work/demo.srec" > "$work/DEMO.PPR"
# Every line an S1 record, the last one the S9 end record: anything else the device refuses.
types=$(cut -c1-2 "$work/DEMO.PPR" | sort -u | tr '\n' ' ')
if [ "$types" != "S1 S9 " ] || [ "$(tail -n 1 "$work/DEMO.PPR" | cut -c1-2)" != S9 ]; then
  echo "make-example.sh: unexpected record types in the image: $types" >&2
  exit 1
fi
cp "$work/DEMO.PPR" examples/DEMO.PPR
printf '00 03 00 00 00 0\r\n\032' > examples/DEMO.cfg
wc -l examples/DEMO.PPR
