#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a bounded time each.
set -euo pipefail
dir="$1"; secs="${2:-30}"
shopt -s nullglob
count=0
for src in fuzz/*.cpp; do
  name="$(basename "$src" .cpp)"
  bin="$dir/$name"
  [ -x "$bin" ] || { echo "missing fuzz target $bin"; exit 1; }
  corpus="$(mktemp -d)"
  # New finds go to the scratch corpus; the kept seeds (fuzz/make_seeds.py)
  # are read as the starting point.
  seeds="$PWD/fuzz/corpus/$name"
  [ -d "$seeds" ] || { echo "no seed corpus $seeds"; exit 1; }
  echo "fuzzing $name for ${secs}s from $(ls "$seeds" | wc -l) seeds"
  (cd "$corpus" && "$OLDPWD/$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "$seeds" >/dev/null 2>"$corpus.log") \
    || { tail -n 40 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
  count=$((count + 1))
done
echo "fuzz: $count targets ran clean"
