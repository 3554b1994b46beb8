#!/bin/sh
# glob_status over 10,000 files against a plain `find -printf '%s'` walk of
# the same directory. Goal: within 3x. Run after building (build/liblib.a).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=${FILES:-10000}
runs=${RUNS:-20}

mkdir "$work/files"
i=0
while [ "$i" -lt "$n" ]; do
    : >"$work/files/file-$i.log"
    i=$((i + 1))
done
find "$work/files" -name 'file-1*' -exec sh -c 'printf x >"$1"' _ {} \;

g++ -std=c++23 -O2 -I"$repo" "$here/glob_stat.cpp" "$build/liblib.a" \
    "$(g++ -print-file-name=libbacktrace.a)" -lpcre2-8 -lsqlite3 -lcrypto -lfmt -o "$work/glob_stat"

"$work/glob_stat" "$work/files/*.log"

timeit() {
    start=$(date +%s%N)
    j=0
    while [ "$j" -lt "$runs" ]; do
        "$@" >/dev/null
        j=$((j + 1))
    done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
}
ours=$(timeit "$work/glob_stat" "$work/files/*.log")
find_us=$(timeit find "$work/files" -maxdepth 1 -name '*.log' -printf '%s\n')
echo "glob+stat: ${ours} us per run; find -printf '%s': ${find_us} us per run"
awk -v a="$ours" -v b="$find_us" 'BEGIN { r = a / b; printf "ratio %.2f (goal: at most 3)\n", r; exit (r > 3) }'
