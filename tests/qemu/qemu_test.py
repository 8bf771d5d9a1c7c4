#!/usr/bin/env python3
"""flashtx on real serial drivers: a QEMU guest with 16550A UARTs and an FTDI USB adapter.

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
raised only after the driver said the transmitter is empty and that each change of the modem
lines is one TIOCMSET.

The USB scenarios run flashtx on /dev/ttyUSB0 in the same guest: QEMU's FTDI adapter
(usb-serial on qemu-xhci) under the kernel's own ftdi_sio, its chardev a host pseudo-terminal
that relays to each scenario's flashtx-sim and keeps the time of every byte (guest.Relay). They
check the same endings, the line the driver held and the host side saw, the tcdrain drain wait
where TIOCSERGETLSR is refused, the latency timer in sysfs while the port is held and after,
`--list-ports` on the adapter, and the adapter pulled at line 5 (QMP device_del) and a new one
plugged in; they measure the time from a reply to the next line with the latency timer at 1
and at 16 ms.

Exit status 0 when every check passed, 1 when one failed, 77 (skipped) when QEMU cannot run
here at all (no qemu-system-x86_64, or no readable kernel image), or when the 8250 scenarios
passed and the kernel's USB serial modules are missing.
"""

import argparse
import glob
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import checks  # noqa: E402
from guest import build_initramfs, find_usb_modules, run_guest  # noqa: E402

SKIP = 77

# The outcome texts of the message boxes, as they show on the screen.
COMPLETE = "FILE TRANSFER COMPLETE"
PRESS_A_KEY = "!! PRESS A KEY !!"


USB = "/dev/ttyUSB0"


