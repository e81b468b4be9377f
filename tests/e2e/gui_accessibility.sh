#!/bin/bash
# Runs gui_accessibility.py against the real program: a first start (bootstrap screen) and a computer
# whose settings hold a root key (main window), and one with books that are opened, edited, saved,
# deleted and added. Needs a virtual X display and a private session bus:
#   xvfb-run -a dbus-run-session -- gui_accessibility.sh VARBO_BINARY [X_SCREENSHOT_BINARY ARTEFACT_DIR]
# With the last two it keeps pictures of the book pages in ARTEFACT_DIR.
set -u
varbo=$1
shift
pictures=("$@")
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
  if ! /usr/bin/python3 "$here/gui_accessibility.py" "$scenario" "${pictures[@]}"; then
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

export VARBO_DIR="$work/books"
"$varbo" found >/dev/null || { echo "FAIL: varbo found failed" >&2; exit 1; }
"$varbo" book add --title "Der Zauberberg" --author "Thomas Mann" --publisher "S. Fischer" --year 1924 \
  --isbn "978-3-10-048166-0" >/dev/null || { echo "FAIL: varbo book add failed" >&2; exit 1; }
for title in "Anna Karenina" "The Hobbit"; do
  "$varbo" book add --title "$title" >/dev/null || { echo "FAIL: varbo book add failed" >&2; exit 1; }
done
run books
grep -q "\[GUI\] Loaded edit page for book with id" "$work/stdout" || { echo "FAIL: no edit page in the log" >&2; exit 1; }
grep -q "\[GUI\] Add book page set" "$work/stdout" || { echo "FAIL: no add page in the log" >&2; exit 1; }
echo PASS
