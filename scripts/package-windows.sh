#!/bin/sh
# Packages the Windows build: builds flashtx.exe in a Windows build folder (cmake --preset
# windows) and makes, in dist/,
#
#   flashtx-VERSION-windows-x64.zip   a folder flashtx-VERSION: flashtx.exe and its documents
#   flashtx-VERSION-x64.msi           the same, installed in "C:\Program Files\flashtx" for every
#                                     user, the folder on the system's PATH
#
# The documents: README.html (the README, with the pictures it shows and the pages it links),
# the man pages as HTML (flashtx.1.html, ...), LICENSE.txt, and the demo image in examples\.
# flashtx.exe is linked statically and needs no DLL beside it. The version is the project's,
# as the build folder's CMake cache has it. Prints the two packages' paths.
#
#   ./scripts/package-windows.sh [BUILD_DIR]       (build-windows by default)
set -eu
build=$(cd "${1:-$(dirname "$0")/../build-windows}" && pwd)
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run windows

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "package-windows: $build is no CMake build folder (cmake --preset windows)" >&2
  exit 1
fi
cmake --build "$build" --target flashtx >"$build/package-windows.log" 2>&1 || {
  grep -v '^\[[0-9]*/[0-9]*\] ' "$build/package-windows.log" >&2
  echo "package-windows: flashtx.exe does not build in $build" >&2
  exit 1
}
# A Windows program starts with the DOS header's "MZ"; a Linux build folder makes an ELF file.
if [ "$(head -c 2 "$build/flashtx.exe" 2>/dev/null)" != MZ ]; then
  echo "package-windows: $build/flashtx.exe is no Windows program: $build is no Windows build" >&2
  exit 1
fi

name=flashtx-$version
work="$build/package-windows"
stage="$work/$name"
rm -rf "$work"
mkdir -p "$stage/bench" "$stage/doc/pictures" "$stage/examples" dist

# Without the debugging information of the RelWithDebInfo build, as the Debian package's programs
# are: a tenth of the size.
x86_64-w64-mingw32-strip -o "$stage/flashtx.exe" "$build/flashtx.exe"
# The text files with the line ends that every Windows editor shows.
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"

# The README and the pages it links, as on GitHub (cmark-gfm), with its pictures.
markdown_page() {
  cmark-gfm -e table -e autolink -e strikethrough -e tagfilter "$1" |
    python3 packaging/windows/doc_html.py page "$2" >"$3"
}
markdown_page README.md "flashtx $version" "$stage/README.html"
markdown_page bench/README.md "flashtx $version: performance" "$stage/bench/README.html"
cp doc/pictures/*.svg "$stage/doc/pictures/"

# The man pages: roff from scdoc, HTML from mandoc.
for source in doc/*.scd; do
  page=$(basename "$source" .scd)
  scdoc <"$source" >"$work/$page"
  mandoc -Thtml -Werror,stop -Oman=%N.%S.html "$work/$page" >"$stage/$page.html"
done

cp examples/DEMO.PPR examples/DEMO.cfg examples/demo.c "$stage/examples/"
python3 packaging/windows/doc_html.py check "$stage"

zip="dist/$name-windows-x64.zip"
rm -f "$zip"
(cd "$work" && find "$name" -type f | LC_ALL=C sort | zip -X -q -@ "$OLDPWD/$zip")

# The MSI: flashtx.exe from flashtx.wxs, the documents listed by wixl-heat from the same
# folder.
msi="dist/$name-x64.msi"
find "$stage" -type f ! -name flashtx.exe | LC_ALL=C sort |
  wixl-heat --prefix "$stage/" --directory-ref INSTALLDIR --component-group Docs --var var.Stage \
    --win64 >"$work/docs.wxs"
rm -f "$msi"
# wixl takes the files' sources relative to the folder it runs in.
(cd "$work" && wixl -a x64 -D Win64=yes -D Version="$version" -D Stage="$name" \
  -o "$OLDPWD/$msi" "$OLDPWD/packaging/windows/flashtx.wxs" docs.wxs)
# wixl has no Environment element: the PATH entry goes into the Environment table here, with
# the standard actions that write it on install and take it out again on uninstall. "=-*PATH":
# set on install, removed on uninstall, the system's variable; "[~];" appends to it.
msibuild "$msi" \
  -q "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL,
      \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE,
      \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)" \
  -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
      VALUES ('PathFlashtx', '=-*PATH', '[~];[INSTALLDIR]', 'FlashtxExe')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
      VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
      VALUES ('WriteEnvironmentStrings', 5200)"

echo "$zip"
echo "$msi"
