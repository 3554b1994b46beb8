#!/bin/sh
# Tag escaping, terminal-escape removal and secret masking on crafted input.
#  1. 1 MiB each of "<a b=" without ">", of "<a b=" with bytes that are no
#     UTF-8, of file-name lines "<a b=N ...", of ESC "]" without terminator,
#     of ESC "P" with bytes that are no UTF-8, of file-name lines "token=N ..."
#     and of "token=x " with bytes that are no UTF-8; goal: each in at most
#     0.5 s (bench/escape.cpp).
#  2. sizetrend over 20,000 files named "<a b=N" and over 20,000 files named
#     "token=N" (messages of about 1 MB); goal: each run at most 1 s.
# Run after building (build/liblib.a, build/bin/sizetrend).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -std=c++23 -O2 -I"$repo" "$here/escape.cpp" "$build/liblib.a" \
    "$(g++ -print-file-name=libbacktrace.a)" -lpcre2-8 -lsqlite3 -lcrypto -lfmt -o "$work/escape"
status=0
"$work/escape" 0.5 || status=1

# sizetrend NAME-PREFIX: a second run over 20,000 files named PREFIX and a number.
sizetrend() {
  rm -rf "$work/files" "$work/tmp"
  mkdir "$work/files" "$work/tmp"
  (cd "$work/files" && i=1 && while [ "$i" -le 20000 ]; do : >"$1$i"; i=$((i + 1)); done)
  export TMPDIR="$work/tmp"
  "$build/bin/sizetrend" --filename "$work/files/*" >/dev/null || true  # the first sample
  sleep 1
  start=$(date +%s%N)
  "$build/bin/sizetrend" --filename "$work/files/*" >"$work/out" || true
  end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  echo "sizetrend, 20,000 files named \"${1}N\": $(wc -c <"$work/out") bytes of output in ${ms} ms"
  [ "$ms" -le 1000 ] || { echo "over the goal of 1 s"; status=1; }
}
sizetrend "<a b="
sizetrend "token="
exit $status
