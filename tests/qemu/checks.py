"""What the guest's sampler and strace saw, and the checks on it."""

import collections
import json
import re

TRANSFER_LINE = (38400, 7, "E", 1)
# A sample pair further apart than this can hide a whole reply (at least 13 characters, 3.4 ms
# at 38400 baud) and the start of the next line; closer pairs cannot.
REPLY_GAP_MICROS = 2000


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
    # (A device that sends its replies twice sends the second copy while the next line leaves.)
    if "--twice" not in s.sim:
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
        # A driver that refuses TIOCSSERIAL keeps the flag off.
        wanted = 0 if "TIOCSSERIAL" in s.refuse else 1
        other = [r for r in held if r["ll"] != wanted]
        report.check(s.name, "ASYNC_LOW_LATENCY %s while flashtx had the port in use"
                     % ("off (the request refused)" if wanted == 0 else "set"),
                     bool(held) and not other, "%d of %d samples %s it" % (
                         sum(r["n"] for r in other), sum(r["n"] for r in held),
                         "with" if wanted == 0 else "without"))
    changed = ["%s %s -> %s" % (k, samples.before.get(k), samples.after.get(k))
               for k in sorted(set(samples.before) | set(samples.after))
               if samples.before.get(k) != samples.after.get(k)]
    report.check(s.name, "the port's termios, DTR and RTS, serial flags and exclusive flag as "
                 "they were", bool(samples.before) and bool(samples.after) and not changed,
                 "; ".join(changed) if changed else "")
    before = files.get("stty-before.txt", b"").decode()
    after = files.get("stty-after.txt", b"").decode()
    report.check(s.name, "stty -a of %s the same before and after" % s.port, before == after and
                 "speed" in before, "before:\n%s\nafter:\n%s" % (before, after)
                 if before != after else "")


STRACE_LINE = re.compile(r"^(?:\d+ +)?[\d:.]+ (\w+)\((.*)\) += (-?\d+|\?)")


def strace_events(text, port):
    """The calls on the port's descriptor: (name, arguments after the descriptor, result)."""
    fd, events = None, []
    for line in text.splitlines():
        match = STRACE_LINE.match(line)
        if not match:
            continue
        call, arguments, result = match.groups()
        if call == "openat" and '"%s"' % port in arguments and result.isdigit():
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
    events = strace_events(text, s.port)
    if not report.check(s.name, "strace shows the calls on %s" % s.port, bool(events),
                        "no calls on %s found" % s.port):
        return
    # Where the driver refuses TIOCSERGETLSR only tcdrain can tell that the line is empty.
    lsr_refused = "TIOCSERGETLSR" in s.refuse
    if lsr_refused:
        asked = [e for e in events if e[0] == "ioctl" and e[1].startswith("TIOCSERGETLSR")]
        report.check(s.name, "strace: TIOCSERGETLSR asked and refused (ENOTTY)",
                     asked and all(e[2] == "-1" for e in asked),
                     "; ".join(describe_event(e) for e in asked[:3]) or "never asked")
    modem = [e for e in events if e[0] == "ioctl" and e[1].startswith("TIOCMSET")]
    report.check(s.name, "strace: the driver took every TIOCMSET (%d)" % len(modem),
                 modem and all(e[2] == "0" for e in modem),
                 "; ".join(describe_event(e) for e in modem if e[2] != "0")[:600] or "none")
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
        if (request == "TIOCSERGETLSR" and not lsr_refused) or (
                request == "TCSBRK" and argument != "0"):
            drained = True  # TCSBRK with 0 would be a break; tcdrain passes 1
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
    report.check(s.name, "strace: after the last write of a line, %s before the ioctl that "
                 "raises RTS" % ("tcdrain (TCSBRK)" if lsr_refused else
                                 "TIOCSERGETLSR or tcdrain (TCSBRK)"), not not_drained,
                 "%d of %d lines raised RTS without waiting for the transmitter; order seen: %s"
                 % (len(not_drained), lines, not_drained[0] if len(not_drained) == 1 else
                    not_drained[0] + "; and last: " + not_drained[-1])
                 if not_drained else "")
    bis_bic = [p for p in pairs if p != "TIOCMSET"]
    report.check(s.name, "strace: each change of the modem lines is one TIOCMSET",
                 not bis_bic, "%d modem-line calls, %d of them TIOCMBIS/TIOCMBIC" % (
                     len(pairs), len(bis_bic)) if bis_bic else "")


