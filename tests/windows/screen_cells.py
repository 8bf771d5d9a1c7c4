#!/usr/bin/env python3
"""A screen read back by `tmux capture-pane -e -p` as its cells: each row as the characters
with, wherever the colours change, the foreground and background in force (reverse video
resolved, so that the Linux terminal's reverse white on black and the Windows console's black
on light grey read the same). Two screens that look alike give the same text.

  screen_cells.py CAPTURE"""
import re
import sys

DEFAULT = (7, 0)  # light grey on black, as both consoles start
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def cells(line, state):
    out = []
    at = 0
    for match in SGR.finditer(line):
        out.extend((c, effective(state)) for c in line[at:match.start()])
        apply(match.group(1), state)
        at = match.end()
    out.extend((c, effective(state)) for c in line[at:])
    return out


def apply(codes, state):
    for code in (int(c) if c else 0 for c in codes.split(";")):
        if code == 0:
            state.update(fg=DEFAULT[0], bg=DEFAULT[1], reverse=False)
        elif code == 7:
            state["reverse"] = True
        elif code == 27:
            state["reverse"] = False
        elif 30 <= code <= 37:
            state["fg"] = code - 30
        elif code == 39:
            state["fg"] = DEFAULT[0]
        elif 40 <= code <= 47:
            state["bg"] = code - 40
        elif code == 49:
            state["bg"] = DEFAULT[1]


def effective(state):
    fg, bg = state["fg"], state["bg"]
    return (bg, fg) if state["reverse"] else (fg, bg)


def main():
    state = {"fg": DEFAULT[0], "bg": DEFAULT[1], "reverse": False}
    with open(sys.argv[1], encoding="utf-8", errors="replace") as capture:
        for line in capture.read().split("\n"):
            row = cells(line.rstrip("\n"), state)
            # Blanks at the end of a row are the background alone: a capture leaves them out.
            while row and row[-1][0] == " ":
                row.pop()
            text, colours = "", None
            for char, colour in row:
                if colour != colours:
                    text += "{%d/%d}" % colour
                    colours = colour
                text += char
            print(text)


if __name__ == "__main__":
    main()
