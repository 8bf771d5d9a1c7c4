#!/bin/sh
# Makes the pictures of the yield report in doc/pictures/ (report-yield.svg,
# report-failures.svg) with the current program: a generated log of two days of a line's runs
# (the generator of the report's test), read by `flashtx report --html`, whose page's two
# pictures are kept as they are.
set -eu
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target flashtx
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
/usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests/tools"); import yield_report_check
yield_report_check.make_log(sys.argv[1], 4000, days=2)' "$folder/log.jsonl"
build/flashtx report --html "$folder/page.html" "$folder/log.jsonl"
/usr/bin/python3 - "$folder/page.html" <<'PY'
import re, sys
svgs = re.findall(r"<svg .*?</svg>", open(sys.argv[1], encoding="utf-8").read(), re.S)
for name, svg in zip(("report-yield", "report-failures"), svgs):
    with open("doc/pictures/%s.svg" % name, "w", encoding="utf-8") as picture:
        picture.write(svg + "\n")
PY
