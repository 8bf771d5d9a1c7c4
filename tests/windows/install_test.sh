#!/bin/sh
# The Windows packages of scripts/package-windows.sh installed and run under Wine, in the Wine
# prefix that WINEPREFIX names (made here when it is not there yet; meant for this test alone,
# its wine server is ended at the end):
#
#   - the zip unpacked, its flashtx.exe run (no DLL beside it);
#   - the MSI installed silently: the files in "C:\Program Files\flashtx" the same as the zip's,
#     the installed flashtx.exe run, by its path and through the system's PATH, the product
#     listed among the installed programs;
#   - a newer build of the same MSI installed over it, replacing it instead of going beside it;
#   - the MSI uninstalled: the folder, the PATH entry and the listing gone.
#
#   install_test.sh ZIP MSI      (the version is taken from the zip's name)
set -eu
if [ $# -ne 2 ] || [ -z "${WINEPREFIX-}" ]; then
  echo "usage: WINEPREFIX=DIR install_test.sh flashtx-VERSION-windows-x64.zip flashtx-VERSION-x64.msi" >&2
  exit 64
fi
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
msi=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
version=$(basename "$zip" | sed -n 's/^flashtx-\(.*\)-windows-x64\.zip$/\1/p')
if [ -z "$version" ] || [ "$(basename "$msi")" != "flashtx-$version-x64.msi" ]; then
  echo "install_test: $zip and $msi are not the packages of one version" >&2
  exit 64
fi
export WINEARCH=win64
# Wine's own errors about loading a program (a DLL it needs and cannot find) are shown.
export WINEDEBUG=-all,err+module
failures=0
passed=0

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >"$WINEPREFIX.wineboot.log" 2>&1 || {
    cat "$WINEPREFIX.wineboot.log" >&2
    exit 1
  }
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/flashtx"
work="$drive_c/flashtx-install-test"
rm -rf "$work"
mkdir -p "$work"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'

fail() {
  printf 'FAILED: %s: %s\n' "$1" "$2" >&2
  failures=$((failures + 1))
}
pass() {
  printf 'passed: %s\n' "$1"
  passed=$((passed + 1))
}
# run NAME PROGRAM ARGUMENT...: runs a Windows program under Wine, its output without the
# console's carriage returns in $work/NAME.out and .err, its exit status in $status.
run() {
  name=$1
  shift
  status=0
  (cd "$work" && wine "$@") >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
}
show() {
  for file in "$@"; do
    echo "--- $(basename "$file")" >&2
    head -n 40 "$file" >&2
  done
}
# expect_version NAME PROGRAM...: the program's --version must exit with 0 and print
# "flashtx VERSION" alone.
expect_version() {
  name=$1
  shift
  run "$name" "$@" --version
  if [ "$status" -eq 0 ] && [ "$(cat "$work/$name.out")" = "flashtx $version" ]; then
    pass "$name: --version shows flashtx $version"
  else
    show "$work/$name.out" "$work/$name.err"
    fail "$name" "--version exited with $status, not 0 with \"flashtx $version\""
  fi
}
system_path() {
  wine reg query "$environment" /v PATH 2>/dev/null | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
# The products that Windows lists as installed, as "{ProductCode}|||Name" lines.
listed() {
  wine uninstaller --list 2>/dev/null | tr -d '\r' | grep '|||flashtx$' || true
}
# msiexec ACTION MSI NAME: installs (/i) or removes (/x) silently, with the installer's log in
# $work/NAME.log, shown when msiexec fails.
msiexec() {
  status=0
  wine msiexec "$1" "$(winepath -w "$2")" /qn /l*v "$(winepath -w "$work/$3.log")" \
    >"$work/$3.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    show "$work/$3.out"
    tail -n 40 "$work/$3.log" | tr -d '\r' >&2
    fail "$3" "msiexec $1 $(basename "$2") exited with $status"
    return 1
  fi
}

# The zip: one folder flashtx-VERSION, which is all one needs to run it.
unzip -q "$zip" -d "$work/zip" || fail zip "$zip does not unpack"
unpacked="$work/zip/flashtx-$version"
(cd "$unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/zip.files"
missing=""
for file in flashtx.exe README.html LICENSE.txt flashtx.1.html examples/DEMO.PPR; do
  grep -qx "$file" "$work/zip.files" || missing="$missing $file"
done
if [ -z "$missing" ] && ! grep -qi '\.dll$' "$work/zip.files"; then
  pass "zip: flashtx-$version holds flashtx.exe and its documents, no DLL"
else
  show "$work/zip.files"
  fail zip "flashtx-$version lacks:${missing:- nothing} (or holds a DLL)"
fi
expect_version zip "C:\\flashtx-install-test\\zip\\flashtx-$version\\flashtx.exe"

# The MSI.
path_before=$(system_path)
if msiexec /i "$msi" install; then
  if [ -d "$installed" ]; then
    (cd "$installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/msi.files"
    if diff -u "$work/zip.files" "$work/msi.files" >"$work/files.diff" &&
      (cd "$installed" && while read -r file; do cmp -s "$file" "$unpacked/$file" || exit 1; done) \
        <"$work/msi.files"; then
      pass "msi: C:\\Program Files\\flashtx holds what the zip holds, byte for byte"
    else
      show "$work/files.diff"
      fail msi "C:\\Program Files\\flashtx does not hold the zip's files as they are (- zip, + installed)"
    fi
  else
    fail msi "no C:\\Program Files\\flashtx after the install"
  fi
  exe='C:\Program Files\flashtx\flashtx.exe'
  expect_version installed "$exe"
  run installed-help "$exe" --help
  if [ "$status" -eq 0 ] && grep -q '^usage: flashtx ' "$work/installed-help.out"; then
    pass "installed: --help shows the usage"
  else
    show "$work/installed-help.out" "$work/installed-help.err"
    fail installed-help "--help exited with $status, or shows no \"usage: flashtx\" line"
  fi
  # The folder is added at the end of what the PATH held.
  path=$(system_path)
  folder='C:\Program Files\flashtx'
  case "$path" in
    "${path_before%;};$folder\\" | "${path_before%;};$folder")
      pass "msi: the system's PATH ends with C:\\Program Files\\flashtx, what it held before kept"
      ;;
    *) fail path "the system's PATH was \"$path_before\", is \"$path\"" ;;
  esac
  # A program started after the install finds flashtx by the PATH.
  expect_version installed-path cmd /c flashtx
  if [ "$(listed | wc -l)" -eq 1 ]; then
    pass "msi: flashtx listed among the installed programs"
  else
    fail listed "flashtx is not listed once among the installed programs: $(listed)"
  fi
  # Installed for every user: the product is the machine's, not the current user's.
  if wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
    grep -q '^ *ProductName *REG_SZ *flashtx$'; then
    pass "msi: installed for every user of the machine"
  else
    fail per-machine "flashtx is not among the machine's products (HKLM\\Software\\Classes\\Installer\\Products)"
  fi

  # A newer build of the package: the same MSI as version x.y.(z+1), with a product code and
  # a package code of its own and the older versions to replace, as a new build has. It
  # replaces the one installed.
  newer_version=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
  newer="$work/flashtx-$newer_version-x64.msi"
  cp "$msi" "$newer"
  guid() { python3 -c 'import uuid; print("{%s}" % str(uuid.uuid4()).upper())'; }
  # The Upgrade table's versions are keys of its rows: the rows are taken out, their versions
  # changed, and put back.
  msiinfo export "$msi" Upgrade | tr -d '\r' |
    awk -F '\t' -v OFS='\t' -v old="$version" -v new="$newer_version" \
      'NR > 3 { if ($2 == old) $2 = new; if ($3 == old) $3 = new } { print }' >"$work/Upgrade.idt"
  before=$(listed)
  if ! msibuild "$newer" -i "$work/Upgrade.idt" \
    -q "UPDATE \`Property\` SET \`Value\` = '$newer_version' WHERE \`Property\` = 'ProductVersion'" \
    -q "UPDATE \`Property\` SET \`Value\` = '$(guid)' WHERE \`Property\` = 'ProductCode'" \
    -s flashtx "flashtx developers" "x64;1033" "$(guid)" >"$work/newer.out" 2>&1; then
    show "$work/newer.out" "$work/Upgrade.idt"
    fail upgrade "msibuild could not make the newer build"
    msiexec /x "$msi" uninstall || true
  elif msiexec /i "$newer" upgrade; then
    after=$(listed)
    if [ "$(echo "$after" | wc -l)" -eq 1 ] && [ -n "$after" ] && [ "$after" != "$before" ] &&
      [ -f "$installed/flashtx.exe" ]; then
      pass "msi: a newer build replaces the one installed"
    else
      fail upgrade "after installing $newer_version over $version: listed \"$after\" (was \"$before\")"
    fi
    msiexec /x "$newer" uninstall || true
  else
    msiexec /x "$msi" uninstall || true
  fi

  if [ -e "$installed" ]; then
    (cd "$installed" && find . | head -n 20) >&2
    fail uninstall "C:\\Program Files\\flashtx is still there after the uninstall"
  elif system_path | grep -qi 'Program Files\\flashtx'; then
    fail uninstall "the system's PATH still names the folder: $(system_path)"
  elif [ -n "$(listed)" ]; then
    fail uninstall "flashtx is still listed among the installed programs: $(listed)"
  else
    pass "msi: uninstalled, the folder, the PATH entry and the listing gone"
  fi
fi

echo "wine install: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
