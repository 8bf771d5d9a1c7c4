#!/usr/bin/env python3
"""The yield report against an independent count.

Makes a run log of RUNS runs (real log lines' shape: stations on several hosts and tags, boards
flashed once or again after a failure, runs without a unit, every kind of ending, lines that
are no run), counts it here by the report's own definitions, runs `flashtx report --json` and
`--html` on it, and compares. The page's pictures are rendered with rsvg-convert and must be
of their size and not blank. Prints what differs and exits 1, or prints the figures and 0.

usage: yield_report_check.py FLASHTX FOLDER RUNS
"""
import json
import random
import re
import struct
import subprocess
import sys
import zlib
from collections import defaultdict

CAUSES = {1: "timeout", 3: "aborted", 4: "image missing", 5: "wrong extension",
          6: "setup declined", 7: "image refused", 8: "power-cycle timeout", 9: "image ended",
          10: "image changed", 64: "usage error", 74: "device unavailable"}


def cause(run):
    status = run["exit_status"]
    if status == 2:
        code = run.get("device_error")
        return "device error %d" % code if isinstance(code, int) else "device error"
    if status in CAUSES:
        return CAUSES[status]
    if 128 < status < 192:
        return "signal %d" % (status - 128)
    return "exit status %d" % status


def make_log(path, runs, seed=31, days=30):
    random.seed(seed)
    images = [("%064x" % random.getrandbits(256), "BOOT%d.PPR" % i) for i in range(3)]
    stations = [("line%d" % (i % 3), "fixture-%d" % i if i % 4 else None) for i in range(12)]
    next_unit = 100000
    retry_units = []
    with open(path, "w") as log:
        for n in range(runs):
            if n % 997 == 0:
                log.write("not a run\n" if n % 2 else '{"half": \n')
            if retry_units and random.random() < 0.3:
                unit = retry_units.pop(random.randrange(len(retry_units)))
            elif random.random() < 0.05:
                unit = None
            else:
                unit = "SN%d" % next_unit
                next_unit += 1
            status = random.choices([0, 1, 2, 3, 7, 8, 74, 143], [85, 4, 4, 1, 2, 2, 1, 1])[0]
            if status != 0 and unit is not None and random.random() < 0.8:
                retry_units.append(unit)
            sha, image_path = random.choice(images)
            host, tag = random.choice(stations)
            total = 40
            sent = total if status == 0 else random.randint(0, total)
            erase = random.randint(0, 3) if sent else 0
            no_reply = random.randint(0, 2) if sent else 0
            tries = sent + erase + no_reply + random.randint(0, 1)
            hour = n * 24 * days // runs
            run = {
                "log_version": 3, "version": "1.0.0", "mode": "batch", "host": host, "tag": tag,
                "unit": unit,
                "start": "2026-12-%02dT%02d:%02d:00.000+01:00" % (1 + hour // 24, hour % 24,
                                                               n % 60),
                "end": "2026-12-01T00:00:00.000+01:00", "duration_s": 5.2,
                "image": {"path": image_path, "absolute_path": None, "size": 1300,
                          "sha256": sha, "changed": None, "start_address": 0},
                "lines_sent": sent, "lines_total": total, "port": None, "setup": None,
                "outcome": "x", "exit_status": status,
                "device_error": random.randint(1, 7) if status == 2 else None,
                "line": sent if status != 0 else total,
                "counts": {"reset_tries": 1, "tries": tries, "no_reply": no_reply,
                           "checksum_errors": 0, "erase_pauses": erase, "received_early": 0},
            }
            log.write(json.dumps(run) + "\n")


def count(path):
    groups = {d: defaultdict(lambda: {"runs": 0, "complete": 0, "boards": set(), "anon": 0,
                                      "first_boards": 0, "first_pass": 0, "final_pass": 0,
                                      "lines_sent": 0, "retries": 0, "no_reply": 0,
                                      "failures": defaultdict(int),
                                      "failures_by_line": defaultdict(int)})
              for d in ("image", "station", "hour", "all")}
    first_run = {}
    ever = set()
    skipped = 0
    with open(path) as log:
        for text in log:
            try:
                run = json.loads(text)
            except ValueError:
                skipped += 1
                continue
            if not isinstance(run, dict) or "exit_status" not in run:
                skipped += 1
                continue
            keys = {"image": run["image"]["sha256"],
                    "station": run["host"] + ("/" + run["tag"] if run["tag"] else ""),
                    "hour": run["start"][:13], "all": ""}
            complete = run["exit_status"] == 0
            c = run["counts"]
            for d, key in keys.items():
                g = groups[d][key]
                g["runs"] += 1
                g["complete"] += complete
                g["lines_sent"] += run["lines_sent"]
                g["retries"] += max(0, c["tries"] - run["lines_sent"] - c["erase_pauses"])
                g["no_reply"] += c["no_reply"]
                if not complete:
                    g["failures"][cause(run)] += 1
                    if run["line"] > 0:
                        g["failures_by_line"][str(run["line"])] += 1
                if run["unit"]:
                    g["boards"].add(run["unit"])
                else:
                    g["anon"] += 1
                    g["first_boards"] += 1
                    g["first_pass"] += complete
                    g["final_pass"] += complete
            if run["unit"]:
                first_run.setdefault(run["unit"], (keys, complete))
                if complete:
                    ever.add(run["unit"])
    for unit, (keys, complete) in first_run.items():
        for d, key in keys.items():
            g = groups[d][key]
            g["first_boards"] += 1
            g["first_pass"] += complete
            g["final_pass"] += unit in ever
    result = {}
    for d, by_key in groups.items():
        result[d] = {}
        for key, g in by_key.items():
            g = dict(g)
            g["boards"] = len(g["boards"]) + g.pop("anon")
            g["failures"] = dict(g["failures"])
            g["failures_by_line"] = dict(g["failures_by_line"])
            result[d][key] = g
    return result, skipped


