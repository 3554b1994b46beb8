#!/usr/bin/env bash
# tests/windows/run.sh [OUTDIR]: cross-builds the Windows sides of the
# service enumeration, console, environment and container-engine seams with
# mingw-w64 into a small driver
# (tests/windows/list_services.cpp) and runs it under Wine in a temporary
# prefix, which is removed afterwards. Exit code 0 when every check of the
# driver holds.
#
# Only these units are built: the rest of the library needs PCRE2, SQLite and
# OpenSSL, of which Debian has no mingw builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-}
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-$(dirname "$wine")/wineserver}

own_out=""
if [ -z "$out" ]; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/vhtest-winbuild.XXXXXX")
  own_out=$out
fi
mkdir -p "$out"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vhtest-wine.XXXXXX")
cleanup() {
  # Stops this prefix's own wineserver (and whatever runs in it) only.
  WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
  [ -z "$own_out" ] || rm -rf "$own_out"
}
trap cleanup EXIT

flags=(-std=c++23 -O1 -Wall -Wextra -Werror -static "-I$top")
units=(lib/platform/services_win.cpp lib/platform/console_win.cpp lib/platform/environ_win.cpp
       lib/platform/user_win.cpp lib/platform/container_engine_win.cpp lib/utf8.cpp lib/value.cpp lib/unicode.cpp)
# Every Windows side of the platform seams must at least compile.
for unit in "$top"/lib/platform/*_win.cpp "$top"/lib/platform/common.cpp; do
  "$cxx" "${flags[@]}" -fsyntax-only "$unit"
done
objs=()
for unit in "${units[@]}"; do
  obj="$out/$(basename "$unit" .cpp).o"
  "$cxx" "${flags[@]}" -c "$top/$unit" -o "$obj"
  objs+=("$obj")
done
exe="$out/list_services.exe"
"$cxx" "${flags[@]}" "$top/tests/windows/list_services.cpp" "$top/tests/windows/errors_stub.cpp" "${objs[@]}" \
  -ladvapi32 -o "$exe"

# Headless; the first start creates the prefix (several seconds).
WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=C.UTF-8 timeout 300 "$wine" "$exe" \
  --arg "Grüße €" EventLog PlugPlay RpcSs Spooler
