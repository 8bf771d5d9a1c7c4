"""The QEMU guest of the serial driver test: its initramfs, the simulated device on the host
side of its ttyS1, and the run that boots it and serves its scenarios over the console."""

import base64
import gzip
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import termios
import threading
import time

GUEST_SECONDS = 170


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


def build_initramfs(work, args, scenarios, image_lines):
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
    for s in scenarios:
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
        f.write("".join(s.name + "\n" for s in scenarios))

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

def run_guest(work, args, scenarios, qemu, kernel, initrd):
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
                scenario = next(s for s in scenarios if s.name == name)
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
