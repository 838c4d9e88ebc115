#!/usr/bin/env bash
# Runs every libFuzzer target in BINDIR for SECONDS each, starting from its seed
# corpus in fuzz/corpus/<target>. New inputs go to a scratch copy, so the
# committed corpus stays as it is. WORKERS > 1 fuzzes each target in that many
# processes at once (libFuzzer's fork mode). Options a target needs stand in
# fuzz/<target>.options, one line of libFuzzer flags.
set -euo pipefail
bindir=$1
seconds=${2:-60}
workers=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$bindir"/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $bindir"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  options=()
  if [ -f "$root/fuzz/$name.options" ]; then read -r -a options < "$root/fuzz/$name.options" || true; fi
  [ "$workers" -gt 1 ] && options+=("-fork=$workers")
  echo "== $name for ${seconds}s on $workers worker(s) ${options[*]}"
  "$t" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work"
  rm -rf "$work"
  trap - EXIT
done
