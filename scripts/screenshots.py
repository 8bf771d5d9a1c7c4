#!/usr/bin/python3
"""Pictures of flashtx's screens, taken from the program itself.

Runs the built program (build/flashtx unless --flashtx says otherwise) in a pseudo-terminal of
80x25 against the built-in simulated device (--com1 sim:...), feeds what it writes to a pyte
terminal emulator, presses keys when given texts show on the screen, and writes what the
screen holds at those moments as SVG files: the cells' characters in a monospace font,
reverse-video cells in inverted colours, the box-drawing characters as lines that join from
cell to cell. The demo transfer is also recorded whole, as one animated SVG whose frames
take turns (SMIL, which browsers and GitHub's image view play; still viewers show the
first frame).

    /usr/bin/python3 scripts/screenshots.py [--flashtx build/flashtx] [--out doc/pictures]

Needs python3-pyte (Debian's /usr/bin/python3 has it). scripts/screenshots.sh builds the
program first and then runs this.
"""

import argparse
import html
import os
import shutil
import sys
import tempfile
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from screen_driver import Session, StepFailed, terminal_environment  # noqa: E402

ROWS, COLUMNS = 25, 80
CELL_WIDTH, CELL_HEIGHT = 9, 18  # pixels of one character cell (the VGA text mode's 9x16, taller)
FONT_SIZE = 15
MARGIN = 10
FONT = "'DejaVu Sans Mono', 'Cascadia Mono', Consolas, Menlo, 'Liberation Mono', monospace"

# The PC's text colours: light grey on black is the normal attribute, black on light grey the
# reverse video the program uses for highlights.
PC_COLOURS = {
    "black": "#000000", "blue": "#0000aa", "green": "#00aa00", "cyan": "#00aaaa",
    "red": "#aa0000", "magenta": "#aa00aa", "brown": "#aa5500", "yellow": "#aa5500",
    "white": "#aaaaaa", "lightgray": "#aaaaaa",
}
BRIGHT_COLOURS = {
    "black": "#555555", "blue": "#5555ff", "green": "#55ff55", "cyan": "#55ffff",
    "red": "#ff5555", "magenta": "#ff55ff", "brown": "#ffff55", "yellow": "#ffff55",
    "white": "#ffffff",
}
DEFAULT_FOREGROUND = "#aaaaaa"
DEFAULT_BACKGROUND = "#000000"
SCREEN_BORDER = "#202020"

# Box-drawing characters as the arms they have from the cell's centre: (up, down, left,
# right), each 0 none, 1 single, 2 double.
BOX_ARMS = {
    "─": (0, 0, 1, 1), "│": (1, 1, 0, 0), "┌": (0, 1, 0, 1), "┐": (0, 1, 1, 0),
    "└": (1, 0, 0, 1), "┘": (1, 0, 1, 0), "├": (1, 1, 0, 1), "┤": (1, 1, 1, 0),
    "┬": (0, 1, 1, 1), "┴": (1, 0, 1, 1), "┼": (1, 1, 1, 1),
    "═": (0, 0, 2, 2), "║": (2, 2, 0, 0), "╔": (0, 2, 0, 2), "╗": (0, 2, 2, 0),
    "╚": (2, 0, 0, 2), "╝": (2, 0, 2, 0), "╠": (2, 2, 0, 2), "╣": (2, 2, 2, 0),
    "╦": (0, 2, 2, 2), "╩": (2, 0, 2, 2), "╬": (2, 2, 2, 2),
    "╒": (0, 1, 0, 2), "╓": (0, 2, 0, 1), "╕": (0, 1, 2, 0), "╖": (0, 2, 1, 0),
    "╘": (1, 0, 0, 2), "╙": (2, 0, 0, 1), "╛": (1, 0, 2, 0), "╜": (2, 0, 1, 0),
    "╞": (1, 1, 0, 2), "╟": (2, 2, 0, 1), "╡": (1, 1, 2, 0), "╢": (2, 2, 1, 0),
    "╤": (0, 1, 2, 2), "╥": (0, 2, 1, 1), "╧": (1, 0, 2, 2), "╨": (2, 0, 1, 1),
    "╪": (1, 1, 2, 2), "╫": (2, 2, 1, 1),
}

class Failed(Exception):
    pass


# --- running the program ---------------------------------------------------------------------
# The pseudo-terminal session is the tests' screen driver's (tests/support/screen_driver.py).

