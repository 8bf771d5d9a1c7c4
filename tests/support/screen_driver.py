#!/usr/bin/python3
"""Runs a command in a pseudo-terminal and reads its screen back.

The command gets a fresh pseudo-terminal of 80x25 (--rows, --cols) as its controlling terminal
(not with --no-ctty), standard input and standard output (standard error goes to a pipe, or to
the terminal with --stderr-tty), with TERM=xterm-256color. Everything it writes is fed to a
pyte screen, read as xterm reads it (line drawing and REP included: see TerminalStream). A small
script of steps, one a line, drives it; the steps come from -e options or, without any, from
standard input. scripts/screenshots.py takes its pictures through the same Session.

  wait SECONDS TEXT          until TEXT stands anywhere on the screen
  waitat ROW COL SECONDS TEXT  until TEXT stands at ROW, COL (1-based)
  waitgone SECONDS TEXT      until TEXT is nowhere on the screen
  waitblank SECONDS          until every cell of the screen is blank
  waitexit SECONDS           until the command has ended
  send TEXT                  types TEXT (Python escapes such as \\r and \\x1b are decoded)
  key NAME [COUNT]           Enter, Esc, Up, Down, Left, Right, Delete, Backspace, Tab, Space,
                             Home, End, F1 to F4, Ctrl-C, Ctrl-Z
  sleep SECONDS              lets time pass
  dump LABEL                 keeps a picture of the screen under LABEL
  termios LABEL              keeps the terminal's ECHO, ICANON and ISIG flags under LABEL
  signal NAME                sends SIGNAME (TERM, INT, HUP, KILL, ...) to the command
  resize ROWS COLS           changes the terminal's size
  hangup                     closes the terminal's master side, as when its window goes away
                             (without --no-ctty the kernel then sends SIGHUP as well)

TEXT is everything after the single blank that follows the step's numbers, so it keeps its
leading and trailing blanks. After the script the command is given --grace seconds to end,
then SIGTERM, and SIGKILL when it still runs TERM_GRACE seconds later ("killed"; "final" is
then the screen from before the SIGTERM). The result is one JSON object on standard output:

  {"ok": bool, "error": text or null, "failed_step": index or null,
   "dumps": {LABEL: PICTURE}, "termios": {LABEL: {"echo", "icanon", "isig"}},
   "exit": {"code": int or null, "signal": int or null, "killed": bool},
   "final": PICTURE, "final_termios": {...} or null, "stderr": text}

A PICTURE is {"rows": 25 texts, "reverse": 25 texts with R for a reverse-video cell and . for
another, "cursor": [row, col] 1-based, "cursor_hidden": bool}. The exit status is 0 when every
step succeeded, 1 when one failed, 2 for a bad script or command line.
"""

import argparse
import codecs
import errno
import fcntl
import json
import os
import select
import signal
import struct
import sys
import termios
import time

import pyte

TERM_GRACE = 2.0  # seconds from SIGTERM to SIGKILL

KEYS = {
    "enter": b"\r",
    "esc": b"\x1b",
    "up": b"\x1b[A",
    "down": b"\x1b[B",
    "right": b"\x1b[C",
    "left": b"\x1b[D",
    "delete": b"\x1b[3~",
    "backspace": b"\x7f",
    "tab": b"\t",
    "space": b" ",
    "home": b"\x1b[H",
    "end": b"\x1b[F",
    "f1": b"\x1bOP",
    "f2": b"\x1bOQ",
    "f3": b"\x1bOR",
    "f4": b"\x1bOS",
    "ctrl-c": b"\x03",
    "ctrl-z": b"\x1a",
}


class StepFailed(Exception):
    pass


def terminal_environment(settings=None):
    """This process's environment for the command: without LINES and COLUMNS (the terminal's
    size is the pseudo-terminal's), TERM=xterm-256color, then the given settings."""
    env = dict(os.environ)
    for name in ("LINES", "COLUMNS"):
        env.pop(name, None)
    env["TERM"] = "xterm-256color"
    env.update(settings or {})
    return env


