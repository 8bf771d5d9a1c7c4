#!/usr/bin/python3
"""The benchmark harness of flashtx: builds, generates the images, runs the figures B1 to B7
side by side and prints one table of them with their goals.

flashtx runs as a user runs it: the real binary in a pseudo-terminal of 80x25 whose output is
read and thrown away, against flashtx-sim on another pseudo-terminal; the key that ends the
closing message box is sent when its text shows in the output. The sim reports the ideal wire
time and the wall time of each transfer (from the first image byte it heard to the last reply
byte it wrote); the CPU time of flashtx comes from /proc/PID/schedstat (time on a processor, in
nanoseconds), sampled every few milliseconds, and its peak RSS from VmHWM. The reference client
(bench/reference_client.c) runs the same images against the same kind of sim, measured the same
way, as the yardstick of B2 and of the CPU that B3 and B7 cost.

    bench/run.sh [--quick] [--no-build] [--build-dir DIR] [--flashtx PATH] [--sim PATH] [--keep DIR]
"""

import argparse
import fcntl
import json
import os
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
FLASHTX = os.path.join(BUILD, "flashtx")
SIM = os.path.join(BUILD, "flashtx-sim")
CLIENT = os.path.join(BUILD, "bench", "flashtx-reference-client")

SETUP = b"00 03 00 00 00 0\r\n\x1a"
SETUP_NO_PERIPHERAL = b"AA 03 00 00 00 0\r\n\x1a"
TITLE_TEXT = b"ZELT FLASH FILE TRANSMITTER"
COMPLETE_TEXT = b"FILE TRANSFER COMPLETE"
POWER_CYCLE_TEXT = b"SENDING A RESET"
# The device erases a sector before its first write and the host then waits a second, as the
# protocol says: that is the device's time, not the host's, so the figures run without it.
SIM_COMMON = ["--erase=off", "--exit-after-transfer"]
SAMPLE_INTERVAL = 0.005
RUN_TIMEOUT = 120.0


class HarnessError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


# --- images ------------------------------------------------------------------------------


def s_record(kind, address, data):
    body = bytes([len(data) + 3, address >> 8, address & 0xFF]) + data
    return "S%s%s%02X\r\n" % (kind, body.hex().upper(), ~sum(body) & 0xFF)


def make_image(directory, name, records, data_bytes=32):
    """S1 records of data_bytes each from address 0, then an S9 end record; the setup file
    beside it."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name + ".PPR")
    with open(path, "w", newline="") as image:
        for i in range(records):
            address = i * data_bytes
            data = bytes((address + j * 7 + i) & 0xFF for j in range(data_bytes))
            image.write(s_record("1", address, data))
        image.write(s_record("9", 0, b""))
    with open(os.path.join(directory, name + ".cfg"), "wb") as setup:
        setup.write(SETUP)
    return path


def station_copy(image, directory, setup=SETUP):
    """Each run gets its own copy: flashtx rewrites the setup file beside the image."""
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, os.path.basename(image))
    shutil.copyfile(image, target)
    with open(os.path.splitext(target)[0] + ".cfg", "wb") as out:
        out.write(setup)
    return target


# --- processes ---------------------------------------------------------------------------


def cpu_nanos(pid):
    """Time on a processor of a live process, user and system, in nanoseconds."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def context_switches(pid):
    """Voluntary and involuntary context switches of a live process so far."""
    try:
        with open("/proc/%d/status" % pid) as f:
            total = 0
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
            return total
    except (OSError, ValueError, IndexError):
        return None


def strace_calls(path):
    """The total of system calls in the summary that `strace -c -o path` wrote."""
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    raise HarnessError("no total in the strace summary %s" % path)