def png_pixels(data):
    """Width, height, bytes a pixel and the rows of an 8-bit RGB or RGBA, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def check_page(page, folder):
    """Each inline SVG of the page, rendered: its size, and ink on it in several colours."""
    problems = []
    html = open(page, encoding="utf-8").read()
    if "<script" in html or "http://" in html.replace("http://www.w3.org/2000/svg", ""):
        problems.append("the page has a script or reaches the network")
    svgs = re.findall(r"<svg .*?</svg>", html, re.S)
    if len(svgs) != 2:
        problems.append("%d pictures on the page, not 2" % len(svgs))
    for i, svg in enumerate(svgs):
        png = subprocess.run(["rsvg-convert", "-f", "png"], input=svg.encode(),
                             capture_output=True, check=True).stdout
        open("%s/picture-%d.png" % (folder, i), "wb").write(png)
        width, height, channels, rows = png_pixels(png)
        declared = re.search(r'width="(\d+)" height="(\d+)"', svg)
        if (width, height) != (int(declared.group(1)), int(declared.group(2))):
            problems.append("picture %d is %dx%d, not %sx%s" % (i, width, height,
                                                                declared.group(1),
                                                                declared.group(2)))
        colours, inked = set(), 0
        for row in rows:
            for x in range(0, len(row), channels):
                pixel = row[x:x + channels]
                colours.add(pixel)
                inked += pixel[:3] != b"\xff\xff\xff"
        if len(colours) < 4 or inked < width * height // 100:
            problems.append("picture %d is blank: %d colours, %d pixels inked" %
                            (i, len(colours), inked))
    return problems


def main():
    flashtx, folder, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    log = folder + "/log.jsonl"
    make_log(log, runs)
    expected, skipped = count(log)
    timed = subprocess.run(["/usr/bin/time", "-f", "%M", flashtx, "report", "--json", "--html",
                            folder + "/page.html", log], capture_output=True, text=True)
    if timed.returncode != 0:
        print("flashtx report ended with", timed.returncode, timed.stderr)
        return 1
    kilobytes = int(timed.stderr.strip().splitlines()[-1])
    report = json.loads(timed.stdout)
    problems = []
    fields = ("runs", "complete", "boards", "first_boards", "first_pass", "final_pass",
              "lines_sent", "retries", "no_reply", "failures", "failures_by_line")
    for field in fields:
        if report[field] != expected["all"][""][field]:
            problems.append("all runs: %s %r, counted %r" % (field, report[field],
                                                            expected["all"][""][field]))
    if report["lines_skipped"] != skipped:
        problems.append("lines skipped %d, counted %d" % (report["lines_skipped"], skipped))
    for d in ("image", "station", "hour"):
        rows = {row[d]: row for row in report["by_" + d]}
        if set(rows) != set(expected[d]):
            problems.append("%s groups differ: %s" % (d, sorted(set(rows) ^ set(expected[d]))))
            continue
        for key, counted in expected[d].items():
            for field in fields:
                if rows[key][field] != counted[field]:
                    problems.append("%s %s: %s %r, counted %r" % (d, key, field,
                                                                  rows[key][field],
                                                                  counted[field]))
            share = counted["first_pass"] / counted["first_boards"] if counted["first_boards"] else 0
            if abs(rows[key]["first_pass_yield"] - share) > 1e-6:
                problems.append("%s %s: first-pass yield %r, counted %r" %
                                (d, key, rows[key]["first_pass_yield"], share))
    problems += check_page(folder + "/page.html", folder)
    for problem in problems[:40]:
        print(problem)
    print("%d runs, %d boards, %d KiB at most" % (report["runs"], report["boards"], kilobytes))
    print("max_rss_kib", kilobytes)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
