#!/usr/bin/env bash
# Start-up cost: `dummy --state warn` against the C plugin suite's
# `check_dummy 1 hello`, as instructions (valgrind's callgrind, exact and
# independent of the machine's load) and as wall time (one hyperfine run,
# mean), each with its ratio against its goal:
#   instructions <= 0.50x, wall time <= 0.75x.
# Then the instructions of `service --version` and `sizetrend --version`
# (start-up and option parsing only), with the part outside main (loading,
# relocation, C library start and exit), and which programs carry the
# standard streams' static initialiser (none should).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/python3 ] || need+=(python3)
[ -x /usr/lib/nagios/plugins/check_dummy ] || need+=(monitoring-plugins-basic)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
bin="$top/build/bin"
for t in dummy service sizetrend; do
  [ -x "$bin/$t" ] || { cmake -S "$top" -B "$top/build" -DCHECKS_TESTS=OFF >&2 && cmake --build "$top/build" --target $t -j8 >&2; }
done
if grep -q '^CHECKS_SANITIZE:BOOL=ON' "$top/build/CMakeCache.txt" 2>/dev/null; then
  echo "warning: $top/build is a sanitizer build; its figures are not the programs' own" >&2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check_dummy=/usr/lib/nagios/plugins/check_dummy

# callgrind NAME CMD...: writes the profile to $work/NAME.out, prints the count.
callgrind() {
  local name=$1
  shift
  local log
  log=$(valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$@" 2>&1 >/dev/null || true)
  sed -n 's/.*Collected : //p' <<<"$log"
}
# outside_main NAME: the instructions of the profile that main does not include.
outside_main() {
  callgrind_annotate --inclusive=yes "$work/$1.out" 2>/dev/null | /usr/bin/python3 -c '
import re, sys
total = main = None
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+) .*PROGRAM TOTALS", line)
    if m: total = int(m.group(1).replace(",", ""))
    m = re.match(r"\s*([\d,]+) \(.*?\)\s+\S*:main \[", line)
    if m and main is None: main = int(m.group(1).replace(",", ""))
print(total - main if total is not None and main is not None else "?")'
}

mine=$(callgrind dummy "$bin/dummy" --state warn)
theirs=$(callgrind check_dummy "$check_dummy" 1 hello)
service=$(callgrind service "$bin/service" --version)
sizetrend=$(callgrind sizetrend "$bin/sizetrend" --version)

hyperfine -N -i --warmup 50 --runs 1000 --export-json "$work/wall.json" \
  -n dummy "$bin/dummy --state warn" \
  -n check_dummy "$check_dummy 1 hello" >&2

/usr/bin/python3 - "$work/wall.json" "$mine" "$theirs" <<'PY'
import json, sys
wall = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
mine, theirs = (int(v.replace(",", "")) for v in sys.argv[2:4])

def line(what, a, b, unit, goal):
    ratio = a / b
    verdict = "met" if ratio <= goal else "MISSED"
    print(f"{what}: dummy {a:{unit}}, check_dummy {b:{unit}}, ratio {ratio:.2f} (goal <= {goal:.2f}: {verdict})")

line("instructions (callgrind)", mine, theirs, ",", 0.50)
line("wall time ms (hyperfine mean)", wall["dummy"] * 1000, wall["check_dummy"] * 1000, ".3f", 0.75)
PY
echo "instructions of --version (callgrind): service $service ($(outside_main service) outside main)," \
     "sizetrend $sizetrend ($(outside_main sizetrend) outside main); dummy --state warn $mine" \
     "($(outside_main dummy) outside main)"
with_ios=""
for t in dummy service sizetrend; do
  if nm -C "$bin/$t" | grep 'std::ios_base::Init::Init' >/dev/null; then with_ios+="$t "; fi
done
echo "programs with the iostream initialiser: ${with_ios:-none}"