def check_list_ports(report, text, usb):
    missing = [n for n in range(4)
               if not re.search(r"/dev/ttyS%d\b.*16550A" % n, text)]
    report.check("list-ports", "--list-ports lists /dev/ttyS0 to /dev/ttyS3 as 16550A",
                 not missing and "exit status 0" in text, text.strip() if missing else "")
    if not usb:
        return
    # QEMU's usb-serial is an FTDI FT232 (0403:6001); the latency timer is at its default.
    report.check("list-ports", "--list-ports names /dev/ttyUSB0: driver ftdi_sio, USB 0403:6001",
                 re.search(r"/dev/ttyUSB0\s.*ftdi_sio.*USB 0403:6001", text) is not None,
                 text.strip())
    report.check("list-ports", "--list-ports gives the adapter's latency timer (16 ms) and the "
                 "hint to lower it", re.search(r"latency timer 16 ms", text) is not None and
                 "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer" in text, text.strip())


# --- the USB serial adapter ------------------------------------------------------------------

TRANSFER_BAUD = 38400
# No reply within 19 ticks of the PC's clock (54.9 ms each) fails a try.
REPLY_TIMEOUT = 19 * 0.0549
# What the guest's own measuring adds: the terminal driver looks every 20 ms whether flashtx
# has ended, the shell takes the time after it.
MEASURING_SLACK = 0.25


def check_wire(report, s, wire, image_lines):
    """What the host side of the adapter saw: the guest's line at each chunk it sent."""
    chunks = wire or []
    guest = [c for c in chunks if c[1] == "guest"]
    if not report.check(s.name, "the host side of the adapter saw the run", bool(guest),
                        "nothing passed the relay"):
        return
    first_transfer = next((i for i, c in enumerate(chunks)
                           if c[1] == "guest" and c[3] == TRANSFER_BAUD), len(chunks))
    before = chunks[:first_transfer]
    setup_baud, _, _, setup_stop = s.setup_line
    reset = next((i for i, c in enumerate(before)
                  if c[1] == "guest" and c[3:] == (setup_baud, setup_stop)), None)
    answered = reset is not None and any(c[1] == "device" for c in before[reset:])
    report.check(s.name, "host side: the addressed reset came at %d baud, %d stop bit%s, and "
                 "was answered before the transfer" % (setup_baud, setup_stop,
                                                       "s" if setup_stop == 2 else ""),
                 answered,
                 "guest's speeds before the transfer: %s" % sorted({c[3] for c in before
                                                                   if c[1] == "guest"}))
    transfer = [c for c in chunks[first_transfer:] if c[1] == "guest"]
    wrong = [c for c in transfer if (c[3], c[4]) != (TRANSFER_BAUD, 1)]
    lines = sum(c[2].count(b"\n") for c in transfer)
    report.check(s.name, "host side: every line of the transfer at 38400 baud, 1 stop bit "
                 "(%d lines)" % lines, transfer and not wrong and
                 (lines >= image_lines if s.complete else True),
                 "%d chunks at another line, first %s; %d of %d lines" % (
                     len(wrong), wrong[0][3:] if wrong else "-", lines, image_lines))
    if s.unplug_at:
        report.check(s.name, "host side: the adapter was pulled while line %d went out"
                     % s.unplug_at, any(c[1] == "unplug" for c in chunks) and lines ==
                     s.unplug_at - 1, "%d lines went out before" % lines)


def reply_gaps(chunks):
    """Seconds from the last byte of each transfer reply leaving the simulated device to the
    first byte of the next line arriving from the guest."""
    gaps, reply_end, transfer = [], None, False
    for t, kind, data, baud, _ in chunks:
        if kind == "guest":
            if baud == TRANSFER_BAUD:
                if transfer and reply_end is not None:
                    gaps.append(t - reply_end)
                transfer = True
            reply_end = None
        elif kind == "device" and data.endswith(b"\n"):
            reply_end = t
    return gaps


