#!/usr/bin/python3
# Runs a set of scenarios with two flashtx binaries (say, main's before a change and the
# change's) against the built-in simulated device and compares what a station sees of each:
# the exit status, standard output and error, the run log's line (without its times and
# durations) and the wire trace (without its time stamps). Prints one line a scenario and the
# differences; exits 1 when any scenario differs.
#
#   scripts/compare-runs.py OLD_FLASHTX NEW_FLASHTX [SCENARIO...]
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "examples", "DEMO.PPR")
WORK = "/tmp/flashtx-compare-runs"
DEFAULT_SETUP = b"00 03 00 00 00 0\r\n\x1a"

# name: (arguments after the binary, setup file bytes or None for none, interactive keys)
BATCH = ["--batch", "--log", "run.log", "--trace", "run.trace"]
SCENARIOS = {
    "complete": (BATCH + ["--com1", "sim", "DEMO.PPR"], DEFAULT_SETUP, None),
    "complete-verbose": (BATCH + ["-v", "--com1", "sim", "DEMO.PPR"], DEFAULT_SETUP, None),
    "device-error": (BATCH + ["--com1", "sim:error=3@5", "DEMO.PPR"], DEFAULT_SETUP, None),
    "no-reply": (BATCH + ["--com1", "sim:drop=4-40", "DEMO.PPR"], DEFAULT_SETUP, None),
    "power-cycle-timeout": (BATCH + ["--power-cycle-wait", "1", "--com1",
                                     "sim:drop=1-100000", "DEMO.PPR"], DEFAULT_SETUP, None),
    "port-gone": (BATCH + ["--com1", "sim:vanish-at=5", "DEMO.PPR"], DEFAULT_SETUP, None),
    "setup-missing": (BATCH + ["--com1", "sim", "DEMO.PPR"], None, None),
    "setup-created": (BATCH + ["--create-setup", "--com1", "sim", "DEMO.PPR"], None, None),
    "setup-invalid": (BATCH + ["--com1", "sim", "DEMO.PPR"], b"00 09 00 00 00 0\r\n\x1a", None),
    "setup-port-7": (BATCH + ["--com1", "sim", "DEMO.PPR"], b"00 03 00 00 00 7\r\n\x1a", None),
    "setup-option": (BATCH + ["--setup", "05 03 00 00 00 0", "--com1", "sim:peripheral=5",
                              "DEMO.PPR"], None, None),
    "setup-option-invalid": (BATCH + ["--setup", "05 03 00 00 00 9", "--com1", "sim",
                                      "DEMO.PPR"], None, None),
    "setup-19200": (BATCH + ["--com1", "sim:line=19200-7N1", "DEMO.PPR"],
                    b"00 04 00 00 00 0\r\n\x1a", None),
    "max-time": (BATCH + ["--max-time", "1", "--com1", "sim:latency=200ms", "DEMO.PPR"],
                 DEFAULT_SETUP, None),
    "expect-sha256-mismatch": (BATCH + ["--expect-sha256", "0" * 64, "--com1", "sim",
                                        "DEMO.PPR"], DEFAULT_SETUP, None),
    "wrong-extension": (BATCH + ["--com1", "sim", "DEMO.TXT"], DEFAULT_SETUP, None),
    "image-missing": (BATCH + ["--com1", "sim", "NONE.PPR"], DEFAULT_SETUP, None),
    "check": (["--check", "DEMO.PPR"], None, None),
    "check-json": (["--check", "--json", "DEMO.PPR", "NONE.PPR"], None, None),
    "convert": (["--convert", "DEMO.PPR", "OUT.PPR"], None, None),
    "convert-refused": (["--convert", "DEMO.PPR", "OUT.TXT"], None, None),
    "usage": (["--bogus"], None, None),
    "help": (["--help"], None, None),
    "report": (["report", "nothing.log"], None, None),
    # A person at the terminal presses ESC at the first screen.
    "esc-abort": (["--log", "run.log", "--trace", "run.trace", "--com1", "sim", "DEMO.PPR"],
                  DEFAULT_SETUP, b"\x1b"),
}


def run_interactive(argv, keys):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.environ["LINES"] = "25"
        os.environ["COLUMNS"] = "80"
        os.execv(argv[0], argv)
    import fcntl
    import struct
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    deadline = time.monotonic() + 30
    sent_at = time.monotonic()
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                if not os.read(fd, 65536):
                    break
            except OSError:
                break
        # The keys again each second, until the program ends: a box waits for its key too.
        if time.monotonic() - sent_at > 1.0:
            try:
                os.write(fd, keys)
            except OSError:
                pass
            sent_at = time.monotonic()
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = code
            break
    if status is None:
        os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), b"(terminal)", b""


def normal_log(text):
    lines = []
    for line in text.splitlines():
        if not line.strip():
            continue
        record = json.loads(line)
        for key in ("start", "end", "duration_s", "host"):
            record.pop(key, None)
        if isinstance(record.get("outcome"), str):
            record["outcome"] = re.sub(r"in [0-9.]+ s", "in N s", record["outcome"])
        lines.append(json.dumps(record, sort_keys=True))
    return "\n".join(lines)


def normal_trace(text):
    return "\n".join(re.sub(r"^[0-9]+\.[0-9]+ ", "", line) for line in text.splitlines())


def normal_stderr(text):
    text = re.sub(r"in [0-9.]+ s", "in N s", text)
    text = re.sub(r"after [0-9]+ ms", "after N ms", text)
    # Progress lines come at tenths and once a second: their number depends on time.
    return "\n".join(line for line in text.splitlines() if ": progress: " not in line)


def run(binary, name):
    argv, setup, keys = SCENARIOS[name]
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    shutil.copy(DEMO, os.path.join(WORK, "DEMO.PPR"))
    if setup is not None:
        with open(os.path.join(WORK, "DEMO.cfg"), "wb") as out:
            out.write(setup)
    os.chdir(WORK)
    if keys is not None:
        status, stdout, stderr = run_interactive([binary] + argv, keys)
    else:
        done = subprocess.run([binary] + argv, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        status, stdout, stderr = done.returncode, done.stdout, done.stderr
    seen = {"status": str(status), "stdout": stdout.decode(errors="replace"),
            "stderr": normal_stderr(stderr.decode(errors="replace"))}
    for file, normal in (("run.log", normal_log), ("run.trace", normal_trace)):
        path = os.path.join(WORK, file)
        seen[file] = normal(open(path, errors="replace").read()) if os.path.exists(path) else ""
    for file in ("DEMO.cfg", "OUT.PPR"):
        path = os.path.join(WORK, file)
        seen[file] = repr(open(path, "rb").read()) if os.path.exists(path) else "(none)"
    os.chdir("/")
    return seen


def main():
    sys.stdout.reconfigure(line_buffering=True)
    if len(sys.argv) < 3:
        sys.exit(__doc__ or "usage: compare-runs.py OLD NEW [SCENARIO...]")
    old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or list(SCENARIOS)
    differing = 0
    for name in names:
        before, after = run(old, name), run(new, name)
        changed = [part for part in before if before[part] != after[part]]
        print(f"{name}: exit {before['status']} -> {after['status']}: "
              + ("same" if not changed else "differs in " + ", ".join(changed)))
        for part in changed:
            differing += 1
            import difflib
            for line in difflib.unified_diff(before[part].splitlines(),
                                             after[part].splitlines(), "before", "after",
                                             lineterm="", n=1):
                print("    " + line)
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
