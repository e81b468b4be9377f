#!/bin/bash
# The real program under a virtual X display with a fresh VARBO_DIR: the bootstrap screen on a first
# start, and the main window when the settings hold a root key. Checks each window's title and size
# and that it is drawn (not one flat colour), and keeps the screenshots as artefacts.
#
# Usage (inside with_xvfb.sh): gui_screenshots.sh VARBO_BINARY X_SCREENSHOT_BINARY ARTEFACT_DIR
set -u
varbo=$1
screenshot=$2
artefacts=$3
mkdir -p "$artefacts"
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/stderr" ] && sed 's/^/varbo stderr: /' "$work/stderr" >&2
  exit 1
}

# Waits up to 20 s for the window titled V.A.R.B.O. to have the size WxH (or, for WxH+, at least
# that size); prints its id and its size.
wait_for_window() {
  local want=$1 deadline=$((SECONDS + 20)) info id w h
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$pid" 2>/dev/null || fail "varbo ended before its window showed"
    if info=$(xwininfo -name "V.A.R.B.O." 2>/dev/null); then
      id=$(sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' <<<"$info")
      w=$(sed -n 's/^ *Width: //p' <<<"$info")
      h=$(sed -n 's/^ *Height: //p' <<<"$info")
      if grep -q "Map State: IsViewable" <<<"$info"; then
        if [ "${w}x${h}" = "$want" ]; then
          echo "$id ${w}x${h}"
          return 0
        fi
        if [[ $want == *+ ]]; then
          local least=${want%+}
          if [ "$w" -ge "${least%x*}" ] && [ "$h" -ge "${least#*x}" ]; then
            echo "$id ${w}x${h}"
            return 0
          fi
        fi
      fi
    fi
    sleep 0.1
  done
  fail "no viewable window titled V.A.R.B.O. of size $want (last seen: ${w:-?}x${h:-?})"
}

# Grabs the window until it shows more than a handful of colours (text drawn), for up to 10 s.
shoot() {
  local id=$1 out=$2 want=$3 deadline=$((SECONDS + 10)) result
  while [ $SECONDS -lt $deadline ]; do
    result=$("$screenshot" "$id" "$out") || fail "screenshot of $id failed"
    read -r w h colours <<<"$result"
    [ "${w}x${h}" = "$want" ] || fail "screenshot is ${w}x${h}, expected $want"
    if [ "$colours" -gt 8 ]; then
      echo "$out: ${w}x${h}, $colours colours"
      return 0
    fi
    sleep 0.2
  done
  fail "$out stays blank ($colours colours)"
}

stop() {
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  pid=""
  [ $status -eq 0 ] || fail "varbo ended with status $status after SIGTERM"
}

# First start: no settings file, so the bootstrap screen.
# Discovery stays off: multicast must never leave the test machine.
export VARBO_MDNS=off VARBO_LISTEN=/ip4/127.0.0.1/tcp/0
export VARBO_DIR="$work/first"
mkdir -p "$VARBO_DIR"
"$varbo" >"$work/stdout" 2>"$work/stderr" &
pid=$!
# Sized to its text, at least 400x220.
read -r id size <<<"$(wait_for_window 400x220+)" || exit 1
[ -n "$id" ] || exit 1
shoot "$id" "$artefacts/bootstrap.png" "$size" || exit 1
stop
grep -q "\[GUI\] Bootstrapping" "$work/stdout" || fail "the log printed at shutdown lacks Bootstrapping"

# A computer that founded a collection and holds a few books: the split at 1280x720.
export VARBO_DIR="$work/member"
"$varbo" found >/dev/null || fail "varbo found failed"
for title in "Der Zauberberg" "Anna Karenina" "The Hobbit"; do
  "$varbo" book add --title "$title" --author "Someone" >/dev/null || fail "varbo book add failed"
done
"$varbo" >"$work/stdout" 2>"$work/stderr" &
pid=$!
read -r id _ <<<"$(wait_for_window 1280x720)" || exit 1
[ -n "$id" ] || exit 1
shoot "$id" "$artefacts/main-window.png" 1280x720 || exit 1
# The ledger is read and searched after the window shows: shoot until the picture settles.
last=""
same=0
deadline=$((SECONDS + 15))
while [ $same -lt 15 ] && [ $SECONDS -lt $deadline ]; do
  now=$("$screenshot" "$id" "$artefacts/main-window.png")
  if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
  sleep 0.2
done
stop
grep -q "\[GUI\] Loaded nothing open page" "$work/stdout" || fail "the log printed at shutdown lacks the nothing-open page"
cp "$work/stdout" "$artefacts/member-stdout.txt"
if grep -q "\\[GUI\\] Bootstrapping" "$work/stdout"; then fail "a member computer showed the bootstrap"; fi

# The status line: the same window beside a second computer (a headless node on loopback), and a
# book added by the command line while the window runs, which the window takes and syncs.
peer_dir="$work/peer"
VARBO_DIR="$peer_dir" "$varbo" join "$("$varbo" info | sed -n 's/^Root key (hex): //p')" >/dev/null || fail "join failed"
"$varbo" user add "$(VARBO_DIR="$peer_dir" "$varbo" info | sed -n 's/^Public key (hex): //p')" --user >/dev/null ||
  fail "user add failed"
port=$((20000 + RANDOM % 20000))
VARBO_DIR="$peer_dir" VARBO_LISTEN=/ip4/127.0.0.1/tcp/$port "$varbo" --headless >"$work/peer-stdout" 2>&1 &
peer_pid=$!
trap 'kill -KILL $peer_pid 2>/dev/null; cleanup' EXIT
peer_id=""
deadline=$((SECONDS + 20))
while [ -z "$peer_id" ] && [ $SECONDS -lt $deadline ]; do
  peer_id=$(VARBO_DIR="$peer_dir" "$varbo" status 2>/dev/null | sed -n 's/^Node: running (headless), peer ID //p')
  [ -n "$peer_id" ] || sleep 0.1
done
[ -n "$peer_id" ] || fail "the headless peer did not answer varbo status"
VARBO_PEERS=/ip4/127.0.0.1/tcp/$port/p2p/$peer_id "$varbo" >"$work/stdout" 2>"$work/stderr" &
pid=$!
read -r id _ <<<"$(wait_for_window 1280x720)" || exit 1
[ -n "$id" ] || exit 1
deadline=$((SECONDS + 20))
until "$varbo" status 2>/dev/null | grep -q "^Node: running (window)"; do
  [ $SECONDS -lt $deadline ] || fail "the window did not answer varbo status"
  sleep 0.1
done
"$varbo" book add --title "Added While the Window Runs" --author "Command Line" >/dev/null ||
  fail "varbo book add beside the window failed"
deadline=$((SECONDS + 30))
until "$varbo" status | grep -q "^Sync: Up to date with 1 computer" &&
  VARBO_DIR="$peer_dir" "$varbo" books | grep -q "Added While the Window Runs"; do
  [ $SECONDS -lt $deadline ] || fail "the book added beside the window did not reach the peer: $("$varbo" status)"
  sleep 0.2
done
"$varbo" status >"$artefacts/window-status.txt"
sleep 1.5  # the status line looks again once a second
shoot "$id" "$artefacts/status-line.png" 1280x720 || exit 1
stop
kill -TERM $peer_pid
wait $peer_pid || fail "the headless peer ended badly"
echo "PASS"