def peak_rss_kb(pid):
    """The peak resident set of the program a live process runs now (VmHWM). wait4's
    ru_maxrss would not do: a child forked from this harness counts the harness's own pages
    from before its exec."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def read_report(path):
    """The last transfer the sim reported, as a dict of floats, or None."""
    try:
        with open(path) as f:
            lines = [line.split() for line in f if line.strip()]
    except OSError:
        return None
    if not lines:
        return None
    return {k: float(v) for k, v in (field.split("=") for field in lines[-1])}


class Sim:
    """flashtx-sim on its pseudo-terminal; its stdout closing tells that it ended."""

    def __init__(self, options, report):
        self.report_path = report
        self.proc = subprocess.Popen([SIM, "--report=" + report] + options,
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode().strip()
        if not first.startswith("/dev/"):
            self.proc.kill()
            raise HarnessError("flashtx-sim printed no device path: %r" % first)
        self.path = first
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.ended_at = None

    def report(self):
        return read_report(self.report_path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Terminal:
    """flashtx in a pseudo-terminal of 80x25, its output read and thrown away, except for the
    texts it is watched for."""

    def __init__(self, args, cwd):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        env = dict(os.environ, TERM="xterm-256color", LINES="25", COLUMNS="80")
        self.started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(master)
                os.chdir(cwd)
                os.login_tty(slave)
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        os.close(slave)
        self.watch(pid, master)

    def watch(self, pid, fd):
        """Starts watching the program `pid`, whose output comes from `fd`."""
        os.set_blocking(fd, False)
        self.pid = pid
        self.master = fd
        self.tail = b""
        self.seen = {}  # text -> monotonic time it first showed
        self.status = None
        self.rusage = None
        self.ended_at = None
        self.samples = []  # (monotonic, cpu nanoseconds)
        self.switch_samples = []  # (monotonic, context switches)
        self.peak_rss_kb = 0
        self.sample()

    def sample(self):
        value = cpu_nanos(self.pid)
        if value is not None:
            self.samples.append((time.monotonic(), value))
        switches = context_switches(self.pid)
        if switches is not None:
            self.switch_samples.append((time.monotonic(), switches))
        if len(self.samples) % 4 == 1:
            self.note_rss()

    def note_rss(self):
        rss = peak_rss_kb(self.pid)
        if rss is not None and len(self.samples) > 1:  # the first may be from before the exec
            self.peak_rss_kb = max(self.peak_rss_kb, rss)

    def read(self, watch):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""  # EIO: the program closed its side
        if not data:
            return
        now = time.monotonic()
        window = self.tail + data
        for text in watch:
            if text not in self.seen and text in window:
                self.seen[text] = now
        self.tail = window[-64:]

    def send(self, keys):
        try:
            os.write(self.master, keys)
        except OSError:
            pass

    def reap(self, block=False):
        if self.status is not None:
            return True
        pid, status, usage = os.wait4(self.pid, 0 if block else os.WNOHANG)
        if pid == 0:
            return False
        self.status = os.waitstatus_to_exitcode(status)
        self.rusage = usage
        self.ended_at = time.monotonic()
        return True

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.reap(block=True)

    def close(self):
        self.kill()
        os.close(self.master)

    def cpu_between(self, start, end, samples=None):
        """CPU nanoseconds spent between two monotonic times, interpolated between samples (or
        of another count sampled alike)."""
        def at(t):
            s = self.samples if samples is None else samples
            if not s or t <= s[0][0]:
                return s[0][1] if s else 0
            for (t0, c0), (t1, c1) in zip(s, s[1:]):
                if t0 <= t <= t1:
                    return c0 + (c1 - c0) * (t - t0) / (t1 - t0) if t1 > t0 else c1
            return s[-1][1]
        return at(end) - at(start)


class BatchProcess(Terminal):
    """flashtx --batch as a station runs it (or the reference client): in a session of its own
    with no terminal, standard input from /dev/null and standard output and error into one
    pipe, read and thrown away except for the texts it is watched for. Keys cannot be sent:
    nobody is there."""

    def __init__(self, args, cwd):
        read_end, write_end = os.pipe()
        self.started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                os.chdir(cwd)
                os.setsid()
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(write_end, 1)
                os.dup2(write_end, 2)
                os.execv(args[0], args)
            finally:
                os._exit(127)
        os.close(write_end)
        self.watch(pid, read_end)

    def send(self, keys):
        pass


class Station:
    """One flashtx against one sim, until the transfer ended and its box was closed."""

    def __init__(self, name, image, workdir, sim_options, setup=SETUP, until=None, batch=None,
                 client=False, strace=None):
        self.name = name
        directory = os.path.join(workdir, name)
        self.image = station_copy(image, directory, setup)
        self.sim = Sim(sim_options, os.path.join(directory, "report.txt"))
        # strace: a file for the summary of the system calls of the whole run.
        prefix = ["/usr/bin/strace", "-f", "-c", "-o", strace] if strace else []
        if client:
            # The reference client in flashtx's place, measured the same way.
            self.term = BatchProcess(prefix + [CLIENT, self.sim.path, self.image], directory)
        elif batch is None:
            self.term = Terminal(prefix + [FLASHTX, "--com1", self.sim.path, self.image],
                                 directory)
        else:
            # batch: the shared log's path.
            self.term = BatchProcess(prefix + [FLASHTX, "--batch", "--log", batch, "--com1",
                                               self.sim.path, self.image], directory)
        self.until = until  # (text, seconds): end the run that long after the text showed
        self.key_sent = None
        self.key = b"\r"
        self.done = False

    def step(self, now):
        t = self.term
        if self.sim.ended_at is None and self.sim.proc.poll() is not None:
            self.sim.ended_at = now
        if self.key_sent is None:
            if COMPLETE_TEXT in t.seen:
                self.key_sent = now
                t.send(self.key)
            elif self.until is not None:
                text, seconds = self.until
                if text in t.seen and now - t.seen[text] >= seconds:
                    self.key = b"\x1b"
                    self.key_sent = now
                    t.send(self.key)
        elif now - self.key_sent > 1.0 and t.status is None:
            t.send(self.key)  # the box drops a key typed ahead: one more, later
            self.key_sent = now
        if t.reap():
            self.done = True
        if now - t.started > RUN_TIMEOUT:
            raise HarnessError("%s: flashtx still running after %.0f s" % (self.name, RUN_TIMEOUT))

    def close(self):
        self.term.close()
        self.sim.stop()

    def transfer(self):
        """The sim's report and the CPU share of flashtx over the transfer span."""
        report = self.sim.report()
        if report is None or report.get("lines", 0) == 0:
            raise HarnessError("%s: the sim reported no transfer (flashtx exit %s)"
                               % (self.name, self.term.status))
        # A batch run shows no box, and may end before the sim's end was seen: then its own end.
        end = self.sim.ended_at or self.term.seen.get(COMPLETE_TEXT) or self.term.ended_at
        start = end - report["wall_seconds"]
        cpu = self.term.cpu_between(start, end) / 1e9
        report["cpu_seconds"] = cpu
        report["cpu_share"] = cpu / report["wall_seconds"] if report["wall_seconds"] > 0 else 0
        switches = self.term.cpu_between(start, end, self.term.switch_samples)
        report["switches_per_line"] = switches / report["lines"] if report["lines"] else 0
        report["efficiency"] = (report["wire_seconds"] / report["wall_seconds"]
                                if report["wall_seconds"] > 0 else 0)
        report["lines_per_second"] = (report["lines"] / report["wall_seconds"]
                                      if report["wall_seconds"] > 0 else 0)
        return report


