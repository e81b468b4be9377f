#!/bin/bash
# Runs gui_accessibility.py against the real program: a first start (bootstrap screen) and a computer
# whose settings hold a root key (main window), and that computer's settings and information pages,
# where a user is added by the controls' names. Needs a virtual X display and a private session bus:
#   xvfb-run -a dbus-run-session -- gui_accessibility.sh VARBO_BINARY [X_SCREENSHOT_BINARY ARTEFACT_DIR]
# With the last two, every tab of both pages is kept as a screenshot.
set -u
varbo=$1
if [ $# -ge 3 ]; then
  export SCREENSHOT=$2 ARTEFACTS=$3
  mkdir -p "$ARTEFACTS"
fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=""
launcher=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!

run() {
  local scenario=$1
  "$varbo" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  if ! /usr/bin/python3 "$here/gui_accessibility.py" "$scenario"; then
    sed 's/^/varbo stderr: /' "$work/stderr" >&2
    exit 1
  fi
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  pid=""
  [ $status -eq 0 ] || { echo "FAIL: varbo ended with status $status" >&2; exit 1; }
}

# Discovery stays off: multicast must never leave the test machine.
export VARBO_MDNS=off VARBO_LISTEN=/ip4/127.0.0.1/tcp/0
export VARBO_DIR="$work/first"
mkdir -p "$VARBO_DIR"
run bootstrap

export VARBO_DIR="$work/member"
"$varbo" found >/dev/null || { echo "FAIL: varbo found failed" >&2; exit 1; }
run member

# The invitee's key as `varbo info` shows it (the preferred form, words by default); the member adds
# it through the Users tab, and the command line then lists it.
invitee_key=$(VARBO_DIR="$work/invitee" "$varbo" info | sed -n 's/^Public key: //p')
[ -n "$invitee_key" ] || { echo "FAIL: varbo info showed no public key" >&2; exit 1; }
export NEW_USER_KEY="$invitee_key"
run pages
users=$("$varbo" users) || { echo "FAIL: varbo users failed" >&2; exit 1; }
echo "$users"
grep -F "$invitee_key" <<<"$users" | grep -qw User || { echo "FAIL: varbo users does not list the new user" >&2; exit 1; }
echo PASS
