"""The QEMU guest of the serial driver test: its initramfs, the simulated device on the host
side of its ttyS1 and of its USB serial adapter, and the run that boots it and serves its
scenarios over the console."""

import base64
import gzip
import json
import lzma
import os
import pty
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import termios
import threading
import time
import tty

GUEST_SECONDS = 360

# The kernel modules of the USB serial path, each loaded after the modules it needs.
USB_MODULES = ("xhci-pci", "ftdi_sio")
USB_PORT = "/dev/ttyUSB0"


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


def module_file(folder, name):
    """The module's file below folder (kernel/...ko, possibly compressed), from modules.dep."""
    with open(os.path.join(folder, "modules.dep")) as f:
        dep = dict(line.split(":", 1) for line in f if ":" in line)
    wanted = name.replace("_", "-")
    for path in dep:
        base = os.path.basename(path).split(".ko")[0]
        if base.replace("_", "-") == wanted:
            return path, dep
    return None, dep


def find_usb_modules(kernel):
    """The USB serial modules of the kernel's own /lib/modules, in the order to load them: a
    list of paths, or a text that says what is missing."""
    version = os.path.basename(kernel).split("vmlinuz-", 1)[-1]
    folder = os.path.join("/lib/modules", version)
    if not os.path.exists(os.path.join(folder, "modules.dep")):
        return "no %s/modules.dep (Debian package linux-image-%s)" % (folder, version)
    order = []

    def add(path, dep):
        for needed in dep.get(path, "").split():
            add(needed, dep)
        if path not in order:
            order.append(path)

    for name in USB_MODULES:
        path, dep = module_file(folder, name)
        if path is None:
            return "module %s not in %s (built into the kernel or missing)" % (name, folder)
        add(path, dep)
    missing = [p for p in order if not os.path.exists(os.path.join(folder, p))]
    if missing:
        return "missing in %s: %s" % (folder, " ".join(missing))
    return [os.path.join(folder, p) for p in order]


def copy_module(source, target):
    """busybox insmod takes only plain modules: xz and zstd ones are unpacked here."""
    if source.endswith(".xz"):
        with lzma.open(source) as f:
            data = f.read()
    elif source.endswith(".zst"):
        data = subprocess.run(["zstd", "-dc", source], capture_output=True, check=True).stdout
    elif source.endswith(".gz"):
        with gzip.open(source) as f:
            data = f.read()
    else:
        with open(source, "rb") as f:
            data = f.read()
    with open(target, "wb") as f:
        f.write(data)


def build_initramfs(work, args, scenarios, image_lines, modules=()):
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
    copy_file(args.refuse, root + "/opt/flashtx/refuse")
    os.makedirs(root + "/modules")
    names = []
    for path in modules:
        names.append(os.path.basename(path).split(".ko")[0] + ".ko")
        copy_module(path, root + "/modules/" + names[-1])
    with open(root + "/modules/order", "w") as f:
        f.write("".join(name + "\n" for name in names))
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
            f.write('ARGS="--com2 %s --log /tmp/run.jsonl IMAGE.PPR"\nPORT=%s\nSTRACE=%d\n'
                    'ENVIRONMENT="%s"\nREFUSE="%s"\nSAMPLE=%d\n'
                    % (s.port, s.port, 1 if s.strace else 0, environment, " ".join(s.refuse),
                       0 if s.unplug_at else 1))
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


class Relay:
    """The host pseudo-terminal behind the guest's USB serial adapter (QEMU's chardev opens its
    slave), relaying to the current scenario's flashtx-sim. QEMU puts the guest's line settings
    on its slave; the relay carries the speed and stop bits over to the simulated device's
    pseudo-terminal (a pseudo-terminal keeps no word length or parity), and keeps, for the
    checks, every chunk that passed with its time and the guest's line at that moment. With
    unplug_at it calls unplug once the guest starts that line of the transfer."""

    TRANSFER_BAUD = 38400

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        tty.setraw(self.slave)  # QEMU sets OPOST, and would turn each line feed into CR LF
        self.lock = threading.Lock()
        self.sim = None
        self.chunks = []
        self.unplug_at, self.unplug = None, None
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def attach(self, path, unplug_at=None, unplug=None):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        with self.lock:
            self.sim, self.chunks = fd, []
            self.unplug_at, self.unplug, self.lines_at_transfer = unplug_at, unplug, 0
            self.speed = None

    def detach(self):
        with self.lock:
            fd, self.sim = self.sim, None
            chunks, self.chunks = self.chunks, []
        if fd is not None:
            os.close(fd)
        return chunks

    def close(self):
        self.stopping = True
        self.thread.join(2)
        self.detach()
        os.close(self.master)
        os.close(self.slave)

    def guest_line(self):
        attributes = termios.tcgetattr(self.slave)
        return attributes[5], 2 if attributes[2] & termios.CSTOPB else 1

    def run(self):
        speeds = {getattr(termios, n): int(n[1:]) for n in dir(termios) if re.match(r"B\d+$", n)}
        while not self.stopping:
            with self.lock:
                sim = self.sim
            ready, _, _ = select.select([self.master] + ([sim] if sim is not None else []),
                                        [], [], 0.05)
            with self.lock:
                if sim is None or sim != self.sim:
                    if self.master in ready:
                        try:
                            os.read(self.master, 4096)  # nobody on the line
                        except OSError:
                            pass
                    continue
                if self.master in ready:
                    try:
                        data = os.read(self.master, 4096)
                    except OSError:
                        data = b""
                    now = time.monotonic()
                    code, stop_bits = self.guest_line()
                    baud = speeds.get(code, 0)
                    if (code, stop_bits) != self.speed:
                        self.speed = (code, stop_bits)
                        attributes = termios.tcgetattr(sim)
                        attributes[4] = attributes[5] = code
                        attributes[2] = (attributes[2] & ~termios.CSTOPB) | (
                            termios.CSTOPB if stop_bits == 2 else 0)
                        termios.tcsetattr(sim, termios.TCSANOW, attributes)
                    if (self.unplug_at and baud == self.TRANSFER_BAUD and data and
                            self.lines_at_transfer + 1 >= self.unplug_at):
                        # The guest has begun that line: the cable is pulled, nothing more
                        # reaches the device.
                        self.chunks.append((now, "unplug", b"", baud, stop_bits))
                        self.unplug_at, unplug = None, self.unplug
                        threading.Thread(target=unplug, daemon=True).start()
                        self.sim = None
                        os.close(sim)
                        continue
                    if baud == self.TRANSFER_BAUD:
                        self.lines_at_transfer += data.count(b"\n")
                    self.chunks.append((now, "guest", data, baud, stop_bits))
                    try:
                        os.write(sim, data)
                    except OSError:
                        pass
                if sim in ready:
                    try:
                        data = os.read(sim, 4096)
                    except OSError:
                        data = b""
                    if data:
                        self.chunks.append((time.monotonic(), "device", data, 0, 0))
                        os.write(self.master, data)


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
        self.lock = threading.Lock()
        self.file.readline()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        with self.lock:
            self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
            self.file.flush()
            while True:
                answer = json.loads(self.file.readline())
                if "error" in answer:
                    raise RuntimeError("QMP %s: %s" % (name, answer["error"]))
                if "return" in answer:
                    return answer["return"]  # events on the way are of no interest