def run_stations(stations):
    """One loop for all: reads every terminal, samples CPU, sends keys, until all ended."""
    selector = selectors.DefaultSelector()
    for s in stations:
        selector.register(s.term.master, selectors.EVENT_READ, s)
        selector.register(s.sim.proc.stdout, selectors.EVENT_READ, s)
    watch = (TITLE_TEXT, COMPLETE_TEXT, POWER_CYCLE_TEXT)
    next_sample = time.monotonic()
    try:
        while not all(s.done for s in stations):
            for key, _ in selector.select(max(0.0, next_sample - time.monotonic())):
                station = key.data
                if key.fileobj is station.sim.proc.stdout:
                    if station.sim.proc.stdout.read() == b"":
                        selector.unregister(key.fileobj)
                        station.sim.ended_at = time.monotonic()
                        station.term.sample()
                else:
                    station.term.read(watch)
            now = time.monotonic()
            if now >= next_sample:
                for s in stations:
                    if s.term.status is None:
                        s.term.sample()
                next_sample = now + SAMPLE_INTERVAL
            for s in stations:
                if not s.done:
                    s.step(now)
                    if s.done:
                        try:
                            selector.unregister(s.term.master)
                        except KeyError:
                            pass
    finally:
        selector.close()
        for s in stations:
            s.close()


