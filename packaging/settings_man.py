#!/usr/bin/env python3
"""Writes the roverd.toml(5) manual page from the settings reference.

    settings_man.py docs/settings.md VERSION DATE > roverd.toml.5

docs/settings.md stays the one reference (a test holds it to the code); the
page is made from it at packaging time, so the two cannot drift. Only the
Markdown that reference uses is understood: headings, paragraphs, lists,
fenced and indented code, tables, `code`, **bold** and [links](target).
"""
import re
import sys

INLINE = re.compile(r"`([^`]*)`|\*\*(.+?)\*\*|\[([^\]]*)\]\([^)]*\)")


def escape(text, literal=False):
    """Plain text as roff: backslashes doubled, non-ASCII by code point; in
    literals (options, keys, values) a '-' is a minus, so it can be typed."""
    out = []
    for c in text:
        if c == "\\":
            out.append("\\e")
        elif c == "-" and literal:
            out.append("\\-")
        elif ord(c) > 127:
            out.append("\\[u%04X]" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def inline(text):
    out, at = [], 0
    for m in INLINE.finditer(text):
        out.append(escape(text[at:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + escape(m.group(1), literal=True) + "\\fR")
        elif m.group(2) is not None:
            out.append("\\fB" + inline(m.group(2)) + "\\fR")
        else:
            out.append(inline(m.group(3)))
        at = m.end()
    out.append(escape(text[at:]))
    return "".join(out)


def line(text):
    """One output line; a leading '.' or quote would be read as a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def cells(row):
    """The cells of a table row; a '|' inside backticks stays in its cell."""
    out, cell, code = [], "", False
    for c in row.strip()[1:]:
        if c == "`":
            code = not code
        if c == "|" and not code:
            out.append(cell.strip())
            cell = ""
        else:
            cell += c
    return out


def table(rows):
    """A table as a tagged list: the first cell is the tag, the middle cells
    are named by their column, the last one is the text."""
    head = cells(rows[0])
    out = []
    for row in rows[2:]:
        c = cells(row)
        out += [".TP", line(inline(c[0]))]
        for name, value in zip(head[1:-1], c[1:-1]):
            out += [line(escape(name) + ": " + inline(value)), ".br"]
        out.append(line(inline(c[-1])) if len(c) > 1 else "")
    return out


def body(md):
    out, para = [], []

    def flush():
        if para:
            out.extend([".PP", line(inline(" ".join(para)))])
            para.clear()

    lines = md.split("\n")
    i = 0
    while i < len(lines):
        text = lines[i]
        if text.startswith("```"):
            flush()
            i += 1
            code = []
            while i < len(lines) and not lines[i].startswith("```"):
                code.append(lines[i])
                i += 1
            out += [".PP", ".RS", ".nf"] + [line(escape(c)) for c in code] + [".fi", ".RE"]
        elif text.startswith("    ") and not para:
            code = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                code.append(lines[i][4:])
                i += 1
            while code and not code[-1].strip():
                code.pop()
            out += [".PP", ".RS", ".nf"] + [line(escape(c)) for c in code] + [".fi", ".RE"]
            continue
        elif text.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out += table(rows)
            continue
        elif text.startswith("## "):
            flush()
            out.append(".SH " + escape(text[3:].upper()))
        elif text.startswith("### "):
            flush()
            out.append(".SS " + escape(text[4:]))
        elif text.startswith("- "):
            flush()
            para.append(text[2:])
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                para.append(lines[i].strip())
            out += [".IP \\(bu 2", line(inline(" ".join(para)))]
            para.clear()
        elif not text.strip():
            flush()
        else:
            para.append(text.strip())
        i += 1
    flush()
    return out


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: settings_man.py SETTINGS_MD VERSION DATE")
    md = open(sys.argv[1], encoding="utf-8").read()
    version, date = sys.argv[2], sys.argv[3]
    # The title line is the page's NAME; what follows it up to the first
    # section is the description.
    md = md.split("\n", 1)[1]
    page = [
        '.TH ROVERD.TOML 5 "%s" "roverd %s" "File Formats"' % (date, version),
        ".SH NAME",
        "roverd.toml \\- settings file of the roverd daemon",
        ".SH SYNOPSIS",
        ".I /etc/roverd/roverd.toml",
        ".SH DESCRIPTION",
    ]
    page += body(md)
    page += [
        ".SH FILES",
        ".TP",
        ".I /etc/roverd/roverd.toml",
        "The settings the service unit starts the daemon with (mode 0600: it holds the broker password).",
        ".SH SEE ALSO",
        ".BR roverd (1),",
        ".BR roverctl (1),",
        ".I /usr/share/doc/roverd/settings.md",
    ]
    sys.stdout.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
