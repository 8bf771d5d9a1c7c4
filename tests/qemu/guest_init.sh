#!/bin/busybox sh
# The first process of the QEMU guest (the initramfs's /init). It loads the USB serial
# modules of /modules/order, lists the serial ports with flashtx, then runs the scenarios of
# /scenarios/order one after the other: for each it says "@@READY name" on the console and
# waits for a line from the host, which has meanwhile wired the scenario's port (ttyS1 or the
# USB adapter's ttyUSB0) to a fresh simulated device. It runs flashtx in a pseudo-terminal
# while the sampler holds the port, takes `stty -a` of the port (and a USB port's latency
# timer) before and after, and sends every result file to the host, gzipped and in base64,
# between "@@FILE name" and "@@EOF".
/bin/busybox mkdir -p /bin /proc /sys /dev /tmp
/bin/busybox --install -s /bin
export PATH=/opt/flashtx:/usr/bin:/usr/sbin:/bin
export LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu
export TERM=xterm TERMINFO=/usr/share/terminfo HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
stty -echo

send_file() {
  echo "@@FILE $1"
  gzip -c "$2" | base64
  echo "@@EOF"
}

# Waits up to 30 s for a device node.
wait_for() {
  tries=0
  while [ ! -e "$1" ] && [ $tries -lt 1500 ]; do usleep 20000; tries=$((tries + 1)); done
  [ -e "$1" ]
}

echo "@@BOOTED $(cut -d' ' -f1 /proc/uptime)"
for module in $(cat /modules/order); do
  insmod "/modules/$module" >> /tmp/modules.txt 2>&1 || echo "insmod $module failed" >> /tmp/modules.txt
done
[ -s /modules/order ] && ! wait_for /dev/ttyUSB0 && echo "no /dev/ttyUSB0" >> /tmp/modules.txt
[ -s /tmp/modules.txt ] && send_file modules /tmp/modules.txt
# QEMU's adapter reports a latency timer of 0; a real FT232 comes up with 16 ms.
for latency in /sys/bus/usb-serial/devices/*/latency_timer; do
  [ -e "$latency" ] && echo 16 > "$latency"
done
flashtx --list-ports > /tmp/list-ports.txt 2>&1
echo "exit status $?" >> /tmp/list-ports.txt
send_file list-ports /tmp/list-ports.txt
# Each scenario starts from the port as the kernel set it up, whatever the one before left.
stty -g -F /dev/ttyS1 > /tmp/boot-settings
[ -e /dev/ttyUSB0 ] && stty -g -F /dev/ttyUSB0 > /tmp/boot-settings-usb

for name in $(cat /scenarios/order); do
  cd "/scenarios/$name" || exit 1
  echo "@@READY $name"
  read -r answer
  # ARGS: flashtx's arguments; PORT: its device; STRACE: 1 to run it under strace;
  # ENVIRONMENT: for the run; REFUSE: ioctl requests refused to it; SAMPLE: 0 for no sampler.
  . ./scenario.env
  latency=/sys/bus/usb-serial/devices/${PORT#/dev/}/latency_timer
  if [ "$PORT" = /dev/ttyS1 ]; then
    stty -F "$PORT" "$(cat /tmp/boot-settings)"
  elif wait_for "$PORT" && wait_for "$latency"; then
    [ -e /tmp/boot-settings-usb ] && stty -F "$PORT" "$(cat /tmp/boot-settings-usb)"
    echo 16 > "$latency"
  fi
  setserial "$PORT" ^low_latency
  [ -e "$latency" ] && cat "$latency" > latency-before.txt
  sampler=
  if [ "$SAMPLE" = 1 ]; then
    sampler "$PORT" ready samples.txt 2> sampler-errors.txt &
    sampler=$!
    while [ ! -e ready ] && kill -0 "$sampler" 2> /dev/null; do usleep 2000; done
  fi
  stty -a -F "$PORT" > stty-before.txt 2>&1
  run=flashtx
  [ -n "$REFUSE" ] && run="refuse $REFUSE -- flashtx"
  echo "$(cut -d' ' -f1 /proc/uptime)" > start.txt
  if [ "$STRACE" = 1 ]; then
    # strace stops at each call's entry, before a refusing filter runs, only without its own.
    seccomp=--seccomp-bpf
    [ -n "$REFUSE" ] && seccomp=
    # shellcheck disable=SC2086
    env $ENVIRONMENT drive steps screens.txt -- strace -f $seccomp -o strace.txt -tt -s 400 \
      -e trace=openat,close,write,ioctl -e signal=none $run $ARGS > drive.txt 2>&1
  else
    # shellcheck disable=SC2086
    env $ENVIRONMENT drive steps screens.txt -- $run $ARGS > drive.txt 2>&1
  fi
  echo $? > exit.txt
  echo "$(cut -d' ' -f1 /proc/uptime)" > end.txt
  [ -e "$latency" ] && cat "$latency" > latency-after.txt
  stty -a -F "$PORT" > stty-after.txt 2>&1
  if [ -n "$sampler" ]; then
    kill -TERM "$sampler"
    wait "$sampler"
  fi
  [ -e "$latency" ] && cat "$latency" > latency-closed.txt
  ps > ps.txt 2>&1
  dmesg > dmesg.txt 2>&1
  [ -e /tmp/run.jsonl ] && mv /tmp/run.jsonl log.txt
  for file in *.txt; do send_file "$name/$file" "$file"; done
  echo "@@DONE $name"
done
echo "@@ALLDONE"
poweroff -f
