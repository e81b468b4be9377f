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

mkfifo "$dir/displayfd"
# shellcheck disable=SC2086  # the server arguments are words by design
Xvfb -displayfd 3 -nolisten tcp $server_args 3>"$dir/displayfd" 2>"$dir/xvfb.log" &
xvfb=$!
display=""
read -r -t 30 display <"$dir/displayfd"
if [ -z "$display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  sed 's/^/Xvfb: /' "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
"$@"
