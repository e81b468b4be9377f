#!/bin/bash
# Runs gui_accessibility.py against the real program: a first start (bootstrap screen) and a computer
# whose settings hold a root key (main window), one with books that are opened, edited, saved,
# deleted and added (Autofill from a loopback stand-in of the book database) and a spreadsheet imported
# through the information page, and the member's settings and information pages, where a user is
# added by the controls' names. Needs a virtual X display and a private session bus:
#   with_xvfb.sh "" dbus-run-session -- gui_accessibility.sh VARBO_BINARY [X_SCREENSHOT_BINARY ARTEFACT_DIR]
# With the last two, the book pages and every tab of the settings and information pages are kept as
# screenshots.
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
books_api=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null
  [ -n "$books_api" ] && kill "$books_api" 2>/dev/null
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
  if [ $status -ne 0 ]; then
    sed 's/^/varbo stderr: /' "$work/stderr" >&2
    echo "FAIL: varbo ended with status $status" >&2
    exit 1
  fi
}

# Discovery stays off: multicast must never leave the test machine.
export VARBO_MDNS=off VARBO_LISTEN=/ip4/127.0.0.1/tcp/0
export VARBO_DIR="$work/first"
mkdir -p "$VARBO_DIR"
run bootstrap
# The person read a plain sentence; the log keeps the decoder's words.
grep -q "\[GUI\] Invalid root key: Decode (from hex) produces the wrong length\." "$work/stdout" ||
  { echo "FAIL: the refused root key is not in the log" >&2; exit 1; }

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

# Autofill asks a loopback stand-in for the book database, under a CA made here.
(
  cd "$work" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "/CN=Varbo Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" &&
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" &&
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext \
    -out server.pem
) >/dev/null 2>&1 || { echo "FAIL: could not make the test certificates" >&2; exit 1; }
/usr/bin/python3 "$here/books_api_server.py" "$work/server.pem" "$work/server.key" "$work/books-api.port" &
books_api=$!
for _ in $(seq 100); do [ -s "$work/books-api.port" ] && break; sleep 0.1; done
[ -s "$work/books-api.port" ] || { echo "FAIL: the book database stand-in did not start" >&2; exit 1; }
export VARBO_BOOKS_API="https://127.0.0.1:$(cat "$work/books-api.port")" VARBO_CA_FILE="$work/ca.pem"
export VARBO_AUTOFILL_ISBN="978-3-596-90467-5" no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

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

# A spreadsheet whose first row is a book already there (skipped as a duplicate) and whose second
# is new; the command line then finds the new one.
export IMPORT_FILE="$here/../fixtures/import/spreadsheet_bom_crlf.csv"
"$varbo" book add --title "der zauberberg" --author "Thomas  Mann" >/dev/null || { echo "FAIL: varbo book add failed" >&2; exit 1; }
run importing
"$varbo" books "author:Толстой" | grep -q "Anna Karenina" || { echo "FAIL: the imported book is not in the catalogue" >&2; exit 1; }
echo PASS