def calls_per_line(kind, short, long, workdir, sim_options):
    """System calls a line of an interactive station, a batch station or the reference client:
    two runs under strace, of a short and a long image, so that what a start costs cancels."""
    counts = []
    for image in (short, long):
        name = "calls-%s-%s" % (kind, os.path.splitext(os.path.basename(image))[0])
        summary = os.path.join(workdir, name + ".strace")
        batch = os.path.join(workdir, "calls-runs.jsonl") if kind == "batch" else None
        s = Station(name, image, workdir, sim_options, batch=batch, client=kind == "client",
                    strace=summary)
        run_stations([s])
        check(s)
        counts.append((strace_calls(summary), s.sim.report()["lines"]))
    (short_calls, short_lines), (long_calls, long_lines) = counts
    return (long_calls - short_calls) / (long_lines - short_lines)


def run_client(image, workdir, name):
    """The reference client against an unpaced sim: its sim's report."""
    directory = os.path.join(workdir, name)
    os.makedirs(directory, exist_ok=True)
    sim = Sim(["--pace=off"] + SIM_COMMON, os.path.join(directory, "report.txt"))
    try:
        result = subprocess.run([CLIENT, sim.path, image], timeout=RUN_TIMEOUT)
        if result.returncode != 0:
            raise HarnessError("reference client failed (exit %d)" % result.returncode)
        sim.proc.wait(10)
    finally:
        sim.stop()
    report = sim.report()
    if report is None or report["wall_seconds"] <= 0:
        raise HarnessError("the sim reported no transfer of the reference client")
    report["lines_per_second"] = report["lines"] / report["wall_seconds"]
    report["efficiency"] = report["wire_seconds"] / report["wall_seconds"]
    return report


# --- figures -----------------------------------------------------------------------------


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def check(station, expect_status=0):
    if station.term.status != expect_status:
        raise HarnessError("%s: flashtx ended with %s, not %d"
                           % (station.name, station.term.status, expect_status))