class AnsweringScreen(pyte.Screen):
    """A pyte screen that answers the terminal's status queries, as a real terminal does, and
    repeats the last character drawn (REP, CSI n b), as xterm does for ncurses."""

    def __init__(self, columns, lines, answer):
        super().__init__(columns, lines)
        self._answer = answer
        self._last_drawn = None

    def write_process_input(self, data):
        self._answer(data.encode())

    def draw(self, data):
        super().draw(data)
        if data:
            self._last_drawn = data[-1]

    def repeat_last(self, count=1, *args, **kwargs):
        if self._last_drawn is not None:
            self.draw(self._last_drawn * max(count, 1))


class TerminalStream(pyte.Stream):
    """Bytes in UTF-8 read as xterm reads them: unlike pyte's own ByteStream, the VT100
    line-drawing set (ESC ( 0, SO and SI) is honoured, and REP repeats a character."""

    csi = dict(pyte.Stream.csi, b="repeat_last")

    def __init__(self, screen):
        super().__init__(screen)
        self.use_utf8 = False  # pyte ignores the character sets in its UTF-8 mode
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def feed_bytes(self, data):
        self.feed(self._decoder.decode(data))


class Session:
    def __init__(self, command, rows, columns, cwd, env, stderr_tty, controlling=True):
        self.rows = rows
        self.columns = columns
        self.master, slave = os.openpty()
        self._set_size(self.master, rows, columns)
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.close(read_end)
                os.setsid()
                if controlling:
                    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                os.dup2(slave, 0)
                os.dup2(slave, 1)
                os.dup2(slave if stderr_tty else write_end, 2)
                if slave > 2:
                    os.close(slave)
                if write_end > 2:
                    os.close(write_end)
                if cwd:
                    os.chdir(cwd)
                os.execvpe(command[0], command, env)
            except OSError as error:
                os.write(2, ("screen_driver: %s: %s\n" % (command[0], error.strerror)).encode())
            os._exit(127)
        os.close(slave)
        os.close(write_end)
        self.stderr_fd = read_end
        self.stderr = b""
        self.screen = AnsweringScreen(columns, rows, self.send)
        self.stream = TerminalStream(self.screen)
        self.output_open = True
        self.status = None  # the wait status once the command has ended
        self.killed = False
        self.screen_at_end = None  # the screen when it was ended for not ending in time
        self.final_modes = None  # the terminal's modes as finish() found them

    @staticmethod
    def _set_size(fd, rows, columns):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def resize(self, rows, columns):
        self.rows, self.columns = rows, columns
        self.screen.resize(rows, columns)
        self._set_size(self.master, rows, columns)

    def hangup(self):
        if self.output_open:
            self.output_open = False
            os.close(self.master)
            self.master = None

    def send(self, data):
        if self.master is None:
            return
        try:
            os.write(self.master, data)
        except OSError:
            pass

    def pump(self, timeout):
        """Takes what the command wrote within timeout seconds; notes its end. Returns whether
        the command wrote to the terminal."""
        wrote = False
        fds = [fd for fd, open_ in ((self.master, self.output_open),
                                     (self.stderr_fd, self.stderr_fd is not None)) if open_]
        if fds:
            ready, _, _ = select.select(fds, [], [], timeout)
        else:
            ready = []
            time.sleep(timeout)
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                data = b""
            if fd == self.master:
                if data:
                    self.stream.feed_bytes(data)
                    wrote = True
                else:
                    self.output_open = False
            else:
                if data:
                    self.stderr += data
                else:
                    os.close(self.stderr_fd)
                    self.stderr_fd = None
        self.poll_exit()
        return wrote

    def key(self, name, count=1):
        if name.lower() not in KEYS:
            raise ValueError("unknown key %r" % name)
        self.send(KEYS[name.lower()] * count)

    def text(self):
        return "\n".join(self.screen.display)

    def settle(self, quiet=0.05, limit=2.0):
        """Reads until the command has written nothing for `quiet` seconds."""
        end = time.monotonic() + limit
        while time.monotonic() < end and self.pump(quiet):
            pass

    def wait_for(self, text, seconds=15.0):
        """Until text shows anywhere, and then until the command stops writing."""
        self.until(seconds, lambda: text in self.text(), repr(text))
        self.settle()

    def finish(self, seconds=20.0):
        """Waits for the command's end; after seconds it is ended (SIGTERM, and SIGKILL when it
        still runs TERM_GRACE seconds later), its screen of that moment kept in
        screen_at_end. Reads what is left of its output, keeps the terminal's modes in
        final_modes and closes the terminal's master side; returns the exit status (minus the
        signal's number when a signal ended it)."""
        end = time.monotonic() + seconds
        while not self.poll_exit():
            if time.monotonic() > end:
                self.screen_at_end = self.picture()
                self.killed = True
                os.kill(self.pid, signal.SIGTERM)
                term_end = time.monotonic() + TERM_GRACE
                while not self.poll_exit() and time.monotonic() < term_end:
                    self.pump(0.05)
                if self.status is None:
                    os.kill(self.pid, signal.SIGKILL)
                    _, self.status = os.waitpid(self.pid, 0)
                break
            self.pump(0.05)
        self.drain()
        self.final_modes = self.modes()
        if self.master is not None:
            os.close(self.master)
            self.master = None
        self.output_open = False
        return os.waitstatus_to_exitcode(self.status)

    def poll_exit(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
        return self.status is not None

    def drain(self, seconds=1.0):
        """After the end: reads what is left of the command's output."""
        deadline = time.monotonic() + seconds
        while (self.output_open or self.stderr_fd is not None) and time.monotonic() < deadline:
            self.pump(0.05)
            if self.status is not None and not self._readable():
                break

    def _readable(self):
        fds = [fd for fd in (self.master if self.output_open else None, self.stderr_fd)
               if fd is not None]
        if not fds:
            return False
        ready, _, _ = select.select(fds, [], [], 0)
        return bool(ready)

    def until(self, seconds, condition, what):
        """Reads until condition() holds; StepFailed after seconds or at the command's end."""
        deadline = time.monotonic() + seconds
        while True:
            if condition():
                return
            if self.status is not None and not self._readable():
                raise StepFailed("the command ended before %s" % what)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise StepFailed("timed out after %gs waiting for %s" % (seconds, what))
            self.pump(min(remaining, 0.05))

    def text_rows(self):
        return list(self.screen.display)

    def picture(self):
        reverse = []
        for row in range(self.rows):
            line = self.screen.buffer[row]
            reverse.append("".join("R" if line[column].reverse else "."
                                   for column in range(self.columns)))
        return {
            "rows": self.text_rows(),
            "reverse": reverse,
            "cursor": [self.screen.cursor.y + 1, self.screen.cursor.x + 1],
            "cursor_hidden": bool(self.screen.cursor.hidden),
        }

    def modes(self):
        if self.master is None:
            return None
        try:
            attributes = termios.tcgetattr(self.master)
        except termios.error:
            return None
        lflag = attributes[3]
        return {
            "echo": bool(lflag & termios.ECHO),
            "icanon": bool(lflag & termios.ICANON),
            "isig": bool(lflag & termios.ISIG),
        }


def split_numbers(rest, count, step):
    """count numbers, then the text after the single blank that follows them."""
    parts = rest.split(" ", count)
    if len(parts) < count:
        raise ValueError("%s needs %d numbers" % (step, count))
    numbers = [float(part) for part in parts[:count]]
    text = parts[count] if len(parts) > count else ""
    return numbers, text


def run_step(session, line, result):
    step, _, rest = line.partition(" ")
    if step == "wait":
        (seconds,), text = split_numbers(rest, 1, step)
        session.until(seconds, lambda: any(text in row for row in session.text_rows()),
                      repr(text))
    elif step == "waitat":
        (row, column, seconds), text = split_numbers(rest, 3, step)
        row, column = int(row), int(column)

        def at_place():
            rows = session.text_rows()
            if not 1 <= row <= len(rows):
                return False
            return rows[row - 1][column - 1:column - 1 + len(text)] == text

        session.until(seconds, at_place, "%r at (%d, %d)" % (text, row, column))
    elif step == "waitgone":
        (seconds,), text = split_numbers(rest, 1, step)
        session.until(seconds, lambda: not any(text in row for row in session.text_rows()),
                      "%r to go" % text)
    elif step == "waitblank":
        (seconds,), _ = split_numbers(rest, 1, step)
        session.until(seconds, lambda: all(not row.strip() for row in session.text_rows()),
                      "a blank screen")
    elif step == "waitexit":
        (seconds,), _ = split_numbers(rest, 1, step)
        deadline = time.monotonic() + seconds
        while not session.poll_exit():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise StepFailed("timed out after %gs waiting for the command to end" % seconds)
            session.pump(min(remaining, 0.05))
        session.drain()
    elif step == "send":
        session.send(codecs.decode(rest, "unicode_escape").encode("latin-1"))
    elif step == "key":
        name, _, count = rest.partition(" ")
        session.key(name, int(count) if count else 1)
    elif step == "sleep":
        deadline = time.monotonic() + float(rest)
        while time.monotonic() < deadline:
            session.pump(min(deadline - time.monotonic(), 0.05))
    elif step == "dump":
        session.pump(0)
        result["dumps"][rest] = session.picture()
    elif step == "termios":
        result["termios"][rest] = session.modes()
    elif step == "signal":
        name = rest.upper()
        number = getattr(signal, name if name.startswith("SIG") else "SIG" + name, None)
        if not isinstance(number, int):
            raise ValueError("unknown signal %r" % rest)
        if session.status is None:
            os.kill(session.pid, number)
    elif step == "hangup":
        session.hangup()
    elif step == "resize":
        (rows, columns), _ = split_numbers(rest, 2, step)
        session.resize(int(rows), int(columns))
    else:
        raise ValueError("unknown step %r" % step)


def main():
    parser = argparse.ArgumentParser(description="Drives a command in a pseudo-terminal.")
    parser.add_argument("-e", dest="steps", action="append", default=[],
                        help="a step of the script (repeatable); else the script is read from stdin")
    parser.add_argument("--rows", type=int, default=25)
    parser.add_argument("--cols", type=int, default=80)
    parser.add_argument("--cwd", default=None)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--grace", type=float, default=2.0,
                        help="seconds the command has to end after the script")
    parser.add_argument("--stderr-tty", action="store_true")
    parser.add_argument("--no-ctty", action="store_true",
                        help="the terminal is not the command's controlling terminal")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()
    command = arguments.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        parser.error("no command")
    steps = arguments.steps or [line.rstrip("\n") for line in sys.stdin]
    steps = [step for step in steps if step.strip() and not step.lstrip().startswith("#")]

    settings = {}
    for assignment in arguments.env:
        name, _, value = assignment.partition("=")
        settings[name] = value
    env = terminal_environment(settings)

    result = {"ok": True, "error": None, "failed_step": None, "dumps": {}, "termios": {}}
    session = Session(command, arguments.rows, arguments.cols, arguments.cwd, env,
                      arguments.stderr_tty, not arguments.no_ctty)
    status = 0
    try:
        for index, line in enumerate(steps):
            try:
                run_step(session, line, result)
            except (StepFailed, ValueError) as error:
                result.update(ok=False, error="step %d (%s): %s" % (index + 1, line, error),
                              failed_step=index)
                status = 1 if isinstance(error, StepFailed) else 2
                break
        session.finish(arguments.grace)
    finally:
        if session.status is None and not session.killed:
            try:
                os.kill(session.pid, signal.SIGKILL)
                os.waitpid(session.pid, 0)
            except OSError:
                pass
    code = sig = None
    if session.status is not None:
        if os.WIFEXITED(session.status):
            code = os.WEXITSTATUS(session.status)
        elif os.WIFSIGNALED(session.status):
            sig = os.WTERMSIG(session.status)
    result["exit"] = {"code": code, "signal": sig, "killed": session.killed}
    # A program ended for not ending in time clears its screen: what it showed before counts.
    result["final"] = session.screen_at_end or session.picture()
    result["final_termios"] = session.final_modes
    result["stderr"] = session.stderr.decode("utf-8", "replace")
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