def start_session(command, cwd):
    """The program on a fresh 80x25 pseudo-terminal, its output read into a pyte screen."""
    env = terminal_environment({"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
    session = Session(command, ROWS, COLUMNS, cwd, env, stderr_tty=True)
    session.command = command
    return session


def wait_for(session, text, timeout=15.0):
    try:
        session.wait_for(text, timeout)
    except StepFailed as failure:
        raise Failed("%s: %s; the screen:\n%s" % (" ".join(session.command), failure,
                                                   session.text()))


def picture(screen):
    """The screen's rows of cells, each (character, foreground, background, bold), colours
    resolved, then the cursor's (row, column), or None when it is hidden."""
    rows = []
    for y in range(ROWS):
        line = screen.buffer[y]
        row = []
        for x in range(COLUMNS):
            cell = line[x]
            foreground = colour(cell.fg, cell.bold, DEFAULT_FOREGROUND)
            background = colour(cell.bg, False, DEFAULT_BACKGROUND)
            if cell.reverse:
                foreground, background = background, foreground
            row.append((cell.data or " ", foreground, background, cell.bold))
        rows.append(row)
    cursor = screen.cursor
    rows.append(None if cursor.hidden else (cursor.y, cursor.x))
    return rows


def colour(name, bright, default):
    if name == "default":
        return "#ffffff" if bright and default == DEFAULT_FOREGROUND else default
    if name in PC_COLOURS:
        return (BRIGHT_COLOURS if bright else PC_COLOURS)[name]
    if len(name) == 6:  # pyte gives 256-colour and true colours as hex digits
        return "#" + name.lower()
    return default


# --- SVG -------------------------------------------------------------------------------------

def svg_cells(rows):
    """The SVG elements of one screen: background runs, box-drawing strokes, text runs."""
    parts = []
    *rows, cursor = rows
    for y, row in enumerate(rows):
        top = y * CELL_HEIGHT
        x = 0
        while x < COLUMNS:  # runs of one background colour
            background = row[x][2]
            end = x
            while end < COLUMNS and row[end][2] == background:
                end += 1
            if background != DEFAULT_BACKGROUND:
                parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>'
                             % (x * CELL_WIDTH, top, (end - x) * CELL_WIDTH, CELL_HEIGHT,
                                background))
            x = end
        for x, (char, foreground, _, _) in enumerate(row):
            if char in BOX_ARMS:
                parts.append(box_path(char, x * CELL_WIDTH, top, foreground))
        x = 0
        while x < COLUMNS:  # runs of one foreground and weight, box-drawing cells left out
            char, foreground, _, bold = row[x]
            if char == " " or char in BOX_ARMS:
                x += 1
                continue
            end = x
            while (end < COLUMNS and row[end][0] not in BOX_ARMS
                   and row[end][1] == foreground and row[end][3] == bold):
                end += 1
            text = "".join(cell[0] for cell in row[x:end]).rstrip(" ")
            width = len(text)
            parts.append('<text x="%d" y="%d" fill="%s"%s textLength="%d" '
                         'lengthAdjust="spacingAndGlyphs">%s</text>'
                         % (x * CELL_WIDTH, top + CELL_HEIGHT - 5, foreground,
                            ' font-weight="bold"' if bold else "", width * CELL_WIDTH,
                            html.escape(text, quote=False)))
            x = end
    if cursor is not None and cursor[0] < ROWS and cursor[1] < COLUMNS:
        y, x = cursor  # the PC's underline cursor, over the two bottom scan lines
        parts.append('<rect x="%d" y="%d" width="%d" height="2" fill="%s"/>'
                     % (x * CELL_WIDTH, y * CELL_HEIGHT + CELL_HEIGHT - 4, CELL_WIDTH,
                        rows[y][x][1]))
    return parts


def box_path(char, left, top, stroke):
    """The lines of one box-drawing cell, from its centre to the edges its arms reach."""
    up, down, arm_left, arm_right = BOX_ARMS[char]
    cx, cy = left + CELL_WIDTH / 2, top + CELL_HEIGHT / 2
    right, bottom = left + CELL_WIDTH, top + CELL_HEIGHT
    gap = 2  # half the distance between the lines of a double arm
    vertical_double = 2 in (up, down)
    horizontal_double = 2 in (arm_left, arm_right)
    segments = []

    def arm(kind, start, end, along_x, centre):
        offsets = [0] if kind == 1 else [-gap, gap]
        for offset in offsets:
            if along_x:
                segments.append((start, centre + offset, end, centre + offset))
            else:
                segments.append((centre + offset, start, centre + offset, end))

    # An arm starts back from the centre far enough to meet the crossing arm's outer line.
    h_reach = gap if vertical_double else 0
    v_reach = gap if horizontal_double else 0
    if arm_left:
        arm(arm_left, left, cx + h_reach, True, cy)
    if arm_right:
        arm(arm_right, cx - h_reach, right, True, cy)
    if up:
        arm(up, top, cy + v_reach, False, cx)
    if down:
        arm(down, cy - v_reach, bottom, False, cx)
    d = " ".join("M%.1f %.1fL%.1f %.1f" % segment for segment in segments)
    return '<path d="%s" stroke="%s" stroke-width="1.4" fill="none"/>' % (d, stroke)


def svg_document(body, title):
    width = COLUMNS * CELL_WIDTH + 2 * MARGIN
    height = ROWS * CELL_HEIGHT + 2 * MARGIN
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'viewBox="0 0 %d %d" font-family="%s" font-size="%d" xml:space="preserve">\n'
            "<title>%s</title>\n"
            '<rect width="100%%" height="100%%" rx="6" fill="%s"/>\n'
            '<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>\n'
            '<g transform="translate(%d %d)">\n%s\n</g>\n</svg>\n'
            % (width, height, width, height, html.escape(FONT), FONT_SIZE, html.escape(title),
               SCREEN_BORDER, MARGIN, MARGIN, COLUMNS * CELL_WIDTH, ROWS * CELL_HEIGHT,
               DEFAULT_BACKGROUND, MARGIN, MARGIN, body))