class Adapter:
    """The guest's USB serial adapter: QEMU's usb-serial (an FTDI FT232) on the xHCI
    controller, its chardev on a relay of its own. The first one is on QEMU's command line;
    plug() adds the next, unplug() pulls it (QMP device_del)."""

    def __init__(self, number):
        self.relay = Relay()
        self.id, self.chardev = "ftdi%d" % number, "usbchr%d" % number

    def options(self):
        return ["-chardev", "serial,id=%s,path=%s" % (self.chardev, self.relay.path),
                "-device", "usb-serial,id=%s,chardev=%s,bus=xhci.0" % (self.id, self.chardev)]

    def plug(self, qmp):
        qmp.command("chardev-add", id=self.chardev,
                    backend={"type": "serial", "data": {"device": self.relay.path}})
        qmp.command("device_add", driver="usb-serial", id=self.id, chardev=self.chardev,
                    bus="xhci.0")

    def unplug(self, qmp):
        qmp.command("device_del", id=self.id)

    def remove(self, qmp):
        """The chardev, once QEMU has let the pulled device go."""
        for _ in range(100):
            try:
                qmp.command("chardev-remove", id=self.chardev)
                return
            except RuntimeError:
                time.sleep(0.05)


# --- the run ---------------------------------------------------------------------------------

def run_guest(work, args, scenarios, qemu, kernel, initrd, usb):
    """Boots the guest and serves its scenarios. Returns the files it sent, per scenario the
    simulated device's flash and messages, and per USB scenario what passed the relay."""
    socket_path = os.path.join(work, "qmp")
    adapters = [Adapter(0)] if usb else []
    command = [qemu, "-accel", "tcg", "-smp", "2", "-m", "512", "-nodefaults",
               "-no-reboot", "-display", "none", "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 loglevel=1 panic=-1",
               "-serial", "stdio", "-chardev", "null,id=com2", "-serial", "chardev:com2",
               "-serial", "null", "-serial", "null",
               "-qmp", "unix:%s,server=on,wait=off" % socket_path]
    if usb:
        command += ["-device", "qemu-xhci,id=xhci"] + adapters[0].options()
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
    files, devices, timings, wires = {}, {}, {}, {}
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
                if scenario.port == USB_PORT:
                    if scenario.replug:
                        adapters.append(Adapter(len(adapters)))
                        adapters[-1].plug(qmp)
                    adapter = adapters[-1]
                    adapter.relay.attach(device.path, scenario.unplug_at,
                                         lambda a=adapter: a.unplug(qmp))
                else:
                    qmp.command("chardev-change", id="com2",
                                backend={"type": "serial", "data": {"device": device.path}})
                timings[name] = time.monotonic()
                process.stdin.write(b"go\n")
                process.stdin.flush()
            elif line.startswith("@@DONE "):
                name = line[7:].strip()
                scenario = next(s for s in scenarios if s.name == name)
                if scenario.port == USB_PORT:
                    wires[name] = adapters[-1].relay.detach()
                    if scenario.unplug_at:
                        adapters[-1].remove(qmp)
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
        for adapter in adapters:
            adapter.relay.close()
    timings["total"] = time.monotonic() - start
    if problem:
        qemu_errors.seek(0)
        with open(os.path.join(work, "console.log")) as f:
            tail = f.read()[-3000:]
        problem += "\nQEMU: %s\nlast console output:\n%s" % (qemu_errors.read().strip(), tail)
    return files, devices, timings, wires, problem
