#!/usr/bin/env python3
"""Writes the programs of a guide from its code blocks.

A fenced ```cpp block that follows a line "<!-- NAME.cpp -->" belongs to the
program NAME.cpp; a program is its blocks in the order of the guide.

usage: extract_snippets.py GUIDE OUTPUT_DIR NAME.cpp...
Fails when a named program has no block or a marker is not followed by one.
"""
import pathlib
import re
import sys


def main():
    guide, out_dir, names = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    programs = {name: [] for name in names}
    lines = guide.read_text().splitlines()
    i = 0
    while i < len(lines):
        marker = re.fullmatch(r"<!--\s*(\S+\.cpp)\s*-->", lines[i].strip())
        i += 1
        if not marker:
            continue
        name = marker.group(1)
        if i >= len(lines) or lines[i].strip() != "```cpp":
            sys.exit(f"{guide}:{i}: <!-- {name} --> is not followed by a ```cpp block")
        start = i + 1
        end = start
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        if name not in programs:
            sys.exit(f"{guide}:{i}: a block of {name}, which is not asked for")
        programs[name].append(f"// {guide.name}, line {start + 1}\n" + "\n".join(lines[start:end]) + "\n")
        i = end + 1
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, blocks in programs.items():
        if not blocks:
            sys.exit(f"{guide}: no block of {name}")
        text = "// Made from the code blocks of the guide; edit the guide, not this file.\n\n"
        text += "\n".join(blocks)
        path = out_dir / name
        if not path.exists() or path.read_text() != text:
            path.write_text(text)


if __name__ == "__main__":
    main()
