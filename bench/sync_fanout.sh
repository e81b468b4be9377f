#!/usr/bin/env bash
# Runs bench/sync_fanout.py with 20 and then 50 nodes (or the counts given), each in its own network
# namespace. Needs root. Usage: bench/sync_fanout.sh VARBO_BINARY [N...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
varbo=$(realpath "$1")
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(20 50)
status=0
for n in "${counts[@]}"; do
  echo "== $n nodes"
  "$here/../scripts/netns-harness" "$n" python3 "$here/sync_fanout.py" "$varbo" | grep '^\[ns 1\]' || status=1
done
exit $status
