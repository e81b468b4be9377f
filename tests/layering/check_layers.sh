#!/usr/bin/env bash
# Fails when a unit includes a header of a unit it may not use, or when Qt leaks below the window.
set -euo pipefail
src=${1:?usage: check_layers.sh SRC_DIR}
declare -A allowed=(
  [util]=""
  [control]="util"
  [logger]="util"
  [settings]="logger util"
  [transactions]="settings logger util"
  [search]="transactions settings logger util"
  [protocol]="transactions settings logger util"
  [p2p]="util"
  [networking]="protocol p2p transactions settings logger util"
  [isbn-lookup]="transactions settings logger util"
  [import]="transactions settings logger util"
  [gui]="import search networking protocol p2p isbn-lookup transactions settings logger util"
  [main]="control gui import search networking protocol p2p isbn-lookup transactions settings logger util"
)
status=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  unit=${rel%%/*}
  [ -n "${allowed[$unit]+x}" ] || { echo "unknown unit folder: $unit ($rel)"; status=1; continue; }
  if [ "$unit" != gui ] && [ "$unit" != main ]; then
    if grep -nE '^\s*#\s*include\s*[<"](Q[A-Za-z]+|qt[A-Za-z]*/)' "$file"; then
      echo "Qt included outside src/gui and src/main: $rel"
      status=1
    fi
  fi
  while IFS= read -r inc; do
    used=${inc%%/*}
    [ "$used" = "$unit" ] && continue
    [ -n "${allowed[$used]+x}" ] || continue
    case " ${allowed[$unit]} " in
      *" $used "*) ;;
      *) echo "$rel: $unit may not use $used (#include \"$inc\")"; status=1 ;;
    esac
  done < <(sed -nE 's/^\s*#\s*include\s*"([^"]+)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0)
[ $status -eq 0 ] && echo "layers ok"
exit $status