def write_still(path, rows, title):
    with open(path, "w", encoding="utf-8") as out:
        out.write(svg_document("\n".join(svg_cells(rows)), title))
    print(path)


def write_animation(path, frames, title):
    """frames: (seconds shown, rows). The rows that never change are drawn once; each frame
    draws the others and is shown in its turn, for ever."""
    total = sum(duration for duration, _ in frames)
    screens = [rows for _, rows in frames]
    still = [all(screen[y] == screens[0][y] for screen in screens) for y in range(ROWS)]

    def only(rows, keep):  # a screen of just the rows kept, blank elsewhere
        blank = [(" ", DEFAULT_FOREGROUND, DEFAULT_BACKGROUND, False)] * COLUMNS
        return [row if keep[y] else blank for y, row in enumerate(rows[:ROWS])] + [rows[ROWS]]

    layers = ["\n".join(svg_cells(only(screens[0], still)[:ROWS] + [None]))]
    start = 0.0
    for index, (duration, rows) in enumerate(frames):
        begin, end = start / total, (start + duration) / total
        if index == 0:
            values, times = "inline;none", "0;%.5f" % end
        elif index == len(frames) - 1:
            values, times = "none;inline", "0;%.5f" % begin
        else:
            values, times = "none;inline;none", "0;%.5f;%.5f" % (begin, end)
        changing = only(rows, [not keep for keep in still])
        layers.append('<g display="%s"><animate attributeName="display" values="%s" '
                      'keyTimes="%s" dur="%.2fs" calcMode="discrete" '
                      'repeatCount="indefinite"/>\n%s\n</g>'
                      % ("inline" if index == 0 else "none", values, times, total,
                         "\n".join(svg_cells(changing))))
        start += duration
    with open(path, "w", encoding="utf-8") as out:
        out.write(svg_document("\n".join(layers), title))
    print("%s (%d frames, %.1f s)" % (path, len(frames), total))


# --- the scenes ------------------------------------------------------------------------------

