#!/usr/bin/env python3
"""The HTML documents of the Windows packages, beside flashtx.exe.

    doc_html.py page TITLE < BODY.html > PAGE.html
        Makes a page of a Markdown document's body as cmark-gfm gives it: the headings get the
        ids that GitHub gives them, so that the README's contents and its in-page links work
        as they do there, and links to the other Markdown documents point at their pages.

    doc_html.py check FOLDER
        Fails, naming each, when a link of a page below FOLDER points nowhere: at a file that
        is not there, or at an id that its page does not have. Links off the machine (http:,
        https:, mailto:) are not followed.
"""

import html
import html.parser
import pathlib
import re
import sys
import urllib.parse

STYLE = """\
body { max-width: 52em; margin: 0 auto; padding: 0 1em 2em; font-family: sans-serif;
       line-height: 1.45; }
pre, code { font-family: Consolas, monospace; font-size: 0.95em; }
pre { background: #f4f4f4; padding: 0.6em 0.8em; overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
img { max-width: 100%; }
"""

HEADING = re.compile(r"<h([1-6])>(.*?)</h\1>", re.S)
TAG = re.compile(r"<[^>]*>")
MARKDOWN_LINK = re.compile(r'href="(?![a-z][a-z0-9+.-]*:)([^"#]*)\.md(#[^"]*)?"')


def slug(heading_html):
    """The id GitHub gives a heading: its text in lower case, without punctuation but - and _,
    spaces as dashes."""
    text = html.unescape(TAG.sub("", heading_html)).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def with_heading_ids(body):
    seen = {}

    def add_id(match):
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        ident = base if count == 0 else f"{base}-{count}"
        return f'<h{match.group(1)} id="{ident}">{match.group(2)}</h{match.group(1)}>'

    return HEADING.sub(add_id, body)


def page(title, body):
    body = with_heading_ids(body)
    body = MARKDOWN_LINK.sub(lambda m: f'href="{m.group(1)}.html{m.group(2) or ""}"', body)
    return (
        '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>{html.escape(title)}</title>\n<style>\n{STYLE}</style>\n</head>\n<body>\n"
        f"{body}</body>\n</html>\n"
    )


class Links(html.parser.HTMLParser):
    """The ids of a page, and where its links and pictures point."""

    def __init__(self):
        super().__init__()
        self.ids = set()
        self.targets = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("name"):
            self.ids.add(attrs["name"])
        target = attrs.get("href") if tag == "a" else attrs.get("src") if tag == "img" else None
        if target:
            self.targets.append(target)


def read_links(path):
    links = Links()
    links.feed(path.read_text(encoding="utf-8"))
    return links


def broken_links(folder):
    folder = folder.resolve()
    pages = {path: read_links(path) for path in sorted(folder.rglob("*.html"))}
    broken = []
    for path, links in pages.items():
        for target in links.targets:
            parts = urllib.parse.urlsplit(target)
            if parts.scheme or parts.netloc:
                continue
            to = (path.parent / urllib.parse.unquote(parts.path)).resolve() if parts.path else path
            name = path.relative_to(folder)
            if not to.is_relative_to(folder) or not to.is_file():
                broken.append(f"{name}: {target}: no such file in the package")
            elif parts.fragment and parts.fragment not in pages.get(to, Links()).ids:
                broken.append(f"{name}: {target}: no such place in {to.name}")
    return broken


def main(argv):
    if len(argv) == 3 and argv[1] == "page":
        sys.stdout.write(page(argv[2], sys.stdin.read()))
        return 0
    if len(argv) == 3 and argv[1] == "check":
        broken = broken_links(pathlib.Path(argv[2]))
        for line in broken:
            print(f"package-windows: broken link: {line}", file=sys.stderr)
        return 1 if broken else 0
    print("usage: doc_html.py page TITLE < BODY.html | doc_html.py check FOLDER", file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
