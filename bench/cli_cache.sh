#!/usr/bin/env bash
# Times the reading commands (`varbo info`, `varbo books QUERY`) on a catalogue made by
# make_catalogue.sh: cold (no state cache) and warm (the cache written by the previous command or by
# a node that ran once). Prints the median of RUNS runs of each and its ratio to the process-start
# floor (`varbo --version`) measured in the same run. Works on a copy; the catalogue is not changed.
# Usage: bench/cli_cache.sh VARBO_BINARY CATALOGUE_DIR [RUNS] [QUERY]
set -euo pipefail
varbo=$(realpath "$1") source=$2 runs=${3:-3} query=${4:-river}
work=$(mktemp -d /tmp/varbo-cli-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a "$source/." "$work/"
export VARBO_DIR=$work VARBO_MDNS=off VARBO_LISTEN=/ip4/127.0.0.1/tcp/0
state=$(VARBO_DIR=$work "$varbo" info | sed -n 's/^State cache: //p')

seconds() {  # the wall time of one run of the command, in seconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000000" | bc
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# A node that has run once leaves its cache behind; the commands then start from it.
run_node_once() {
  local log=$work/node.log pid
  "$varbo" --headless --verbose 2>"$log" >/dev/null &
  pid=$!
  for _ in $(seq 600); do grep -q "Commands are taken on" "$log" && break; sleep 0.1; done
  kill -TERM "$pid"
  wait "$pid" || true
}

floor=(); cold_info=(); cold_books=(); warm_info=(); warm_books=(); node_info=()
for _ in $(seq "$runs"); do
  floor+=("$(seconds "$varbo" --version)")
  rm -f "$state"; cold_info+=("$(seconds "$varbo" info)")
  rm -f "$state"; cold_books+=("$(seconds "$varbo" books "$query")")
done
# Warm after a command: whatever the last cold run left behind (nothing, before commands wrote it).
"$varbo" info >/dev/null
for _ in $(seq "$runs"); do
  warm_info+=("$(seconds "$varbo" info)")
  warm_books+=("$(seconds "$varbo" books "$query")")
done
rm -f "$state"; run_node_once
for _ in $(seq "$runs"); do node_info+=("$(seconds "$varbo" info)"); done

f=$(median "${floor[@]}")
report() {
  local m
  m=$(median "${@:2}")
  printf '%-42s %7.3f s  %6.1f x floor  %5.2f x goal (0.3 s)\n' "$1" "$m" "$(echo "$m / $f" | bc -l)" \
    "$(echo "$m / 0.3" | bc -l)"
}
echo "catalogue: $(du -h "$work"/varbo/transactions | cut -f1) ledger, $(VARBO_DIR=$work "$varbo" info | sed -n 's/^Books: //p') books; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-42s %7.3f s\n' "floor: varbo --version" "$f"
report "info, no cache" "${cold_info[@]}"
report "books '$query', no cache" "${cold_books[@]}"
report "info, after a command ran" "${warm_info[@]}"
report "books '$query', after a command ran" "${warm_books[@]}"
report "info, after a node ran once" "${node_info[@]}"