class Scenes:
    def __init__(self, flashtx, examples, out):
        self.flashtx = os.path.abspath(flashtx)
        self.examples = examples
        self.out = out
        self.folder = tempfile.mkdtemp(prefix="flashtx-pictures-")

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, device, setup="00 03 00 00 00 0", extra=()):
        """The program on a fresh copy of the demo image with the given setup line."""
        shutil.copy(os.path.join(self.examples, "DEMO.PPR"), self.folder)
        with open(os.path.join(self.folder, "DEMO.cfg"), "wb") as cfg:
            cfg.write(setup.encode() + b"\r\n\x1a")
        command = [self.flashtx, "--com1", device, "DEMO.PPR", *extra]
        return start_session(command, self.folder)

    def keep(self, session, name, title):
        write_still(os.path.join(self.out, name), picture(session.screen), title)

    def end(self, session, keys=("esc",), expected=None):
        for key in keys:
            session.key(key)
            session.pump(0.2)
        status = session.finish()
        if expected is not None and status != expected:
            raise Failed("%s ended with status %s, not %s"
                         % (" ".join(session.command), status, expected))

    def title_screen(self):
        # A device that never answers the addressed reset: the title screen while it tries.
        session = self.start("sim:silent-resets=all")
        wait_for(session, "TRANSMISSION NUMBER : 2")
        self.keep(session, "title-screen.svg", "flashtx: the title screen, sending a reset")
        self.end(session, expected=3)

    def setup_editor(self):
        session = self.start("sim", setup="05 03 00 00 00 0", extra=["/S"])
        wait_for(session, "<DELETE> MODIFY")
        session.key("delete")
        wait_for(session, "SELECT")
        for key in ("down", "right"):  # the baud rate, one step up to 19200
            session.key(key)
            session.settle()
        self.keep(session, "setup-editor.svg", "flashtx: the setup editor")
        session.key("esc")
        wait_for(session, "PRESS ESC TO EXIT")
        self.end(session, expected=3)

    def transfer(self):
        session = self.start("sim:latency=300ms")
        wait_for(session, "FILE LINE NUMBER : 9")
        wait_for(session, "!! SENDING THE FILE !!")
        self.keep(session, "transfer.svg", "flashtx: a transfer in progress")
        session.key("esc")
        wait_for(session, "PROGRAMMATION ABORTED")
        self.keep(session, "aborted.svg", "flashtx: PROGRAMMATION ABORTED")
        self.end(session, keys=("space",), expected=3)

    def power_cycle(self):
        # No peripheral number in the setup: straight to the power-cycle reset.
        session = self.start("sim:peripheral=none,power-cycle-after=1000000", setup="AA 03 00 00 00 0")
        wait_for(session, "TRANSMISSION NUMBER : 4")
        self.keep(session, "power-cycle.svg", "flashtx: the power-cycle reset")
        self.end(session, expected=3)

    def outcomes(self):
        session = self.start("sim")
        wait_for(session, "FILE TRANSFER COMPLETE", timeout=30)
        self.keep(session, "transfer-complete.svg", "flashtx: FILE TRANSFER COMPLETE")
        self.end(session, keys=("space",), expected=0)

        session = self.start("sim:error=4@6")
        wait_for(session, "FLASH PROGRAMMING ERROR", timeout=30)
        self.keep(session, "device-error.svg", "flashtx: the device sent an error record")
        self.end(session, keys=("space",), expected=2)

        session = self.start("sim:drop=4-100")
        wait_for(session, "TIMEOUT ERROR", timeout=30)
        self.keep(session, "timeout-error.svg", "flashtx: TIMEOUT ERROR")
        self.end(session, keys=("space",), expected=1)

        session = self.start("sim:silent-resets=all")
        wait_for(session, "PERIPHERICAL NUMBER ERROR", timeout=30)
        self.keep(session, "peripherical-number-error.svg",
                  "flashtx: PERIPHERICAL NUMBER ERROR")
        session.key("space")
        wait_for(session, "PLEASE SWITCH OFF THE DEVICE")
        self.end(session, expected=3)

    def demo(self):
        """The demo transfer from start to outcome box, one frame per change of the screen."""
        session = self.start("sim:latency=150ms")
        frames = []  # (time, rows)
        began = time.monotonic()
        last = None
        while "FILE TRANSFER COMPLETE" not in session.text():
            if time.monotonic() - began > 60:
                raise Failed("the demo transfer did not complete:\n" + session.text())
            wrote = session.pump(0.03)
            if wrote:
                continue  # take a frame only once the program has stopped writing
            rows = picture(session.screen)
            if rows != last and session.output_open:
                frames.append((time.monotonic() - began, rows))
                last = rows
        session.settle()
        frames.append((time.monotonic() - began, picture(session.screen)))
        self.end(session, keys=("space",), expected=0)
        timed = []
        for index, (at, rows) in enumerate(frames):
            following = frames[index + 1][0] if index + 1 < len(frames) else at + 5.0
            timed.append((min(max(following - at, 0.1), 3.0), rows))
        write_animation(os.path.join(self.out, "demo.svg"), timed,
                        "flashtx: the demo transfer to the simulated device")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flashtx", default=os.path.join(root, "build", "flashtx"))
    parser.add_argument("--out", default=os.path.join(root, "doc", "pictures"))
    parser.add_argument("scenes", nargs="*",
                        help="title_screen setup_editor transfer power_cycle outcomes demo "
                             "(default: all)")
    args = parser.parse_args()
    if not os.access(args.flashtx, os.X_OK):
        sys.exit("screenshots: %s is not built (cmake --build --preset default)" % args.flashtx)
    os.makedirs(args.out, exist_ok=True)
    scenes = Scenes(args.flashtx, os.path.join(root, "examples"), args.out)
    names = args.scenes or ["title_screen", "setup_editor", "transfer", "power_cycle",
                            "outcomes", "demo"]
    try:
        for name in names:
            getattr(scenes, name)()
    except Failed as failure:
        sys.exit("screenshots: %s" % failure)
    finally:
        scenes.close()


if __name__ == "__main__":
    main()
