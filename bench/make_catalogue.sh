#!/usr/bin/env bash
# Makes a catalogue as a user would: founds a collection in VARBO_DIR-style folder DIR and imports
# BOOKS generated books from a CSV file (seven fields each). Used by the benchmarks that need a large
# real ledger. Usage: bench/make_catalogue.sh VARBO BINARY DIR BOOKS [SEED]
set -euo pipefail
varbo=$1 dir=$2 books=$3 seed=${4:-1}
mkdir -p "$dir"
export VARBO_DIR=$dir VARBO_MDNS=off
"$varbo" found >/dev/null
csv=$(mktemp --suffix=.csv)
trap 'rm -f "$csv"' EXIT
python3 - "$books" "$seed" > "$csv" <<'PY'
import csv, random, sys
books, seed = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
words = ["river", "glass", "night", "orchard", "winter", "letters", "harbour", "silent", "garden", "empire",
         "stone", "journey", "mirror", "shadow", "summer", "clock", "forest", "paper", "island", "crown"]
names = ["Anna", "Jonas", "Marta", "Ilya", "Chen", "Amara", "Lucas", "Sofia", "Kenji", "Olga"]
surnames = ["Berg", "Novak", "Okafor", "Larsen", "Moreau", "Tanaka", "Silva", "Weiss", "Kowal", "Haas"]
out = csv.writer(sys.stdout)
out.writerow(["Title", "Author", "Publisher", "Year", "ISBN", "Scannable", "Location"])
for i in range(books):
    title = " ".join(rng.choice(words) for _ in range(rng.randint(2, 5))).capitalize() + f" {i}"
    author = f"{rng.choice(names)} {rng.choice(surnames)}"
    isbn = f"978{rng.randrange(10**9, 10**10)}"
    out.writerow([title, author, f"{rng.choice(surnames)} Verlag", str(rng.randint(1900, 2026)), isbn,
                  f"S{i:07d}", f"Shelf {rng.randint(1, 200)}"])
PY
"$varbo" import "$csv" --quiet >/dev/null
