#!/usr/bin/env bash
# Peak resident memory of `varbo --headless` loading a catalogue made by make_catalogue.sh and then
# serving one whole sync to a freshly joined node over loopback, divided by the ledger file's size
# (goal: at most 2.5). Two starts: the first without a state cache, then one with the cache the first
# left behind. Works on copies; the catalogue is not changed. Figures only.
# Usage: bench/headless_memory.sh VARBO_BINARY CATALOGUE_DIR
set -euo pipefail
varbo=$(realpath "$1") source=$2
work=$(mktemp -d /tmp/varbo-memory-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VARBO_MDNS=off VARBO_LISTEN=/ip4/127.0.0.1/tcp/0
a=$work/a
mkdir -p "$a"
cp -a "$source/." "$a/"
field() { VARBO_DIR=$1 "$varbo" info | sed -n "s/^$2: //p"; }
root=$(field "$a" "Root key (hex)")
ledger=$a/varbo/transactions

wait_for() {  # file text [tenths of a second]
  for _ in $(seq "${3:-1200}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}
kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }

# One run: A starts on its files, reads them, then serves a new user B its whole catalogue.
measure() {
  local label=$1 cache=$2 b=$work/b-$RANDOM bkey
  mkdir -p "$b"
  VARBO_DIR=$b "$varbo" join "$root" >/dev/null
  bkey=$(field "$b" "Public key (hex)")
  VARBO_DIR=$a "$varbo" user add "$bkey" --user >/dev/null
  # Commands leave a current state cache behind; the first start is measured without one.
  [[ $cache == with ]] || rm -f "$(field "$a" "State cache")"
  local size
  size=$(stat -c %s "$ledger")
  VARBO_DIR=$a "$varbo" --headless --verbose 2>"$work/a.log" >/dev/null &
  local apid=$!
  pids+=("$apid")
  wait_for "$work/a.log" "Commands are taken on"
  local loaded_rss loaded_hwm
  loaded_rss=$(kib "$apid" VmRSS) loaded_hwm=$(kib "$apid" VmHWM)
  local id addr
  id=$(sed -n 's/.*\[NETWORKING\] Initialized, my identity is \(.*\)/\1/p' "$work/a.log" | head -1)
  addr=$(sed -n 's/.*\[NETWORKING\] Listening on \([^ ]*\).*/\1/p' "$work/a.log" | head -1)
  VARBO_DIR=$b VARBO_PEERS=$addr/p2p/$id "$varbo" --headless --verbose 2>"$work/b.log" >/dev/null &
  [[ -n ${VARBO_BENCH_DEBUG:-} ]] && echo "A at $addr/p2p/$id" >&2
  local bpid=$!
  pids+=("$bpid")
  for _ in $(seq 3000); do
    [[ -f $b/varbo/transactions && $(stat -c %s "$b/varbo/transactions") == "$size" ]] && break
    sleep 0.1
  done
  [[ $(stat -c %s "$b/varbo/transactions") == "$size" ]] || { echo "the sync did not finish" >&2; tail -5 "$work/b.log" "$work/a.log" >&2; return 1; }
  local rss hwm
  rss=$(kib "$apid" VmRSS) hwm=$(kib "$apid" VmHWM)
  kill -TERM "$bpid" "$apid"
  wait "$bpid" "$apid" || true
  pids=()
  rm -rf "$b"
  printf '%-26s file %6.1f MB  loaded: peak %6.1f MB rss %6.1f MB  served: peak %6.1f MB rss %6.1f MB  peak/file %.2f (goal 2.5)\n' \
    "$label" "$(echo "$size / 1000000" | bc -l)" "$(echo "$loaded_hwm / 1000" | bc -l)" \
    "$(echo "$loaded_rss / 1000" | bc -l)" "$(echo "$hwm / 1000" | bc -l)" "$(echo "$rss / 1000" | bc -l)" \
    "$(echo "$hwm * 1024 / $size" | bc -l)"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "first start (no cache)" without
measure "next start (its cache)" with
