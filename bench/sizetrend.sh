#!/usr/bin/env bash
# Throughput and start-up of sizetrend.
#  1. 10,000 files, history present: `sizetrend --filename 'DIR/*'` against a
#     plain stat walk (`find DIR -type f -printf '%s\n'`); goal within 3x.
#  2. A handful of local files: sizetrend against dummy; goal within 2x.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
command -v hyperfine >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >&2
for t in sizetrend dummy; do
  [ -x "$top/build/bin/$t" ] || { cmake -S "$top" -B "$top/build" >&2 && cmake --build "$top/build" --target $t -j >&2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/many" "$work/few" "$work/tmp"
(cd "$work/many" && seq -w 1 10000 | xargs touch)
(cd "$work/few" && touch a.log b.log c.log d.log e.log)
export TMPDIR="$work/tmp"
st="$top/build/bin/sizetrend"
"$st" --filename "$work/many/*" >/dev/null || true   # first run: the history
"$st" --filename "$work/few/*" >/dev/null || true

ratio() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
a, b = sys.argv[2], sys.argv[3]
print(f"{a} {r[a]*1000:.2f} ms, {b} {r[b]*1000:.2f} ms, ratio {r[a]/r[b]:.2f}")
PY
}
hyperfine -N -i --warmup 3 --runs 30 --export-json "$work/many.json" \
  -n sizetrend "$st --filename '$work/many/*'" \
  -n find "find $work/many -type f -printf '%s\n'" >&2
ratio "$work/many.json" sizetrend find
hyperfine -N -i --warmup 20 --runs 300 --export-json "$work/few.json" \
  -n sizetrend "$st --filename '$work/few/*'" \
  -n dummy "$top/build/bin/dummy" >&2
ratio "$work/few.json" sizetrend dummy
