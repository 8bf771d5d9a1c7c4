#!/bin/sh
# Installs what flashtx needs to build and test on Debian, when something is missing: with
# apt-get as root, through sudo otherwise. Installs nothing when all is there.
set -eu
packages="g++ cmake ninja-build pkg-config libncurses-dev libgtest-dev binutils srecord
  python3 python3-pyte tmux socat scdoc dpkg-dev file man-db groff-base clang libclang-rt-14-dev
  nlohmann-json3-dev nettle-dev jq parallel libvterm-dev lintian qemu-system-x86 linux-image-amd64 busybox-static cpio
  setserial strace"
missing=""
for package in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $package" ;;
  esac
done
[ -z "$missing" ] && exit 0
echo "flashtx: installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "flashtx: these packages are missing and I cannot install them without root:$missing" >&2
  exit 1
fi
$as_root apt-get update -qq || true
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq $missing
