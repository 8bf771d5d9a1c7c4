#!/bin/busybox sh
# The first process of the QEMU guest (the initramfs's /init). It lists the serial ports with
# flashtx, then runs the scenarios of /scenarios/order one after the other: for each it says
# "@@READY name" on the console and waits for a line from the host, which has meanwhile
# wired ttyS1 to a fresh simulated device. It runs flashtx in a pseudo-terminal while the
# sampler holds ttyS1, takes `stty -a` of ttyS1 before and after, and sends every result
# file to the host, gzipped and in base64, between "@@FILE name" and "@@EOF".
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

echo "@@BOOTED $(cut -d' ' -f1 /proc/uptime)"
flashtx --list-ports > /tmp/list-ports.txt 2>&1
echo "exit status $?" >> /tmp/list-ports.txt
send_file list-ports /tmp/list-ports.txt
# Each scenario starts from the port as the kernel set it up, whatever the one before left.
stty -g -F /dev/ttyS1 > /tmp/boot-settings

for name in $(cat /scenarios/order); do
  cd "/scenarios/$name" || exit 1
  echo "@@READY $name"
  read -r answer
  # ARGS: flashtx's arguments; STRACE: 1 to run it under strace; ENVIRONMENT: for the run.
  . ./scenario.env
  stty -F /dev/ttyS1 "$(cat /tmp/boot-settings)"
  setserial /dev/ttyS1 ^low_latency
  sampler /dev/ttyS1 ready samples.txt 2> sampler-errors.txt &
  sampler=$!
  while [ ! -e ready ] && kill -0 "$sampler" 2> /dev/null; do usleep 2000; done
  stty -a -F /dev/ttyS1 > stty-before.txt 2>&1
  if [ "$STRACE" = 1 ]; then
    # shellcheck disable=SC2086
    env $ENVIRONMENT drive steps screens.txt -- strace -f --seccomp-bpf -o strace.txt -tt -s 400 \
      -e trace=openat,close,write,ioctl -e signal=none flashtx $ARGS > drive.txt 2>&1
  else
    # shellcheck disable=SC2086
    env $ENVIRONMENT drive steps screens.txt -- flashtx $ARGS > drive.txt 2>&1
  fi
  echo $? > exit.txt
  stty -a -F /dev/ttyS1 > stty-after.txt 2>&1
  kill -TERM "$sampler"
  wait "$sampler"
  for file in *.txt; do send_file "$name/$file" "$file"; done
  echo "@@DONE $name"
done
echo "@@ALLDONE"
poweroff -f