def figures(args, workdir):
    quick = args.quick
    images = os.path.join(workdir, "images")
    small = make_image(images, "B500", 20 if quick else 500)
    tiny = make_image(images, "B10", 10)
    large = make_image(images, "B2000", 20 if quick else 2000)
    paced = ["--pace=on"] + SIM_COMMON
    unpaced = ["--pace=off"] + SIM_COMMON
    silent = ["--pace=on", "--peripheral=none", "--power-cycle-after=1000000000"]
    wait_seconds = 1.0 if quick else 10.0
    parallel = 8
    stations = 4 if quick else 32
    shared_log = os.path.join(workdir, "b7-runs.jsonl")
    # A kept directory may hold the log of an earlier run: B7 counts the lines of this one only.
    try:
        os.remove(shared_log)
    except FileNotFoundError:
        pass
    repeats = 1 if quick else 3
    results = {}

    def b4_station(name):
        # The power-cycle loop starts at once with no peripheral; after the span, ESC ends it.
        return Station(name, small, workdir, silent, setup=SETUP_NO_PERIPHERAL,
                       until=(POWER_CYCLE_TEXT, wait_seconds + 0.5))

    if quick:
        # Everything at once: the smoke run only checks that each part still works.
        b1 = Station("b1", small, workdir, paced)
        b2 = Station("b2", small, workdir, unpaced)
        b4 = b4_station("b4")
        b5 = [Station("b5-%d" % i, large, workdir, paced) for i in range(2)]
        b7_runs = [Station("b7-%d" % i, large, workdir, paced, batch=shared_log)
                   for i in range(stations)]
        b1_clients = [Station("client-paced", small, workdir, paced, client=True)]
        b7_clients = [Station("b7-client-%d" % i, large, workdir, paced, client=True)
                      for i in range(stations)]
        run_stations([b1, b2, b4] + b5 + b7_runs + b1_clients + b7_clients)
        b1_runs, b2_runs, b5_runs = [b1], [b2], b5
        client_runs = [run_client(small, workdir, "client")]
    else:
        # The single runs one after another, each alone on the machine; B2 alternates
        # flashtx and the reference client so both see the same machine.
        # B1 and B3 alternate flashtx and the reference client against the paced sim too: the
        # client's B1 is what the machine's wake-up latencies and the sim leave to any host,
        # and its CPU for the same records is B3's yardstick.
        b1_runs, b2_runs, client_runs, b1_clients = [], [], [], []
        for i in range(repeats):
            log("B1/B3/B6 run %d of %d, and the reference client" % (i + 1, repeats))
            s = Station("b1-%d" % i, small, workdir, paced)
            run_stations([s])
            b1_runs.append(s)
            c = Station("client-paced-%d" % i, small, workdir, paced, client=True)
            run_stations([c])
            b1_clients.append(c)
        for i in range(repeats):
            log("B2 run %d of %d" % (i + 1, repeats))
            client_runs.append(run_client(small, workdir, "client-%d" % i))
            s = Station("b2-%d" % i, small, workdir, unpaced)
            run_stations([s])
            b2_runs.append(s)
        log("B4: %.0f s of the power-cycle loop" % wait_seconds)
        b4 = b4_station("b4")
        run_stations([b4])
        log("B5: %d stations at once" % parallel)
        b5_runs = [Station("b5-%d" % i, large, workdir, paced) for i in range(parallel)]
        run_stations(b5_runs)
        log("B7: %d batch stations at once, one shared log" % stations)
        b7_runs = [Station("b7-%d" % i, large, workdir, paced, batch=shared_log)
                   for i in range(stations)]
        run_stations(b7_runs)
        log("B7's yardstick: %d reference clients at once" % stations)
        b7_clients = [Station("b7-client-%d" % i, large, workdir, paced, client=True)
                      for i in range(stations)]
        run_stations(b7_clients)

    for s in b1_runs + b2_runs + b5_runs + b7_runs + b1_clients + b7_clients:
        check(s)
    check(b4, 3)

    log("system calls a line: each kind of run twice under strace")
    results["calls"] = {kind: calls_per_line(kind, tiny, small, workdir, paced)
                        for kind in ("interactive", "batch", "client")}

    b1 = [s.transfer() for s in b1_runs]
    results["B1"] = median(r["efficiency"] for r in b1)
    results["B3"] = median(r["cpu_share"] for r in b1)
    b1_client = [s.transfer() for s in b1_clients]
    results["client B1"] = median(r["efficiency"] for r in b1_client)
    results["B3 cpu"] = (median(r["cpu_seconds"] for r in b1),
                         median(r["cpu_seconds"] for r in b1_client))
    results["B3 switches"] = (median(r["switches_per_line"] for r in b1),
                              median(r["switches_per_line"] for r in b1_client))
    flashtx_rate = median(s.transfer()["lines_per_second"] for s in b2_runs)
    client_rate = median(r["lines_per_second"] for r in client_runs)
    results["B2"] = flashtx_rate / client_rate
    results["B2 rates"] = (flashtx_rate, client_rate)

    t = b4.term
    start = t.seen[POWER_CYCLE_TEXT] + 0.5
    end = start + wait_seconds
    results["B4"] = t.cpu_between(start, end) / 1e9 / wait_seconds

    b5 = [s.transfer() for s in b5_runs]
    results["B5"] = min(r["efficiency"] for r in b5)

    b7 = [s.transfer() for s in b7_runs]
    results["B7"] = min(r["efficiency"] for r in b7)
    results["B7 cpu"] = sum(r["cpu_share"] for r in b7)
    b7_client = [s.transfer() for s in b7_clients]
    results["B7 cpu seconds"] = (sum(r["cpu_seconds"] for r in b7),
                                 sum(r["cpu_seconds"] for r in b7_client))
    results["B7 switches"] = (median(r["switches_per_line"] for r in b7),
                              median(r["switches_per_line"] for r in b7_client))
    results["B7 stations"] = len(b7_runs)
    results["B7 log lines"] = whole_log_lines(shared_log, len(b7_runs))

    starts = [s.term.seen[TITLE_TEXT] - s.term.started for s in b1_runs + b2_runs]
    results["B6 start"] = median(starts)
    results["B6 rss"] = max(s.term.peak_rss_kb for s in b1_runs) / 1024.0
    results["details"] = {
        "B1 wire s": median(r["wire_seconds"] for r in b1),
        "B1 wall s": median(r["wall_seconds"] for r in b1),
        "B1 lines": b1[0]["lines"],
        "B5 efficiencies": [round(r["efficiency"], 4) for r in b5],
        "B7 lowest efficiencies": sorted(round(r["efficiency"], 4) for r in b7)[:4],
    }
    return results


