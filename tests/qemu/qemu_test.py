#!/usr/bin/env python3
"""flashtx on a real serial driver: a QEMU guest with 16550A UARTs.

Boots a small x86-64 guest (TCG) once, with the guest's ttyS1 wired by QEMU's tty backend to a
host pseudo-terminal on which flashtx-sim answers, and runs the real flashtx there on
/dev/ttyS1 in a series of scenarios. Before each scenario the host starts a fresh
flashtx-sim with that scenario's options and moves ttyS1 onto it (QMP chardev-change). In
the guest a sampler holds ttyS1 open and samples what the Linux 8250 driver holds (line
settings, RTS and DTR, counters, serial flags); a small terminal driver plays the keys.

Checks: the outcome and exit status; the flash of the simulated device against the image;
the line settings the driver held while the addressed reset and the transfer went over the
line; RTS off while a line is sent and on while the reply comes in; DTR on while the line is
in use; ASYNC_LOW_LATENCY while open; the port's settings, modem lines, flags and `stty -a`
the same after the run as before; `--list-ports`; and, in an strace of one run, that RTS is
raised only after the driver said the transmitter is empty.

Exit status 0 when every check passed, 1 when one failed, 77 (skipped) when QEMU cannot run
here at all: no qemu-system-x86_64, or no readable kernel image.
"""

import argparse
import base64
import collections
import glob
import gzip
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

SKIP = 77
TRANSFER_LINE = (38400, 7, "E", 1)
# A sample pair further apart than this can hide a whole reply (at least 13 characters, 3.4 ms
# at 38400 baud) and the start of the next line; closer pairs cannot.
REPLY_GAP_MICROS = 2000
GUEST_SECONDS = 170

# The outcome texts of the message boxes, as they show on the screen.
COMPLETE = "FILE TRANSFER COMPLETE"
PRESS_A_KEY = "!! PRESS A KEY !!"


class Scenario:
    def __init__(self, name, setup, sim, exit_status, steps, setup_line=None, complete=False,
                 strace=False):
        self.name = name
        self.setup = setup  # the setup file's six fields
        self.sim = sim  # flashtx-sim options
        self.exit_status = exit_status
        self.steps = steps  # the terminal driver's steps
        self.setup_line = setup_line  # (baud, data bits, parity, stop bits) of the setup
        self.complete = complete
        self.strace = strace


def outcome(text):
    return ["wait " + text, "wait " + PRESS_A_KEY, "send x", "exit"]


# The device answers a line 25 ms after its line feed, as a device that programs the record
# first: an answer at once would race flashtx's turnaround in the slow guest.
ANSWERS = ["--latency", "25ms"]

