#!/usr/bin/env bash
# Makes the Debian package of the build (cpack -G DEB) into a temporary
# folder, lists its contents and checks that it holds every file of
# expected_files.txt under /usr, the systemd unit as a notify service, and
# the control fields a deployment relies on.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zephcom-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/zephcom_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
grep -v '/$' "$work/contents" | grep -v '^/usr/share/doc/zephcom/html/' || true
missing=0
while read -r path; do
  case "$path" in ''|'#'*) continue ;; esac
  if ! grep -qx "/usr/$path" "$work/contents"; then
    echo "missing from the package: /usr/$path"
    missing=1
  fi
done <"$here/expected_files.txt"
if command -v doxygen >/dev/null && ! grep -qx /usr/share/doc/zephcom/html/index.html "$work/contents"; then
  echo "missing from the package: the reference (/usr/share/doc/zephcom/html/)"
  missing=1
fi
dpkg-deb -I "$deb" >"$work/control"
grep -q '^ Package: zephcom$' "$work/control"
grep -q '^ Depends: .*libace' "$work/control" || { echo "no run-time dependencies:"; cat "$work/control"; exit 1; }
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/zephcom@.service"
grep -q '^Type=notify$' "$unit"
grep -q '^EnvironmentFile=/etc/zephcom/%i.env$' "$unit"
grep -q '^ExecStart=zephcom serve ' "$unit"
[ "$missing" -eq 0 ]
echo "package check passed"
