#!/usr/bin/env bash
# Builds the API reference with Doxygen and fails on any warning (an
# undocumented exported member, a broken reference, a markup error).
#   check_reference.sh DOXYGEN DOXYFILE OUTPUT_DIR
set -euo pipefail
doxygen=$1
doxyfile=$2
out=$3
if [ ! -x "$doxygen" ]; then
  echo "docs: doxygen is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out/warnings.log"
rc=0
"$doxygen" "$doxyfile" || rc=$?
if [ -s "$out/warnings.log" ]; then
  echo "docs: Doxygen warnings:" >&2
  cat "$out/warnings.log" >&2
  exit 1
fi
[ "$rc" -eq 0 ] || { echo "docs: doxygen exited $rc" >&2; exit 1; }
[ -f "$out/html/index.html" ] || { echo "docs: no $out/html/index.html" >&2; exit 1; }
echo "docs: reference built without warnings into $out/html"
