#!/bin/sh
# Installs the Debian packages that a job on flashtx needs, when some are missing: with apt-get
# as root, through sudo otherwise, without the packages' recommendations. Installs nothing when
# all is there.
#
#   scripts/install-deps.sh run        building and running flashtx (what scripts/demo.sh needs)
#   scripts/install-deps.sh test       run, and what the tests, the benchmarks and CI add
#   scripts/install-deps.sh package    run, and what building the Debian package adds
#   scripts/install-deps.sh windows    the Windows build and its tests under Wine
#   scripts/install-deps.sh            all three
#   scripts/install-deps.sh --list [SET...]   prints the packages of the sets, one a line
set -eu

# The compiler (g++ brings gcc, binutils and the C library's headers), the build tools, the
# libraries that flashtx links or includes, and scdoc for the man pages.
run="g++ cmake ninja-build pkg-config libncurses-dev nlohmann-json3-dev nettle-dev scdoc"
# GoogleTest and libvterm (the test binary); Python and pyte (the end-to-end screen driver and
# the benchmark harness); the image tools whose output the tests check (srecord, objcopy from
# binutils, gcc); systemd-analyze for the unit in contrib/; jq and GNU parallel; the QEMU guest
# of tests/qemu: QEMU with its firmware, the guest's kernel and modules, busybox, cpio and the
# guest's setserial and strace; clang and its fuzzer runtime for scripts/fuzz.sh; CI's checks of
# the package: lintian, and man with groff for the man pages' warnings; the locale sources from
# which the terminal's test makes an ISO-8859-1 locale; rsvg-convert (librsvg2-bin), which
# renders the yield report's pictures in its test and for the README.
test="libgtest-dev libvterm-dev python3 python3-pyte srecord binutils gcc systemd jq parallel
  qemu-system-x86 seabios linux-image-amd64 busybox-static cpio setserial strace
  clang libclang-rt-14-dev lintian man-db groff-base locales librsvg2-bin"
# dpkg-buildflags and dpkg-shlibdeps, and file, with which CPack finds the programs whose
# library dependencies dpkg-shlibdeps gives.
package="dpkg-dev file"
# The Windows build: CMake and Ninja, mingw-w64 with posix threads (std::thread), GoogleTest's
# source to build it for Windows; Wine to run it; tmux, the console its end-to-end tests read
# the screens from, and Python for the image they compare the device's flash with. Its
# packages (scripts/package-windows.sh): zip and unzip; cmark-gfm and mandoc, the README and
# the man pages as HTML; wixl, which builds the MSI, and msitools, which adds what wixl cannot.
windows="cmake ninja-build g++-mingw-w64-x86-64-posix googletest wine wine64 tmux python3
  zip unzip cmark-gfm mandoc wixl msitools"

list=false
if [ "${1-}" = --list ]; then
  list=true
  shift
fi
[ $# -eq 0 ] && set -- test package
packages=""
for job in "$@"; do
  case "$job" in
    run) packages="$packages $run" ;;
    test) packages="$packages $run $test" ;;
    package) packages="$packages $run $package" ;;
    windows) packages="$packages $windows" ;;
    *)
      echo "usage: scripts/install-deps.sh [--list] [run|test|package|windows]..." >&2
      exit 64
      ;;
  esac
done
# Each package once, in the order named.
# shellcheck disable=SC2086
packages=$(printf '%s\n' $packages | awk '!seen[$0]++')
if $list; then
  # shellcheck disable=SC2086
  printf '%s\n' $packages
  exit 0
fi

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
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
