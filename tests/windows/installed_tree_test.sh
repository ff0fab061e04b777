#!/usr/bin/env bash
# The installed Windows tree: `cmake --install` into a fresh folder puts the programs, the host
# runtime, the module, the catalogs and the docs where the README says (and nothing of the build's
# own), and the installed scalectl.exe under wine finds its module and its catalogs by itself and
# weighs through a COM port against the native simulator (system_test.sh's "installed" case).
#
#     installed_tree_test.sh CMAKE BUILD_DIR DOCDIR WINE_RUN PREFIX XBPISIM
#
# DOCDIR is the docs folder relative to the install prefix (share/doc/xbpi_driver).
set -euo pipefail
cmake=$1 build=$2 docdir=$3 wine_run=$4 prefix=$5 xbpisim=$6
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/xbpi-wininst-XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

"$cmake" --install "$build" --prefix "$root" >/dev/null || fail "cmake --install $build failed"
for f in bin/scalectl.exe bin/libkxhost.dll lib/xbpi/libxbpi.dll bin/nls/xbpi.cat bin/nls/de/xbpi.cat \
  "$docdir/README.md" "$docdir/scalectl.md" "$docdir/configuration.md" "$docdir/serial.md" \
  "$docdir/examples/kxhost.ini"; do
  [ -f "$root/$f" ] || fail "not installed: $f"
done
# The module only where hosts look for it, and no test programs.
extra=$(cd "$root" && find . \( -iname '*test*' -o -path ./bin/libxbpi.dll \) -print)
[ -z "$extra" ] || fail "installed besides: $extra"
echo "ok: layout"

rc=0
bash "$here/system_test.sh" installed "$wine_run" "$prefix" "$root/bin/scalectl.exe" "$xbpisim" "$docdir" || rc=$?
exit "$rc"
