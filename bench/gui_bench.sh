#!/usr/bin/env bash
# Runs gui_bench RUNS times under a private display and prints each figure's median beside the load
# average. Usage: bench/gui_bench.sh GUI_BENCH CATALOGUE PEER VARBO [RUNS]
set -euo pipefail
bench=$1 catalogue=$2 peer=$3 varbo=$4 runs=${5:-3}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$runs"); do
  "$here/../tests/e2e/with_xvfb.sh" "-screen 0 1280x800x24" "$bench" "$catalogue" "$peer" "$varbo" 2>/dev/null |
    grep -A14 '^gui_bench:' | tee -a "$out"
done
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
echo "medians of $runs runs:"
echo "  first books after mapping: $(sed -n 's/^first books shown \([0-9.]*\) ms.*/\1/p' "$out" | median) ms (goal <= 500)"
for phase in start-up typing scrolling sorting syncing; do
  echo "  longest stall $phase: $(sed -n "s/^longest stall $phase *\([0-9.]*\) ms.*/\1/p" "$out" | median) ms (goal <= 50)"
done
echo "  sort by author shown after the click: $(sed -n 's/^sort [0-9]* books by author: shown \([0-9.]*\) ms.*/\1/p' "$out" | median) ms"
echo "  idle floor: $(sed -n 's/^idle floor \([0-9.]*\) ms.*/\1/p' "$out" | median) ms"