class Scenario:
    def __init__(self, name, setup, sim, exit_status, steps, setup_line=None, complete=False,
                 strace=False, port="/dev/ttyS1", refuse=(), unplug_at=None, replug=False):
        self.name = name
        self.setup = setup  # the setup file's six fields
        self.sim = sim  # flashtx-sim options
        self.exit_status = exit_status
        self.steps = steps  # the terminal driver's steps
        self.setup_line = setup_line  # (baud, data bits, parity, stop bits) of the setup
        self.complete = complete
        self.strace = strace
        self.port = port
        self.refuse = list(refuse)  # ioctl requests refused to flashtx in the guest
        self.unplug_at = unplug_at  # the transfer line at which the adapter is pulled
        self.replug = replug  # a new adapter is plugged in before the scenario

    @property
    def usb(self):
        return self.port == USB

    @property
    def latency_timer(self):
        """The adapter's latency timer while flashtx holds the port: 1 with its low-latency
        request, the default 16 when the driver refuses it."""
        return 16 if "TIOCSSERIAL" in self.refuse else 1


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
    # Replies that come twice, one copy right after the other, before lines that the device
    # answers "erasing"; and replies that come after the reply time: judged by the flash.
    Scenario("twice", setup="00 03 00 00 00 1", sim=["--twice", "3-30", "--sector", "256"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(9600, 7, "N", 1),
             complete=True),
    Scenario("late", setup="00 03 00 00 00 1", sim=["--late", "5+12", "--sector", "256"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(9600, 7, "N", 1),
             complete=True),
    # The order of the calls on the port, from an strace of a complete run.
    Scenario("strace", setup="00 03 00 00 00 1", sim=["--erase", "off"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(9600, 7, "N", 1),
             complete=True, strace=True),
]

# The same endings on ftdi_sio, the USB serial adapter's driver, at the reset line 9600 7N1.
LINE = dict(setup="00 03 00 00 00 1", setup_line=(9600, 7, "N", 1), port=USB)
USB_SCENARIOS = [
    # As the driver is: it answers TIOCSERGETLSR (from the adapter's status bytes). The reset
    # at another line than the others'.
    Scenario("usb-complete", setup="42 04 01 01 01 1",
             sim=["--peripheral", "42", "--line", "19200-8E2", "--erase", "off"] + ANSWERS,
             exit_status=0, steps=outcome(COMPLETE), setup_line=(19200, 8, "E", 2),
             complete=True, port=USB),
    Scenario("usb-device-error", sim=["--error", "4@3", "--erase", "off"] + ANSWERS,
             exit_status=2, steps=outcome("FLASH PROGRAMMING ERROR"), **LINE),
    Scenario("usb-timeout", sim=["--drop", "3-7", "--erase", "off"] + ANSWERS, exit_status=1,
             steps=outcome("TIMEOUT ERROR"), **LINE),
    Scenario("usb-esc-abort", sim=["--latency", "40ms", "--erase", "off"], exit_status=3,
             steps=["wait FILE NAME : ", "sleep 300", "esc"] + outcome("PROGRAMMATION ABORTED"),
             **LINE),
    Scenario("usb-twice", sim=["--twice", "3-30", "--sector", "256"] + ANSWERS, exit_status=0,
             steps=outcome(COMPLETE), complete=True, **LINE),
    Scenario("usb-late", sim=["--late", "5+12", "--sector", "256"] + ANSWERS, exit_status=0,
             steps=outcome(COMPLETE), complete=True, **LINE),
    # A driver that refuses TIOCSERGETLSR: the drain wait is tcdrain's, under strace.
    Scenario("usb-strace", sim=["--erase", "off"] + ANSWERS, exit_status=0,
             steps=outcome(COMPLETE), complete=True, strace=True, refuse=["TIOCSERGETLSR"],
             **LINE),
    # Side by side, both on tcdrain's drain wait: the reply-to-next-line time with the latency
    # timer lowered by flashtx's low-latency request, and with the request refused.
    Scenario("usb-low-latency", sim=["--erase", "off"] + ANSWERS, exit_status=0,
             steps=outcome(COMPLETE), complete=True, refuse=["TIOCSERGETLSR"], **LINE),
    Scenario("usb-latency-16", sim=["--erase", "off"] + ANSWERS, exit_status=0,
             steps=outcome(COMPLETE), complete=True, refuse=["TIOCSERGETLSR", "TIOCSSERIAL"],
             **LINE),
    # The cable pulled while line 5 is on its way, and a new adapter plugged in after it.
    Scenario("usb-unplug", sim=["--erase", "off"] + ANSWERS, exit_status=74,
             steps=["wait FILE NAME : ", "exit-press " + PRESS_A_KEY], unplug_at=5, **LINE),
    Scenario("usb-replug", sim=["--erase", "off"] + ANSWERS, exit_status=0,
             steps=outcome(COMPLETE), complete=True, replug=True, **LINE),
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


def check_scenario(report, s, files, device, wire, image_lines, image_flash):
    prefix = s.name + "/"
    mine = {k[len(prefix):]: v for k, v in files.items() if k.startswith(prefix)}
    drive = mine.get("drive.txt", b"").decode(errors="replace")
    screens = mine.get("screens.txt", b"").decode(errors="replace")
    status = mine.get("exit.txt", b"?").decode().strip()
    report.check(s.name, "exit status %d" % s.exit_status, status == str(s.exit_status),
                 "exit status %s; %s\n%s" % (status, drive.strip(), screens[-2500:]))
    checks.check_terminal(report, s, screens)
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
    if s.usb:
        checks.check_wire(report, s, wire, len(image_lines))
    if s.unplug_at:
        checks.check_unplug(report, s, mine)
        return
    samples = checks.Samples(mine.get("samples.txt", b"").decode())
    if not report.check(s.name, "the sampler saw the run", len(samples.records) > 2,
                        mine.get("sampler-errors.txt", b"").decode()):
        return
    if s.strace:
        checks.check_strace(report, s, mine.get("strace.txt", b"").decode(errors="replace"))
    else:
        # Each line goes out with a line feed in place of its CR LF.
        wire_bytes = sum(len(line) + 1 for line in image_lines)
        checks.check_line_settings(report, s, samples, wire_bytes)
        if not s.usb:  # a USB port's modem lines are not sampled
            checks.check_modem_lines(report, s, samples)
    checks.check_flags_and_restore(report, s, samples, mine)
    if s.usb:
        checks.check_latency_timer(report, s, samples, mine)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flashtx", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--sampler", required=True)
    parser.add_argument("--drive", required=True)
    parser.add_argument("--refuse", required=True)
    parser.add_argument("--kernel", default=os.environ.get("FLASHTX_QEMU_KERNEL"))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--only", default="",
                        help="run only the scenarios whose names start with one of these "
                        "(usb-,strace)")
    args = parser.parse_args()
    for name in ("flashtx", "sim", "sampler", "drive", "refuse"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("no qemu-system-x86_64 (Debian package qemu-system-x86)")
    kernel = find_kernel(args.kernel)
    if not kernel:
        skip("no readable kernel image /boot/vmlinuz-* (Debian package linux-image-amd64)")

    modules = find_usb_modules(kernel)
    usb_skipped = modules if isinstance(modules, str) else None
    scenarios = [s for s in SCENARIOS + ([] if usb_skipped else USB_SCENARIOS)
                 if s.name.startswith(tuple(args.only.split(",")))]
    if usb_skipped:
        print("info: the USB scenarios cannot run: " + usb_skipped)

    work = tempfile.mkdtemp(prefix="flashtx-qemu-")
    report = checks.Report()
    try:
        lines, flash = make_image()
        initrd = build_initramfs(work, args, scenarios, lines, [] if usb_skipped else modules)
        files, devices, timings, wires, problem = run_guest(
            work, args, scenarios, qemu, kernel, initrd, usb=not usb_skipped)
        if args.keep:
            for name, content in files.items():
                copy_to = os.path.join(work, "results", name)
                os.makedirs(os.path.dirname(copy_to), exist_ok=True)
                with open(copy_to, "wb") as f:
                    f.write(content)
        if not usb_skipped:
            report.check("guest", "the USB serial modules loaded and /dev/ttyUSB0 came up",
                         "modules" not in files,
                         files.get("modules", b"").decode(errors="replace").strip())
        if "list-ports" in files:
            checks.check_list_ports(report, files["list-ports"].decode(), usb=not usb_skipped)
        for s in scenarios:
            if any(k.startswith(s.name + "/") for k in files):
                check_scenario(report, s, files, devices.get(s.name), wires.get(s.name), lines,
                               flash)
            else:
                report.check(s.name, "ran in the guest", False, "no results")
        if not usb_skipped:
            checks.compare_latency(wires, [("usb-low-latency", "latency timer 1 ms"),
                                           ("usb-latency-16", "latency timer 16 ms"),
                                           ("usb-complete", "drain wait on TIOCSERGETLSR")])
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
    if usb_skipped:
        print("SKIPPED: the 8250 scenarios passed; the USB scenarios cannot run: " + usb_skipped)
        return SKIP
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
