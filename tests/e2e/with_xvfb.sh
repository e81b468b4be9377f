#!/bin/bash
# Runs a command under a private Xvfb display: with_xvfb.sh "SERVER ARGS" COMMAND [ARGS...]
# Xvfb picks a free display number itself and reports it on a descriptor once it listens, so two tests
# started at the same moment can neither pick the same number (as xvfb-run -a may, looking only at lock
# files) nor connect before the server is up. The server listens only on its local socket.
set -u
server_args=$1
shift
dir=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# -noreset: by default the server resets when its last client leaves, and a client connecting during
# that reset is dropped ("could not connect to display"); the accessibility test's bus launcher leaves
# just as the program connects.
# shellcheck disable=SC2086  # the server arguments are words by design
Xvfb -displayfd 3 -noreset -nolisten tcp $server_args 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
display=""
for _ in $(seq 300); do
  if grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; then
    display=$(head -n 1 "$dir/display")
    break
  fi
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  sed 's/^/Xvfb: /' "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
"$@"
