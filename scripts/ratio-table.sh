#!/bin/sh
# Prints the "ratio|figure|baseline|measured|ratio|target" lines of a benchmark log
# as one table, in the order the benchmarks printed them.
log=${1:?usage: ratio-table.sh LOG}
echo
echo "== Ratios against the baseline of the same run (medians of per-round pairs, interleaved rounds)"
grep '^ratio|' "$log" | awk -F'|' '
    BEGIN { w1 = 6; w2 = 8; w3 = 8; w4 = 5 }
    { n++; f[n] = $2; b[n] = $3; m[n] = $4; r[n] = $5; t[n] = $6
      if (length($2) > w1) w1 = length($2); if (length($3) > w2) w2 = length($3)
      if (length($4) > w3) w3 = length($4); if (length($5) > w4) w4 = length($5) }
    END {
      fmt = "%-" w1 "s  %-" w2 "s  %-" w3 "s  %-" w4 "s  %s\n"
      printf fmt, "figure", "baseline", "measured", "ratio", "target"
      for (i = 1; i <= n; i++) printf fmt, f[i], b[i], m[i], r[i], t[i]
    }'
