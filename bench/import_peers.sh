#!/usr/bin/env bash
# CSV import side by side: `vyke import` against the sqlite3 shell's `.import` of the same
# generated file (name, age, score, dept of the integrity program's rows), each into a fresh
# database, taking turns over the rounds. Prints each run, then the medians and the ratio.
#
#   bench/import_peers.sh [--rows N] [--rounds R] [--dir DIR]
#
# Needs a Release build (build/release/vyke) and the sqlite3 shell (scripts/deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
rows=1000000
rounds=3
dir=""
while (($#)); do
  case "$1" in
    --rows) rows=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: bench/import_peers.sh [--rows N] [--rounds R] [--dir DIR]" >&2; exit 1 ;;
  esac
done
vyke=$PWD/build/release/vyke
[ -x "$vyke" ] || { echo "import_peers: build build/release first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "import_peers: sqlite3 is not installed" >&2; exit 1; }
work=$(mktemp -d "${dir:-${TMPDIR:-/tmp}}/vyke-import.XXXXXX")
trap 'rm -rf "$work"' EXIT
csv=$work/rows.csv
awk -v n="$rows" 'BEGIN {
  print "name,age,score,dept"
  for (i = 1; i <= n; i++) printf "Emp%07d,%d,%d,dept_%d\n", i, i % 50 + 20, i % 1000, i % 10
}' >"$csv"
echo "import_peers: $rows rows ($(du -h "$csv" | cut -f1) of CSV), $rounds rounds, files in $work"

now() { date +%s%N; }
run_vyke() {
  rm -f "$work/v.vyke"*
  "$vyke" import "$work/v.vyke" t --columns "name:32byte,age:int64,score:int64,dept:16byte" \
    --csv "$csv" >/dev/null 2>"$work/vyke.err" || { cat "$work/vyke.err" >&2; exit 1; }
}
run_sqlite() {
  rm -f "$work/s.db"*
  sqlite3 "$work/s.db" \
    "CREATE TABLE t(name TEXT, age INTEGER, score INTEGER, dept TEXT)" \
    ".import --csv --skip 1 $csv t"
}
check() {  # engine, count printed
  [ "$2" = "$rows" ] || { echo "import_peers: $1 holds $2 rows, not $rows" >&2; exit 1; }
}

declare -a tv ts
for ((r = 1; r <= rounds; r++)); do
  t0=$(now); run_vyke; t1=$(now); run_sqlite; t2=$(now)
  tv+=($(( (t1 - t0) / 1000000 ))); ts+=($(( (t2 - t1) / 1000000 )))
  echo "  round $r: vyke ${tv[-1]} ms, sqlite ${ts[-1]} ms"
done
check vyke "$("$vyke" query "$work/v.vyke" t --count 2>/dev/null || echo '?')"
check sqlite "$(sqlite3 "$work/s.db" 'SELECT COUNT(*) FROM t')"

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
mv=$(median "${tv[@]}"); ms=$(median "${ts[@]}")
echo "median: vyke import $mv ms, sqlite3 .import $ms ms, vyke/sqlite $(awk -v a="$mv" -v b="$ms" 'BEGIN {printf "%.2f", a / b}')"
echo "file size: vyke $(du -h "$work/v.vyke" | cut -f1), sqlite $(du -h "$work/s.db" | cut -f1)"
