#!/bin/sh
# Rebuilds examples/DEMO.PPR from examples/demo.c: compiled and linked at address 0, turned
# into S-records by objcopy (S1 data records of 32 bytes and an S9 end record), without the
# S0 header record.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -m32 -Os -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -c examples/demo.c -o "$work/demo.o"
ld -m elf_i386 -e main_loop -Ttext=0x0000 --no-dynamic-linker -o "$work/demo.elf" "$work/demo.o"
objcopy -O srec --srec-len=32 --srec-forceS3=no "$work/demo.elf" "$work/demo.srec" 2>/dev/null ||
  objcopy -O srec --srec-len=32 "$work/demo.elf" "$work/demo.srec"
grep -v '^S0' "$work/demo.srec" > examples/DEMO.PPR
printf '00 03 00 00 00 0\r\n\032' > examples/DEMO.cfg
wc -l examples/DEMO.PPR
