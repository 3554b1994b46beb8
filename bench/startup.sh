#!/usr/bin/env bash
# Start-up cost: times `dummy` against the C plugin suite's check_dummy in one
# hyperfine run and prints the ratio of the mean wall times (goal: <= 1.0).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/lib/nagios/plugins/check_dummy ] || need+=(monitoring-plugins-basic)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
[ -x "$top/build/bin/dummy" ] || { cmake -S "$top" -B "$top/build" >&2 && cmake --build "$top/build" --target dummy -j >&2; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 50 --runs 1000 --export-json "$json" \
  -n dummy "$top/build/bin/dummy --state warn --message load --perfdata x=1" \
  -n check_dummy "/usr/lib/nagios/plugins/check_dummy 1 load" -i >&2
/usr/bin/python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"dummy {r['dummy']*1000:.3f} ms, check_dummy {r['check_dummy']*1000:.3f} ms, ratio {r['dummy']/r['check_dummy']:.2f}")
PY
