#!/usr/bin/env bash
# Throughput and start-up of sizetrend: one hyperfine run each, and
# callgrind's instruction counts (exact, and steady under the machine's load)
# beside the wall times.
#  - 10,000 files, history present: `sizetrend --filename 'DIR/*'` against a
#    plain stat walk (`find DIR -type f -printf '%s\n'`); goal: at most 1.5x.
#  - Five local files, history present: sizetrend against dummy; goal: at
#    most 2x.
# Each is measured two ways:
#  - "new second": before every run the state database is put back as it was
#    after five runs a second apart, so that every run does a whole run's
#    work (one new sample per file, the prune, the commit), as runs of a
#    monitoring server do;
#  - "back to back": runs one after the other, as they come; most of them
#    find their second's sample stored already and only read and rate the
#    history. The goal is on the mean (the issue's method); the line after
#    it gives the median and how many runs began a new second (those insert,
#    prune and commit, and raise the mean).
# For five files, `sizetrend --version` beside dummy shows what a run costs
# before it does any work (loading the dynamic executable, start-up, exit).
# BUILD_DIR selects another build (default: build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/python3 ] || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
build=${BUILD_DIR:-$top/build}
for t in sizetrend dummy; do
  [ -x "$build/bin/$t" ] || { cmake -S "$top" -B "$build" -DCHECKS_TESTS=OFF >&2 && cmake --build "$build" --target $t -j8 >&2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/many" "$work/few" "$work/tmp-many" "$work/tmp-few"
(cd "$work/many" && seq -w 1 10000 | xargs touch)
(cd "$work/few" && touch a.log b.log c.log d.log e.log)
st="$build/bin/sizetrend"
dummy="$build/bin/dummy"
db=vornhalt-ostrivo-uid$(id -u)/vornhalt-ostrivo-sizetrend.db

# The history: five runs, each in a second of its own; then a copy of it.
for case in many few; do
  for _ in 1 2 3 4 5; do
    TMPDIR="$work/tmp-$case" "$st" --filename "$work/$case/*" >/dev/null || true
    sleep 1
  done
  cp "$work/tmp-$case/$db" "$work/$case.db"
done
restore="cp $work/CASE.db $work/tmp-CASE/$db"

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# report JSON A B GOAL LABEL [INSTRUCTIONS-A INSTRUCTIONS-B]  (GOAL "-": none)
report() {
  /usr/bin/python3 - "$@" <<'PY'
import json, statistics, sys
path, a, b, goal, label, *instr = sys.argv[1:]
results = {x["command"]: x for x in json.load(open(path))["results"]}
r = {k: x["mean"] for k, x in results.items()}
wall = r[a] / r[b]
line = f"{label}: {a} {r[a]*1000:.2f} ms, {b} {r[b]*1000:.2f} ms, wall ratio {wall:.2f}"
if goal != "-":
    line += f" (goal <= {goal}: {'met' if wall <= float(goal) else 'missed'})"
if instr:
    ia, ib = (int(x) for x in instr)
    line += f"; instructions {ia:,} / {ib:,} = {ia / ib:.2f}"
print(line)
if "back to back" in label:
    times = results[a]["times"]
    med_a, med_b = statistics.median(times), statistics.median(results[b]["times"])
    slow = sum(t > 1.5 * med_a for t in times)
    print(f"  medians: {a} {med_a*1000:.2f} ms, {b} {med_b*1000:.2f} ms, ratio {med_a / med_b:.2f}; "
          f"{slow} of {len(times)} runs over 1.5x the median (a new second)")
PY
}

measure() {  # CASE OTHER-NAME OTHER-COMMAND GOAL RUNS WARMUP
  local case=$1 name=$2 other=$3 goal=$4 runs=$5 warmup=$6
  local prep=${restore//CASE/$case}
  export TMPDIR="$work/tmp-$case"
  hyperfine -N -i --warmup "$warmup" --runs "$runs" --export-json "$work/$case-new.json" --prepare "$prep" \
    -n sizetrend "$st --filename '$work/$case/*'" -n "$name" "$other" >&2
  $prep
  local i_st i_other
  i_st=$(instructions "$st" --filename "$work/$case/*")
  i_other=$(eval "instructions $other")
  # The goal is on the runs as they come (below), not on this measurement.
  report "$work/$case-new.json" sizetrend "$name" - "$case files, new second" "$i_st" "$i_other"
  $prep
  # The copies before each run of the new-second measurement leave the
  # system writing them back: let that end first.
  sync
  sleep 2
  hyperfine -N -i --warmup "$warmup" --runs "$runs" --export-json "$work/$case-b2b.json" \
    -n sizetrend "$st --filename '$work/$case/*'" -n "$name" "$other" >&2
  report "$work/$case-b2b.json" sizetrend "$name" "$goal" "$case files, back to back"
}

measure many find "find $work/many -type f -printf '%s\n'" 1.5 30 3
measure few dummy "$dummy" 2 300 20
hyperfine -N -i --warmup 20 --runs 300 --export-json "$work/version.json" \
  -n "sizetrend --version" "$st --version" -n dummy "$dummy" >&2
/usr/bin/python3 - "$work/version.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
v, d = r["sizetrend --version"], r["dummy"]
print(f"start-up alone: sizetrend --version {v*1000:.2f} ms, dummy {d*1000:.2f} ms, ratio {v / d:.2f} "
      f"(leaves {max(0.0, 2 * d - v)*1000:.2f} ms for a 5-file run's work within 2x dummy)")
PY