SCENARIOS = [
    # The three line settings of the addressed reset, each with a complete transfer.
    Scenario("line-9600-7N1", setup="00 03 00 00 00 1", sim=["--line", "9600-7N1"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(9600, 7, "N", 1),
             complete=True),
    Scenario("line-9600-8O2", setup="05 03 02 01 01 1",
             sim=["--peripheral", "5", "--line", "9600-8O2", "--erase", "off"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(9600, 8, "O", 2),
             complete=True),
    Scenario("line-19200-8E2", setup="42 04 01 01 01 1",
             sim=["--peripheral", "42", "--line", "19200-8E2", "--erase", "off"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(19200, 8, "E", 2),
             complete=True),
    # The other endings: a device error, a timeout, ESC.
    Scenario("device-error", setup="00 03 00 00 00 1",
             sim=["--error", "4@3", "--erase", "off"] + ANSWERS, exit_status=2,
             steps=outcome("FLASH PROGRAMMING ERROR"), setup_line=(9600, 7, "N", 1)),
    # Reply 1 answers the reset, reply 2 line 1; the five tries of line 2 get none.
    Scenario("timeout", setup="00 03 00 00 00 1",
             sim=["--drop", "3-7", "--erase", "off"] + ANSWERS, exit_status=1,
             steps=outcome("TIMEOUT ERROR"), setup_line=(9600, 7, "N", 1)),
    Scenario("esc-abort", setup="00 03 00 00 00 1", sim=["--latency", "40ms", "--erase", "off"],
             exit_status=3,
             steps=["wait FILE NAME : ", "sleep 300", "esc"] + outcome("PROGRAMMATION ABORTED"),
             setup_line=(9600, 7, "N", 1)),
    # The order of the calls on the port, from an strace of a complete run.
    Scenario("strace", setup="00 03 00 00 00 1", sim=["--erase", "off"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(9600, 7, "N", 1),
             complete=True, strace=True),
]


def skip(reason):
    print("SKIPPED: QEMU cannot run here: " + reason)
    sys.exit(SKIP)


def find_kernel(given):
    if given:
        return given if os.access(given, os.R_OK) else None
    candidates = [k for k in glob.glob("/boot/vmlinuz-*") if os.access(k, os.R_OK)]

    def version(path):
        return [int(p) if p.isdigit() else 0 for p in re.split(r"[.-]", path.split("vmlinuz-")[1])]

    return max(candidates, key=version) if candidates else None


# --- the image -------------------------------------------------------------------------------

def make_image(records=48, size=32, base=0x0400):
    """S1 records of size data bytes from base, and the S9 end record; the flash they give."""
    lines, flash = [], bytearray()
    for i in range(records):
        address = base + i * size
        data = bytes((address * 7 + k * 13 + i) & 0xFF for k in range(size))
        record = bytes([size + 3, address >> 8, address & 0xFF]) + data
        lines.append("S1" + record.hex().upper() + "%02X" % (~sum(record) & 0xFF))
        flash += data
    lines.append("S9030000FC")
    return lines, bytes(flash)


# --- the initramfs ---------------------------------------------------------------------------

def copy_file(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)  # follows symbolic links
    shutil.copymode(source, target)


def copy_program(root, source, target):
    """A program and the shared libraries that ldd lists for it, each at its own path."""
    copy_file(source, root + target)
    listing = subprocess.run(["ldd", source], capture_output=True, text=True)
    for line in listing.stdout.splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match and not os.path.exists(root + match.group(1)):
            copy_file(match.group(1), root + match.group(1))


def find_program(name, extra=()):
    found = shutil.which(name)
    if found:
        return found
    for folder in extra:
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


def find_terminfo(name):
    for folder in ("/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"):
        path = os.path.join(folder, name[0], name)
        if os.path.exists(path):
            return path
    return None


def build_initramfs(work, args, image_lines):
    root = os.path.join(work, "root")
    for folder in ("bin", "dev", "proc", "sys", "tmp", "opt/flashtx", "scenarios"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    busybox = find_program("busybox", ["/bin", "/usr/bin"])
    programs = {"stty": "/usr/bin/stty", "strace": "/usr/bin/strace",
                "setserial": "/usr/sbin/setserial"}
    missing = [n for n in ["busybox"] + list(programs)
               if not find_program(n, ["/sbin", "/usr/sbin"])]
    terminfo = find_terminfo("xterm")
    if missing or not terminfo:
        raise RuntimeError("missing in this machine (see scripts/install-deps.sh): " +
                           " ".join(missing + ([] if terminfo else ["terminfo entry xterm"])))
    copy_file(busybox, root + "/bin/busybox")
    for name, target in programs.items():
        copy_program(root, find_program(name, ["/sbin", "/usr/sbin"]), target)
    copy_program(root, args.flashtx, "/opt/flashtx/flashtx")
    copy_file(args.sampler, root + "/opt/flashtx/sampler")
    copy_file(args.drive, root + "/opt/flashtx/drive")
    copy_file(terminfo, root + "/usr/share/terminfo/x/xterm")
    copy_file(os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_init.sh"),
              root + "/init")
    os.chmod(root + "/init", 0o755)

    image = "".join(line + "\r\n" for line in image_lines)
    for s in SCENARIOS:
        folder = os.path.join(root, "scenarios", s.name)
        os.makedirs(folder)
        with open(os.path.join(folder, "IMAGE.PPR"), "w", newline="") as f:
            f.write(image)
        with open(os.path.join(folder, "IMAGE.cfg"), "w", newline="") as f:
            f.write(s.setup + "\r\n\x1a")
        with open(os.path.join(folder, "steps"), "w") as f:
            f.write("".join(step + "\n" for step in s.steps))
        environment = "ASAN_OPTIONS=detect_leaks=0" if s.strace else ""
        with open(os.path.join(folder, "scenario.env"), "w") as f:
            f.write('ARGS="--com2 /dev/ttyS1 IMAGE.PPR"\nSTRACE=%d\nENVIRONMENT="%s"\n'
                    % (1 if s.strace else 0, environment))
    with open(os.path.join(root, "scenarios", "order"), "w") as f:
        f.write("".join(s.name + "\n" for s in SCENARIOS))

    initrd = os.path.join(work, "initrd.cpio")
    with open(initrd, "wb") as out:
        subprocess.run("find . | cpio -o -H newc --quiet", shell=True, cwd=root, stdout=out,
                       check=True)
    return initrd


# --- the host side of ttyS1 -----------------------------------------------------------------

class Device:
    """A flashtx-sim on its own pseudo-terminal, the device side of ttyS1 for one scenario."""

    def __init__(self, binary, options, work, name):
        self.flash_file = os.path.join(work, name + ".flash")
        self.errors = open(os.path.join(work, name + ".sim-errors"), "w+")
        self.process = subprocess.Popen([binary] + options + ["--flash-out", self.flash_file],
                                        stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            raise RuntimeError("flashtx-sim %s printed no pseudo-terminal" % options)
        # QEMU's tty backend sets OPOST on the pseudo-terminal it opens and leaves ONLCR as it
        # finds it: without this every line feed of the guest would arrive as CR LF.
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        attributes = termios.tcgetattr(fd)
        attributes[1] &= ~termios.ONLCR
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
        os.close(fd)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.errors.seek(0)
        text = self.errors.read()
        self.errors.close()
        flash = None
        if os.path.exists(self.flash_file):
            with open(self.flash_file, "rb") as f:
                flash = f.read()
        return flash, text


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.socket = socket.socket(socket.AF_UNIX)
                self.socket.connect(path)
                break
            except OSError:
                self.socket.close()
                if time.monotonic() > deadline:
                    raise RuntimeError("QEMU's QMP socket did not open")
                time.sleep(0.05)
        self.file = self.socket.makefile("rw")
        self.file.readline()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            answer = json.loads(self.file.readline())
            if "error" in answer:
                raise RuntimeError("QMP %s: %s" % (name, answer["error"]))
            if "return" in answer:
                return answer["return"]


# --- the run ---------------------------------------------------------------------------------

def run_guest(work, args, qemu, kernel, initrd):
    """Boots the guest and serves its scenarios. Returns the files it sent and per scenario the
    simulated device's flash and messages."""
    socket_path = os.path.join(work, "qmp")
    command = [qemu, "-accel", "tcg", "-smp", "2", "-m", "512", "-nodefaults",
               "-no-reboot", "-display", "none", "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 loglevel=1 panic=-1",
               "-serial", "stdio", "-chardev", "null,id=com2", "-serial", "chardev:com2",
               "-serial", "null", "-serial", "null",
               "-qmp", "unix:%s,server=on,wait=off" % socket_path]
    start = time.monotonic()
    deadline = start + GUEST_SECONDS
    console_log = open(os.path.join(work, "console.log"), "w")
    qemu_errors = open(os.path.join(work, "qemu-errors.log"), "w+")
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=qemu_errors)
    lines = queue.Queue()

    def read_console():
        for raw in process.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\r\n").replace("\r", "")
            console_log.write(text + "\n")
            lines.put(text)
        lines.put(None)

    threading.Thread(target=read_console, daemon=True).start()
    files, devices, timings = {}, {}, {}
    device = None
    problem = None
    try:
        qmp = Qmp(socket_path, deadline)
        current_file, chunks = None, []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                problem = "the guest did not finish within %d s" % GUEST_SECONDS
                break
            try:
                line = lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                problem = "QEMU ended before the guest finished"
                break
            if current_file is not None:
                if line == "@@EOF":
                    files[current_file] = gzip.decompress(base64.b64decode("".join(chunks)))
                    current_file = None
                else:
                    chunks.append(line.strip())
            elif line.startswith("@@FILE "):
                current_file, chunks = line[7:].strip(), []
            elif line.startswith("@@BOOTED"):
                timings["boot"] = time.monotonic() - start
            elif line.startswith("@@READY "):
                name = line[8:].strip()
                scenario = next(s for s in SCENARIOS if s.name == name)
                device = Device(args.sim, scenario.sim, work, name)
                qmp.command("chardev-change", id="com2",
                            backend={"type": "serial", "data": {"device": device.path}})
                timings[name] = time.monotonic()
                process.stdin.write(b"go\n")
                process.stdin.flush()
            elif line.startswith("@@DONE "):
                name = line[7:].strip()
                devices[name] = device.stop()
                device = None
                timings[name] = time.monotonic() - timings[name]
            elif line.startswith("@@ALLDONE"):
                break
    except (RuntimeError, OSError) as error:
        problem = str(error)
    finally:
        if device is not None:
            device.stop()
        try:
            process.wait(0 if problem else 15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        console_log.close()
    timings["total"] = time.monotonic() - start
    if problem:
        qemu_errors.seek(0)
        with open(os.path.join(work, "console.log")) as f:
            tail = f.read()[-3000:]
        problem += "\nQEMU: %s\nlast console output:\n%s" % (qemu_errors.read().strip(), tail)
    return files, devices, timings, problem


# --- what the sampler saw --------------------------------------------------------------------

class Samples:
    def __init__(self, text):
        self.records, self.before, self.after, self.stats = [], {}, {}, {}
        for line in text.splitlines():
            kind, _, rest = line.partition(" ")
            fields = dict(f.split("=", 1) for f in rest.split())
            if kind == "R":
                self.records.append({k: (v if k == "pa" else int(v)) for k, v in fields.items()})
            elif kind == "BEFORE":
                self.before = fields
            elif kind == "AFTER":
                self.after = fields
            elif kind == "STATS":
                self.stats = {k: int(v) for k, v in fields.items()}

    def count(self):
        return sum(r["n"] for r in self.records)


def line_of(record):
    return (record["sp"], record["cs"], record["pa"], record["st"])


def describe_line(line):
    return "%d %d%s%d" % line


class Activity:
    """Bytes that moved between two consecutive sample records, and the line settings the
    driver held on both sides (the same, or ambiguous when the settings changed too)."""

    def __init__(self, index, a, b):
        self.index = index  # between records index and index + 1
        self.a, self.b = a, b
        self.tx = b["tx"] - a["tx"]
        self.rx = b["rx"] - a["rx"]
        self.line = line_of(a) if line_of(a) == line_of(b) else None


def activities(records):
    found = []
    for i in range(len(records) - 1):
        a, b = records[i], records[i + 1]
        if a["tx"] != b["tx"] or a["rx"] != b["rx"]:
            found.append(Activity(i, a, b))
    return found


# --- the checks ------------------------------------------------------------------------------

class Report:
    def __init__(self):
        self.failures = 0

    def check(self, scenario, what, ok, detail=""):
        print("%s %s: %s%s" % ("ok  " if ok else "FAIL", scenario, what,
                               (" -- " + detail) if detail and not ok else ""))
        if not ok:
            self.failures += 1
        return ok


def check_line_settings(report, s, samples, image_bytes):
    found = activities(samples.records)
    at = collections.defaultdict(lambda: [0, 0])
    ambiguous = []
    for a in found:
        if a.line is None:
            ambiguous.append(a)
        else:
            at[a.line][0] += a.tx
            at[a.line][1] += a.rx
    moved = ", ".join("%s: %d sent %d received" % (describe_line(k), v[0], v[1])
                      for k, v in sorted(at.items()))
    other = [k for k in at if k not in (s.setup_line, TRANSFER_LINE)]
    report.check(s.name, "bytes moved only at the setup's line (%s) and the transfer's (%s)"
                 % (describe_line(s.setup_line), describe_line(TRANSFER_LINE)),
                 not other, "driver held: " + moved)
    report.check(s.name, "the device's answer to the addressed reset came in while the driver "
                 "held %s" % describe_line(s.setup_line), at[s.setup_line][1] > 0,
                 "driver held: " + moved)
    big = [a for a in ambiguous if a.tx > 80 or a.rx > 16]
    report.check(s.name, "the line settings never changed while more than one line moved",
                 not big, "; ".join("%s -> %s: %d sent %d received" % (
                     describe_line(line_of(a.a)), describe_line(line_of(a.b)), a.tx, a.rx)
                     for a in big))
    if s.complete:
        report.check(s.name, "the image went over the line at %s" % describe_line(TRANSFER_LINE),
                     at[TRANSFER_LINE][0] >= image_bytes - 80 and at[TRANSFER_LINE][1] > 0,
                     "%d of the image's %d bytes sent at %s" % (
                         at[TRANSFER_LINE][0], image_bytes, describe_line(TRANSFER_LINE)))


def phase_records(records, found, line):
    """The records between the first and the last byte movement at the given line settings."""
    indices = [a.index for a in found if a.line == line or line_of(a.b) == line]
    if not indices:
        return []
    return records[indices[0] + 1:indices[-1] + 1]


def check_modem_lines(report, s, samples):
    records = samples.records
    found = activities(records)
    # A reply character that arrived while RTS was off on both sides of it, with no byte sent
    # in between and too little time for RTS to have gone on and off again.
    late = [a for a in found if a.rx > 0 and a.tx == 0 and a.a["rts"] == 0 and a.b["rts"] == 0
            and a.b["t"] - (a.a["t"] + a.a["d"]) < REPLY_GAP_MICROS]
    report.check(s.name, "RTS on whenever the device's reply came in", not late,
                 "%d times reply characters arrived with RTS off, first at %.1f ms (rx %d -> %d)"
                 % (len(late), late[0].b["t"] / 1000, late[0].a["rx"], late[0].b["rx"])
                 if late else "")
    for line, label in ((s.setup_line, "the addressed reset"), (TRANSFER_LINE, "the transfer")):
        phase = phase_records(records, found, line)
        dtr_off = [r for r in phase if r["dtr"] == 0]
        count = sum(r["n"] for r in phase)
        report.check(s.name, "DTR on all through %s (%d samples)" % (label, count),
                     bool(phase) and not dtr_off,
                     "no bytes moved at %s" % describe_line(line) if not phase else
                     "%d samples with DTR off, first at %.1f ms" % (
                         sum(r["n"] for r in dtr_off), dtr_off[0]["t"] / 1000) if dtr_off else "")
    transfer = phase_records(records, found, TRANSFER_LINE)
    rts_off = sum(r["n"] for r in transfer if r["rts"] == 0 and r["dtr"] == 1)
    rts_on = sum(r["n"] for r in transfer if r["rts"] == 1)
    if s.complete:
        report.check(s.name, "RTS seen off while lines were sent and on while replies were "
                     "awaited", rts_off > 0 and rts_on > rts_off,
                     "%d samples RTS off, %d RTS on during the transfer" % (rts_off, rts_on))
    disagree = sum(r["n"] for r in records if r["rts"] != r["prts"] or r["dtr"] != r["pdtr"])
    # How long after a line had gone to the UART RTS was on again (the UART in QEMU sends at once).
    turnaround = []
    for a in found:
        if a.tx > 0 and line_of(a.b) == TRANSFER_LINE:
            on = next((r for r in records[a.index + 1:] if r["rts"] == 1), None)
            if on is not None:
                turnaround.append((on["t"] - a.b["t"]) / 1000)
    if turnaround:
        turnaround.sort()
        print("info %s: RTS on again %.1f ms (median) and at most %.1f ms after a line went to "
              "the UART" % (s.name, turnaround[len(turnaround) // 2], turnaround[-1]))
    # Between the phases the port is closed and opened again (MCR 0 first in both): DTR drops.
    drops, longest = 0, 0
    if found:
        held = records[found[0].index + 1:found[-1].index + 2]
        for i, r in enumerate(held[:-1]):
            if r["dtr"] == 0 and (i == 0 or held[i - 1]["dtr"] == 1):
                end = next((x for x in held[i + 1:] if x["dtr"] == 1), held[-1])
                drops += 1
                longest = max(longest, end["t"] - r["t"])
    print("info %s: DTR seen off %d times between the first and the last byte, for up to "
          "%.1f ms" % (s.name, drops, longest / 1000))
    print("info %s: %d samples in %.1f s (%.0f a second); RTS off in %d, on in %d of the "
          "transfer's; /proc and TIOCMGET differ in %d" % (
              s.name, samples.count(), samples.stats.get("micros", 0) / 1e6,
              samples.count() / max(samples.stats.get("micros", 1) / 1e6, 1e-6),
              rts_off, rts_on, disagree))


def check_flags_and_restore(report, s, samples, files):
    records = samples.records
    found = activities(records)
    if found:
        held = records[found[0].index + 1:found[-1].index + 1]
        without = [r for r in held if r["ll"] == 0]
        report.check(s.name, "ASYNC_LOW_LATENCY set while flashtx had the port in use",
                     bool(held) and not without, "%d of %d samples without it" % (
                         sum(r["n"] for r in without), sum(r["n"] for r in held)))
    changed = ["%s %s -> %s" % (k, samples.before.get(k), samples.after.get(k))
               for k in sorted(set(samples.before) | set(samples.after))
               if samples.before.get(k) != samples.after.get(k)]
    report.check(s.name, "the port's termios, DTR and RTS, serial flags and exclusive flag as "
                 "they were", bool(samples.before) and bool(samples.after) and not changed,
                 "; ".join(changed) if changed else "")
    before = files.get("stty-before.txt", b"").decode()
    after = files.get("stty-after.txt", b"").decode()
    report.check(s.name, "stty -a of ttyS1 the same before and after", before == after and
                 "speed" in before, "before:\n%s\nafter:\n%s" % (before, after)
                 if before != after else "")


STRACE_LINE = re.compile(r"^(?:\d+ )?[\d:.]+ (\w+)\((.*)\) += (-?\d+|\?)")


def strace_events(text):
    """The calls on ttyS1's descriptor: (name, arguments after the descriptor, result)."""
    fd, events = None, []
    for line in text.splitlines():
        match = STRACE_LINE.match(line)
        if not match:
            continue
        call, arguments, result = match.groups()
        if call == "openat" and '"/dev/ttyS1"' in arguments and result.isdigit():
            fd = int(result)
            continue
        head, _, rest = arguments.partition(", ")
        if fd is None or head != str(fd):
            continue
        if call == "close":
            fd = None
        events.append((call, rest, result))
    return events


def describe_event(event):
    call, rest, result = event
    if call == "write":
        text = rest.rsplit(", ", 1)[0]
        return "write(%s) = %s" % (text, result)
    return "%s(%s) = %s" % (call, rest, result)


def check_strace(report, s, text):
    events = strace_events(text)
    if not report.check(s.name, "strace shows the calls on /dev/ttyS1", bool(events),
                        "no calls on /dev/ttyS1 found"):
        return
    rts_on = True  # the driver raises DTR and RTS when a port is opened
    sequence = []  # the calls since the last write that ended a line
    line_open, drained, awaiting_rts = False, False, None
    not_off, not_drained, not_raised, lines = [], [], [], 0
    pairs = []
    for event in events:
        call, rest, _ = event
        if call == "write":
            if not line_open:
                if rts_on:
                    not_off.append(describe_event(event))
                if awaiting_rts:
                    not_raised.append(awaiting_rts)
            line_open = not rest.rsplit(", ", 1)[0].endswith('\\n"')
            if not line_open:
                lines += 1
                sequence, drained = [describe_event(event)], False
                awaiting_rts = describe_event(event)
            continue
        if call != "ioctl":
            continue
        request, _, argument = rest.partition(", ")
        if sequence:
            sequence.append(describe_event(event))
        if request in ("TIOCSERGETLSR", "TCSBRK"):
            drained = True
        elif request in ("TIOCMSET", "TIOCMBIS", "TIOCMBIC"):
            pairs.append(request)
            raises = "TIOCM_RTS" in argument and request in ("TIOCMSET", "TIOCMBIS")
            lowers = (request == "TIOCMBIC" and "TIOCM_RTS" in argument) or (
                request == "TIOCMSET" and "TIOCM_RTS" not in argument)
            if raises and not rts_on:
                if sequence and not drained:
                    not_drained.append(" -> ".join(sequence))
                sequence = []
            if raises:
                rts_on = True
                awaiting_rts = None
            elif lowers:
                rts_on = False
    report.check(s.name, "strace: RTS off before each line is written (%d lines)" % lines,
                 lines > 0 and not not_off,
                 "%d lines written with RTS on, first: %s" % (len(not_off), not_off[0])
                 if not_off else "")
    report.check(s.name, "strace: RTS raised again after each line, before the next one",
                 not not_raised, "%d lines not followed by RTS on, first: %s" % (
                     len(not_raised), not_raised[0]) if not_raised else "")
    report.check(s.name, "strace: after the last write of a line, TIOCSERGETLSR or tcdrain "
                 "(TCSBRK) before the ioctl that raises RTS", not not_drained,
                 "%d of %d lines raised RTS without waiting for the transmitter; order seen: %s"
                 % (len(not_drained), lines, "; and last: ".join(sorted({not_drained[0],
                                                                        not_drained[-1]})))
                 if not_drained else "")
    bis_bic = [p for p in pairs if p != "TIOCMSET"]
    report.check(s.name, "strace: each change of the modem lines is one TIOCMSET",
                 not bis_bic, "%d modem-line calls, %d of them TIOCMBIS/TIOCMBIC" % (
                     len(pairs), len(bis_bic)) if bis_bic else "")


def check_list_ports(report, text):
    missing = [n for n in range(4)
               if not re.search(r"/dev/ttyS%d\b.*16550A" % n, text)]
    report.check("list-ports", "--list-ports lists /dev/ttyS0 to /dev/ttyS3 as 16550A",
                 not missing and "exit status 0" in text, text.strip() if missing else "")


def check_scenario(report, s, files, device, image_flash):
    prefix = s.name + "/"
    mine = {k[len(prefix):]: v for k, v in files.items() if k.startswith(prefix)}
    drive = mine.get("drive.txt", b"").decode(errors="replace")
    screens = mine.get("screens.txt", b"").decode(errors="replace")
    status = mine.get("exit.txt", b"?").decode().strip()
    report.check(s.name, "exit status %d" % s.exit_status, status == str(s.exit_status),
                 "exit status %s; %s\n%s" % (status, drive.strip(), screens[-2500:]))
    flash, sim_errors = device if device else (None, "")
    if s.complete:
        report.check(s.name, "the simulated device's flash equals the image",
                     flash == image_flash, "no flash written" if flash is None else
                     "%d bytes, %d expected, first difference at %d" % (
                         len(flash), len(image_flash),
                         next((i for i, (x, y) in enumerate(zip(flash, image_flash)) if x != y),
                              min(len(flash), len(image_flash)))))
    if sim_errors.strip():
        print("info %s: flashtx-sim said: %s" % (s.name, sim_errors.strip()))
    samples = Samples(mine.get("samples.txt", b"").decode())
    if not report.check(s.name, "the sampler saw the run", len(samples.records) > 2,
                        mine.get("sampler-errors.txt", b"").decode()):
        return
    if s.strace:
        check_strace(report, s, mine.get("strace.txt", b"").decode(errors="replace"))
    else:
        check_line_settings(report, s, samples, image_bytes(s))
        check_modem_lines(report, s, samples)
    check_flags_and_restore(report, s, samples, mine)


def image_bytes(_scenario):
    lines, _ = make_image()
    return sum(len(line) + 1 for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flashtx", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--sampler", required=True)
    parser.add_argument("--drive", required=True)
    parser.add_argument("--kernel", default=os.environ.get("FLASHTX_QEMU_KERNEL"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    for name in ("flashtx", "sim", "sampler", "drive"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("no qemu-system-x86_64 (Debian package qemu-system-x86)")
    kernel = find_kernel(args.kernel)
    if not kernel:
        skip("no readable kernel image /boot/vmlinuz-* (Debian package linux-image-amd64)")

    work = tempfile.mkdtemp(prefix="flashtx-qemu-")
    report = Report()
    try:
        lines, flash = make_image()
        initrd = build_initramfs(work, args, lines)
        files, devices, timings, problem = run_guest(work, args, qemu, kernel, initrd)
        if args.keep:
            for name, content in files.items():
                copy_to = os.path.join(work, "results", name)
                os.makedirs(os.path.dirname(copy_to), exist_ok=True)
                with open(copy_to, "wb") as f:
                    f.write(content)
        if "list-ports" in files:
            check_list_ports(report, files["list-ports"].decode())
        for s in SCENARIOS:
            if any(k.startswith(s.name + "/") for k in files):
                check_scenario(report, s, files, devices.get(s.name), flash)
            else:
                report.check(s.name, "ran in the guest", False, "no results")
        report.check("guest", "booted and ran every scenario", problem is None, problem or "")
        print("info timings: %s" % ", ".join("%s %.1f s" % (k, v) for k, v in timings.items()))
    finally:
        if args.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if report.failures:
        print("%d check(s) failed" % report.failures)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
