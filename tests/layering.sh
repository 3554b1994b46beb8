#!/usr/bin/env bash
# The layers of the code, checked on the sources (a CTest test). From the top:
#   checks/<name>/              use the modules, the seams and the helpers;
#   modules  lib/<module>.*     use each other (no cycle), the seams, the helpers;
#   seams    lib/platform/      use each other and the helpers;
#   helpers  every other lib/*  use each other, and of the seams only os.h
#                               (the build's system) and stacktrace.h (the call
#                               chain the error kinds record), which take
#                               nothing from the library.
# What is checked:
#   1. no seam and no helper includes a module's header or unit, nothing in
#      lib/ includes a check's or a test's file, and the modules' includes of
#      each other form no cycle;
#   2. a helper includes no seam but os.h and stacktrace.h, and these two
#      include nothing of the library;
#   3. a module's `detail` names and its lib/<module>/internal.h are used in
#      the module alone (lib/<module>.h, lib/<module>.cpp, lib/<module>/), a
#      check's `detail` names in the check's directory alone. Tests may use
#      them (white-box tests).
# Usage: tests/layering.sh [source directory]; prints each fault, exits 1
# when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The modules (the README's list); every other unit in lib/ is a helper.
modules=(args base db_sqlite disk globals human shell smb time txt vhtest)
alt=$(
  IFS='|'
  echo "${modules[*]}"
)
faults=0
fault() {
  printf '%s\n' "$@"
  faults=1
}
# The lines of files that match an extended regular expression, as file:line:text.
matching() {
  local re=$1
  shift
  [ $# -gt 0 ] || return 0
  grep -HnE "$re" "$@" || true
}

shopt -s nullglob
# The units of the library and the checks.
sources=()
while IFS= read -r -d '' f; do sources+=("$f"); done < <(find lib checks -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0)
seams=(lib/platform/*)
helpers=()
for f in lib/*.h lib/*.cpp lib/*.inc; do
  b=$(basename "$f")
  [[ ${b%%.*} =~ ^($alt)$ ]] || helpers+=("$f")
done

# 1.
while IFS= read -r line; do
  [ -n "$line" ] && fault "a seam or helper includes a module: $line"
done < <(matching "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"lib/($alt)(\\.h\"|/)" "${seams[@]}" "${helpers[@]}")

while IFS= read -r line; do
  [ -n "$line" ] && fault "the library includes a check or a test: $line"
done < <(matching '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(checks|tests)/' lib/*.* lib/*/*.* lib/*/*/*.*)

# The modules in an order where each uses only those before it: a module
# that uses no module left is taken, until none is; those left are in a
# cycle or above one.
declare -A uses
for m in "${modules[@]}"; do
  uses[$m]=$(grep -hoE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"lib/($alt)(\\.h\"|/)" lib/"$m".* lib/"$m"/* 2>/dev/null |
    sed -E 's#.*"lib/##; s#(\.h"|/)$##' | grep -vx "$m" | sort -u | tr '\n' ' ' || true)
done
left=("${modules[@]}")
while [ ${#left[@]} -gt 0 ]; do
  next=()
  for m in "${left[@]}"; do
    for u in ${uses[$m]}; do
      if [[ " ${left[*]} " == *" $u "* ]]; then
        next+=("$m")
        break
      fi
    done
  done
  [ ${#next[@]} -lt ${#left[@]} ] || break
  left=("${next[@]}")
done
for m in "${left[@]}"; do fault "a cycle of modules (or a module above one): $m uses ${uses[$m]}"; done

# 2.
while IFS= read -r line; do
  [ -n "$line" ] && fault "a helper includes a seam: $line"
done < <(matching '^[[:space:]]*#[[:space:]]*include[[:space:]]*"lib/platform/' "${helpers[@]}" |
  grep -vE '"lib/platform/(os|stacktrace)\.h"' || true)
while IFS= read -r line; do
  [ -n "$line" ] && fault "os.h or the call-chain seam uses the library: $line"
done < <(matching '^[[:space:]]*#[[:space:]]*include[[:space:]]*"lib/' lib/platform/os.h lib/platform/stacktrace* |
  grep -vE '"lib/platform/stacktrace\.h"' || true)

# 3.
owners=("${modules[@]}" platform)
for d in checks/*/; do owners+=("$(basename "$d")"); done
for m in "${owners[@]}"; do
  case $m in
    platform) own='^lib/platform/' ;;
    *) if [ -d "checks/$m" ]; then own="^checks/$m/"; else own="^lib/$m(\\.h|\\.cpp|/)"; fi ;;
  esac
  others=()
  for f in "${sources[@]}"; do [[ $f =~ $own ]] || others+=("$f"); done
  while IFS= read -r line; do
    [ -n "$line" ] && fault "$m's detail or internal header used outside it: $line"
  done < <(matching "(^|[^[:alnum:]_])$m::([[:alnum:]_]+::)?detail([^[:alnum:]_]|\$)|\"lib/$m/internal\\.h\"" "${others[@]}")
done

[ "$faults" = 0 ] && echo "layering: no arrow runs back up, and every detail name stays in its module"
exit "$faults"