def whole_log_lines(path, runs):
    """The count of lines of the shared run log that are whole JSON objects of a complete run;
    -1 when the file holds anything else (a torn or merged line, a failed run)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        return -1
    count = 0
    for line in data.split(b"\n")[:-1]:
        try:
            run = json.loads(line)
        except ValueError:
            return -1
        if not isinstance(run, dict) or run.get("exit_status") != 0:
            return -1
        count += 1
    return count


def against_client(pair):
    """flashtx's CPU seconds against the reference client's for the same work: the measured
    text of a row without a goal."""
    ours, client = pair
    ratio = "%.2f" % (ours / client) if client > 0 else "-"
    return "%s (%.3f s / %.3f s)" % (ratio, ours, client)


def per_line(calls, client_calls, switches):
    """System calls and context switches a line, flashtx's against the reference client's."""
    return "%.1f / %.1f, %.1f / %.1f" % ((calls, client_calls) + switches)


def table(results, quick):
    rows = [
        ("B1 wire efficiency", "%.4f" % results["B1"], ">= 0.98", results["B1"] >= 0.98),
        ("B2 host turnaround", "%.3f (%.0f / %.0f lines/s)"
         % ((results["B2"],) + results["B2 rates"]), ">= 0.8", results["B2"] >= 0.8),
        ("B3 CPU while transferring", "%.4f" % results["B3"], "<= 0.02", results["B3"] <= 0.02),
        ("B3 CPU / reference client's", against_client(results["B3 cpu"]), "-", None),
        ("B3 calls, switches a line", per_line(results["calls"]["interactive"],
                                               results["calls"]["client"],
                                               results["B3 switches"]), "-", None),
        ("B4 CPU while waiting", "%.4f" % results["B4"], "<= 0.005", results["B4"] <= 0.005),
        ("B5 parallel stations (lowest B1)", "%.4f" % results["B5"], ">= 0.97",
         results["B5"] >= 0.97),
        ("B6 start (exec to title)", "%.1f ms" % (results["B6 start"] * 1000), "< 20 ms",
         results["B6 start"] < 0.020),
        ("B6 peak RSS", "%.1f MB" % results["B6 rss"], "< 8 MB", results["B6 rss"] < 8.0),
        ("B7 batch stations (lowest B1)", "%.4f (%d stations)"
         % (results["B7"], results["B7 stations"]), ">= 0.97", results["B7"] >= 0.97),
        ("B7 CPU of all stations", "%.3f cores" % results["B7 cpu"], "< 0.5",
         results["B7 cpu"] < 0.5),
        ("B7 CPU / reference clients'", against_client(results["B7 cpu seconds"]), "-", None),
        ("B7 calls, switches a line", per_line(results["calls"]["batch"],
                                               results["calls"]["client"],
                                               results["B7 switches"]), "-", None),
        ("B7 shared log", "%d whole lines" % results["B7 log lines"],
         "= %d" % results["B7 stations"], results["B7 log lines"] == results["B7 stations"]),
    ]
    widths = [max(len(r[i]) for r in rows + [("figure", "measured", "goal")]) for i in range(3)]
    lines = ["flashtx benchmarks%s on %d cores" % (" (quick: sizes too small to judge)"
                                                   if quick else "", os.cpu_count())]
    header = ("figure", "measured", "goal", "result")
    lines.append("  ".join(h.ljust(w) for h, w in zip(header, widths + [6])))
    lines.append("  ".join("-" * w for w in widths + [6]))
    for name, measured, goal, ok in rows:
        lines.append("  ".join([name.ljust(widths[0]), measured.ljust(widths[1]),
                                goal.ljust(widths[2]),
                                "-" if ok is None else "pass" if ok else "FAIL"]))
    details = results["details"]
    lines.append("")
    lines.append("B1: %d lines, wire %.3f s, wall %.3f s; B5 efficiencies %s"
                 % (details["B1 lines"], details["B1 wire s"], details["B1 wall s"],
                    details["B5 efficiencies"]))
    lines.append("B7: the lowest B1 of the batch stations %s" % details["B7 lowest efficiencies"])
    lines.append("B1 of the reference client against the same paced sim: %.4f"
                 % results["client B1"])
    return "\n".join(lines), all(r[3] is not False for r in rows)


def build():
    log("building")
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "build"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny images, everything at once: checks only that the harness works")
    parser.add_argument("--no-build", action="store_true", help="use the binaries as built")
    parser.add_argument("--build-dir", metavar="DIR",
                        help="take flashtx and flashtx-sim from DIR (implies --no-build)")
    parser.add_argument("--flashtx", metavar="PATH",
                        help="the flashtx binary to measure (implies --no-build)")
    parser.add_argument("--sim", metavar="PATH",
                        help="the flashtx-sim binary to measure against (implies --no-build)")
    parser.add_argument("--keep", metavar="DIR", help="keep the images, reports and copies in DIR")
    args = parser.parse_args()
    global FLASHTX, SIM
    if args.build_dir:
        FLASHTX = os.path.join(os.path.abspath(args.build_dir), "flashtx")
        SIM = os.path.join(os.path.abspath(args.build_dir), "flashtx-sim")
        args.no_build = True
    if args.flashtx:
        FLASHTX = os.path.abspath(args.flashtx)
        args.no_build = True
    if args.sim:
        SIM = os.path.abspath(args.sim)
        args.no_build = True
    try:
        if not args.no_build:
            build()
        for binary in (FLASHTX, SIM, CLIENT):
            if not os.access(binary, os.X_OK):
                raise HarnessError("%s is not built" % binary)
        if args.keep:
            workdir = os.path.abspath(args.keep)
            os.makedirs(workdir, exist_ok=True)
            results = figures(args, workdir)
        else:
            with tempfile.TemporaryDirectory(prefix="flashtx-bench-") as workdir:
                results = figures(args, workdir)
    except (HarnessError, subprocess.CalledProcessError, subprocess.TimeoutExpired,
            KeyError, OSError) as error:
        print("bench: harness failed: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 2
    text, all_pass = table(results, args.quick)
    print(text)
    if args.quick:
        return 0
    return 0 if all_pass else 1


if __name__ == "__main__":
    sys.exit(main())
