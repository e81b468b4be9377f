#!/usr/bin/env bash
# Peak resident memory and time of `varbo import FILE --dry-run` for files that are hard on a reader:
# a number past a double, a new JSON key in every book, JSON of 25k/50k/100k books one per line, a
# 64 MiB JSON file on one line, 64 MiB of commas, and a 64 MiB CSV whose rows are 1,000 mostly empty
# fields. Goal: peak memory about 3 × the file plus the plan, time linear in the file. Each run is
# held to an address-space limit and a time limit, so that a reader that blows up stops there.
# Figures only.
# Usage: bench/import_memory.sh VARBO_BINARY [SECONDS_EACH [ADDRESS_SPACE_BYTES]]
set -euo pipefail
varbo=$(realpath "$1") seconds=${2:-600} space=${3:-$((8 << 30))}
work=$(mktemp -d /tmp/varbo-import-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VARBO_DIR=$work/v VARBO_MDNS=off
"$varbo" found >/dev/null

python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
def write(name, text):
    with open(f"{work}/{name}", "w", encoding="utf-8") as f:
        f.write(text)
def book(i):
    return '{"Title": "Book %d", "Author": "Author %d", "Year": "%d"}' % (i, i % 97, 1900 + i % 120)
write("number_1e99999.json", '[{"Title": "A", "Year": 1e99999}]')
rows, size = [], 2
while size < 300_000:
    rows.append('{"Title": "A", "k%d": ""}' % len(rows))
    size += len(rows[-1]) + 2
write("new_key_per_book_300k.json", "[" + ",\n".join(rows) + "]\n")
for n in (25_000, 50_000, 100_000):
    write(f"books_{n // 1000}k.json", "[\n" + ",\n".join(book(i) for i in range(n)) + "\n]\n")
parts, size, i = [], 2, 0
while size < 64 << 20:
    parts.append(book(i)); size += len(parts[-1]) + 1; i += 1
write("one_line_64M.json", "[" + ",".join(parts) + "]")
write("commas_64M.csv", "," * (64 << 20))
header = "Title," + ",".join("c%d" % c for c in range(1, 1000))
lines, size, i = [header], len(header), 0
while size < 64 << 20:
    lines.append("T%d" % i + "," * 999); size += len(lines[-1]) + 1; i += 1
write("empty_fields_64M.csv", "\n".join(lines) + "\n")
EOF

# Wall-clock and CPU (user + system) seconds: on a shared machine the CPU time is the steadier figure.
printf '%-28s %10s %7s %9s %9s %10s %8s\n' file bytes status seconds "CPU s" "peak MiB" "× file"
for f in number_1e99999.json new_key_per_book_300k.json books_25k.json books_50k.json books_100k.json \
         one_line_64M.json commas_64M.csv empty_fields_64M.csv; do
  bytes=$(stat -c %s "$work/$f")
  set +e
  timeout -s KILL "$seconds" /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    prlimit --as="$space" "$varbo" import "$work/$f" --dry-run >/dev/null 2>"$work/err"
  status=$?
  set -e
  if [[ -s $work/time ]] && read -r elapsed user system kib < <(tail -n 1 "$work/time") && [[ $kib =~ ^[0-9]+$ ]]; then
    mib=$((kib / 1024))
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    ratio=$(awk -v k="$kib" -v b="$bytes" 'BEGIN { printf "%.1f", k * 1024 / b }')
  else
    elapsed=">$seconds" cpu="-" mib="-" ratio="-"
  fi
  [[ $status -ge 128 ]] && status="sig$((status - 128))"
  printf '%-28s %10s %7s %9s %9s %10s %8s\n' "$f" "$bytes" "$status" "$elapsed" "$cpu" "$mib" "$ratio"
  : >"$work/time"
done
