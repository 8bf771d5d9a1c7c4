#!/bin/sh
# Runs a command with the machine's own serial devices hidden, so that Wine, which maps every
# /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* to a COM port by itself, sees only the ports a test
# maps: in a private mount namespace (run it through unshare --mount), /dev is a tmpfs with only
# what Wine and the tests need, the pseudo-terminals included.
#
#   unshare --mount --propagation private sh hide_serial_ports.sh WORKDIR COMMAND...
set -eu
work=$1
shift
mkdir -p "$work/host-dev"
mount --rbind /dev "$work/host-dev"
mount -t tmpfs -o mode=755 flashtx-dev /dev
for node in null zero full random urandom tty; do
  : >"/dev/$node"
  mount --bind "$work/host-dev/$node" "/dev/$node"
done
for folder in pts shm; do
  mkdir "/dev/$folder"
  mount --bind "$work/host-dev/$folder" "/dev/$folder"
done
# The multiplexer of the pseudo-terminals' own file system: a bound /dev/ptmx would reach
# another instance, where no pseudo-terminal can be made.
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
exec "$@"
