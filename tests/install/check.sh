#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs a
# consumer with find_package(zephcom) and checks the pkg-config file.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zephcom-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
mkdir -p "$work/root"
ORVO="$work/root" ZEPHCOM_TIME_SCALE=100 LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs zephcom | grep -q -- "-lzephcom"
# The tool's manual page (built when help2man is installed, as install-deps does).
if command -v help2man >/dev/null; then
  grep -q '^\.TH ZEPHCOM' "$work/prefix/share/man/man1/zephcom.1"
fi
# The same set of files as the Debian package (tests/install/package.sh).
while read -r path; do
  case "$path" in ''|'#'*) continue ;; esac
  [ -e "$work/prefix/$path" ] || { echo "not installed: $path"; exit 1; }
done <"$here/expected_files.txt"
# The reference, made by every build where Doxygen is installed (install-deps does).
if command -v doxygen >/dev/null; then
  [ -f "$work/prefix/share/doc/zephcom/html/index.html" ] || { echo "not installed: the reference"; exit 1; }
fi
echo "install check passed"
