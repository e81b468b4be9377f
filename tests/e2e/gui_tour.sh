#!/bin/bash
# The window on a screen of one size, with or without a window manager: the first-start screen, then
# a catalogue with a book of a long title and three authors, taken through gui_tour.py, which keeps a
# screenshot of every step. Needs a virtual X display and a private session bus:
#   with_xvfb.sh "-screen 0 800x600x24" dbus-run-session -- gui_tour.sh VARBO X_SCREENSHOT DIR [openbox]
set -u
varbo=$1
screenshot=$2
artefacts=$3
wm=${4:-}
mkdir -p "$artefacts"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=""
launcher=""
wm_pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!
if [ "$wm" = openbox ]; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 1
fi

run() {
  local scenario=$1
  "$varbo" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  if ! /usr/bin/python3 "$here/gui_tour.py" "$scenario" "$screenshot" "$artefacts"; then
    sed 's/^/varbo stderr: /' "$work/stderr" >&2
    exit 1
  fi
  kill -TERM "$pid"
  wait "$pid"
  pid=""
}

export VARBO_MDNS=off VARBO_LISTEN=/ip4/127.0.0.1/tcp/0
export VARBO_DIR="$work/first"
mkdir -p "$VARBO_DIR"
run bootstrap

export VARBO_DIR="$work/books"
"$varbo" found >/dev/null || { echo "FAIL: varbo found failed" >&2; exit 1; }
id=$("$varbo" book add --title "The Remarkable and Extraordinarily Long-Winded History of a Title That Never Seems to End, Vol. 2" \
  --author "Ann Author, Bob Writer" --publisher "S. Fischer" --year 1924 --isbn "978-3-10-048166-0" \
  --location "Cellar/Shelf-3/Box-17/CompartmentBehindTheDoorNextToTheWindowOnTheLeftHandSide")
"$varbo" book edit "$id" --author "Ann Author, Bob Writer, Antoine de Saint-Exupéry" >/dev/null
for location in "Cellar, shelf 1" "Cellar, shelf 2" "Attic"; do
  "$varbo" book add --title "Kept in the $location" --author "Someone" --location "$location" >/dev/null
done
# A catalogue of a few thousand books around them, as a real collection has.
/usr/bin/python3 - "$work/shelf.csv" <<'PY'
import csv, sys
authors = ["Thomas Mann", "Gabriel García Márquez", "Karel Čapek", "Ursula K. Le Guin", "Antoine de Saint-Exupéry"]
with open(sys.argv[1], "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["Title", "Author", "Year", "Location"])
    for i in range(3000):
        w.writerow([f"Collected Works, Vol. {i % 40 + 1} ({i})", authors[i % len(authors)], 1900 + i % 120, f"Shelf {i % 25 + 1}"])
PY
"$varbo" import "$work/shelf.csv" --quiet >/dev/null || { echo "FAIL: the import failed" >&2; exit 1; }
run books
echo PASS
