#!/usr/bin/env python3
"""The shared library exports its API and nothing else.

Lists the defined dynamic symbols of libzephcom.so (nm -D, demangled) and
compares them with the names that the headers of include/ mark with
ZEPHCOM_EXPORT: every exported symbol belongs to a marked class or function,
and every marked name has at least one exported symbol.

usage: check_exports.py LIBRARY INCLUDE_DIR [MORE_INCLUDE_DIRS...]
"""
import pathlib
import re
import subprocess
import sys

# Forms in which the compiler names what belongs to a class.
PREFIXES = ("vtable for ", "typeinfo for ", "typeinfo name for ",
            "non-virtual thunk to ", "virtual thunk to ", "VTT for ",
            "construction vtable for ", "guard variable for ")


def marked_names(dirs):
    names = set()
    for d in dirs:
        for header in sorted(pathlib.Path(d).glob("*.h")):
            if header.name == "zeph_com_export.h":
                continue
            # Preprocessor lines and comments name no declaration.
            text = re.sub(r"//[^\n]*|^\s*#[^\n]*", "", header.read_text(), flags=re.M)
            # class ZEPHCOM_EXPORT Name / struct ZEPHCOM_EXPORT Name
            names.update(re.findall(r"\b(?:class|struct)\s+ZEPHCOM_EXPORT\s+(\w+)", text))
            # ZEPHCOM_EXPORT <type> Name(   and   extern ZEPHCOM_EXPORT <type> Name;
            for decl in re.findall(r"ZEPHCOM_EXPORT\s+([^;{]*?)\s*[(;]", text):
                if decl.split()[0] in ("class", "struct"):
                    continue
                names.add(re.findall(r"(\w+)\s*$", decl)[0])
    return names


def owner(symbol):
    """The class or function a demangled symbol belongs to."""
    for prefix in PREFIXES:
        if symbol.startswith(prefix):
            symbol = symbol[len(prefix):]
            break
    symbol = symbol.split("(", 1)[0]
    symbol = symbol.split("[abi:", 1)[0]
    symbol = symbol.split("<", 1)[0]
    # "typeinfo for CSM_Exception*": the pointer type an exception is raised as.
    return symbol.split("::", 1)[0].strip().rstrip("*& ")


def main():
    library, include_dirs = sys.argv[1], sys.argv[2:]
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.append(parts[2])
    api = marked_names(include_dirs)
    stray = sorted(s for s in symbols if owner(s) not in api)
    seen = {owner(s) for s in symbols}
    missing = sorted(api - seen)
    print(f"{len(symbols)} exported symbols of {len(api)} exported names")
    for s in stray:
        print(f"exported but not marked in the headers: {s}")
    for name in missing:
        print(f"marked ZEPHCOM_EXPORT but not exported: {name}")
    return 1 if stray or missing or not symbols else 0


if __name__ == "__main__":
    sys.exit(main())