def compare_latency(wires, names):
    for name, label in names:
        if name not in wires:
            continue  # not run
        gaps = sorted(reply_gaps(wires[name]))
        if not gaps:
            print("info %s: no reply times measured" % name)
            continue
        print("info %s (%s): last byte of a reply to the next line's first byte, host side, "
              "%d replies: median %.1f ms, 10%% %.1f ms, 90%% %.1f ms, max %.1f ms" % (
                  name, label, len(gaps), 1000 * gaps[len(gaps) // 2],
                  1000 * gaps[len(gaps) // 10], 1000 * gaps[len(gaps) * 9 // 10],
                  1000 * gaps[-1]))


def check_latency_timer(report, s, samples, files):
    """The adapter's latency timer (sysfs) while flashtx holds the port, and after."""
    def read(name):
        return files.get(name, b"").decode().strip()
    found = activities(samples.records)
    held = samples.records[found[0].index + 1:found[-1].index + 1] if found else []
    seen = sorted({r["lt"] for r in held})
    report.check(s.name, "latency_timer %d ms while flashtx held the port" % s.latency_timer,
                 seen == [s.latency_timer], "seen: %s" % seen)
    values = {"before": read("latency-before.txt"), "after the run": read("latency-after.txt"),
              "after the port was closed": read("latency-closed.txt")}
    report.check(s.name, "latency_timer 16 ms before, after the run and once the port is "
                 "closed", all(v == "16" for v in values.values()),
                 ", ".join("%s %s" % (k, v or "?") for k, v in values.items()))


def check_terminal(report, s, screens):
    """The terminal's settings after flashtx ended as they were before it started."""
    found = dict(re.findall(r"^--- terminal (before|after): (.*)$", screens, re.M))
    report.check(s.name, "the terminal's termios as before the run",
                 "before" in found and found.get("after") == found["before"],
                 "before %s\nafter  %s" % (found.get("before"), found.get("after")))


def outcome_line(screens):
    """The last screen, as the terminal showed it after flashtx ended, rows that run on into
    the next one joined."""
    last = screens.rsplit("--- screen after the exit", 1)[-1] if screens else ""
    text = ""
    for row in last.splitlines()[1:]:
        text += row + ("" if len(row) >= 80 else "\n")
    return text


def check_unplug(report, s, files):
    def text(name):
        return files.get(name, b"").decode(errors="replace")
    dmesg = text("dmesg.txt")
    disconnect = re.findall(r"^\[\s*([\d.]+)\] usb [\d.-]+: USB disconnect", dmesg, re.M)
    end = text("end.txt").strip()
    if disconnect and end:
        took = float(end) - float(disconnect[-1])
        report.check(s.name, "flashtx ended within one reply timeout (%.2f s) of the unplug"
                     % REPLY_TIMEOUT, took <= REPLY_TIMEOUT + MEASURING_SLACK,
                     "ended %.2f s after the kernel saw the adapter go" % took)
        print("info %s: flashtx ended %.2f s after the kernel saw the adapter go" % (s.name, took))
    else:
        report.check(s.name, "the guest's kernel saw the adapter go", False,
                     "no USB disconnect in dmesg:\n" + dmesg[-1500:])
    last = outcome_line(text("screens.txt"))
    said = [line for line in last.splitlines() if line.startswith("flashtx:")]
    report.check(s.name, "the outcome line names the port that went away and line %d"
                 % s.unplug_at, any(re.search(r"ttyUSB0\b.*went away|went away.*ttyUSB0\b", l)
                                    and re.search(r"\bline %d\b" % s.unplug_at, l) for l in said),
                 "outcome: %s" % (said or last.strip()[-600:]))
    report.check(s.name, "the terminal given back: the screen after the exit holds only the "
                 "outcome", said and not any(k in last for k in ("FILE NAME", "PRESS A KEY")),
                 last.strip()[-1200:])
    try:
        log = [json.loads(line) for line in text("log.txt").splitlines() if line.strip()]
    except ValueError as error:
        log = []
        print("info %s: the log is not JSON Lines: %s" % (s.name, error))
    entry = log[-1] if log else {}
    report.check(s.name, "the log line: exit status 74 at line %d" % s.unplug_at,
                 entry.get("exit_status") == 74 and entry.get("line") == s.unplug_at,
                 text("log.txt").strip()[:800] or "no log line")
    left = [line for line in text("ps.txt").splitlines()
            if "flashtx" in line and "qemu" not in line]
    report.check(s.name, "no flashtx process left behind", not left and "PID" in text("ps.txt"),
                 "\n".join(left) or text("ps.txt")[:600])
    after = dmesg[dmesg.rfind("USB disconnect"):] if disconnect else dmesg
    warnings = [line for line in after.splitlines()
                if re.search(r"WARNING|BUG|Call Trace|tty_|still|busy", line)]
    report.check(s.name, "no warning of the tty layer in the guest's kernel log after the unplug",
                 not warnings, "\n".join(warnings[:10]))
