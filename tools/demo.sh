#!/bin/sh
# The demo: a sample stack generated here, and every analysis run on it
# through xophost, as Igor would call it. Outputs go to BUILD/demo.
set -e
BUILD=${1:-build}
OUT="$BUILD/demo"
XOPHOST="$BUILD/bin/xophost"
PLUGINS="$BUILD/plugins"
mkdir -p "$OUT"
STACK="$OUT/sample.tif"

"$BUILD/bin/make_sample_stack" "$STACK" 64 48 400 2026

run() {
  echo
  echo "\$ xophost $*"
  "$XOPHOST" "$@" > "$OUT/last-stdout.txt"
  echo "(the plug-in's own console output is in $OUT/last-stdout.txt)"
}

# --- meanframe: the mean image -------------------------------------------
run "$PLUGINS/meanframe.so" all_tif_corr "$STACK" "$OUT/mean.txt"
echo "mean image: $OUT/mean.txt (height, width, frames, largest sample, then one mean a pixel)"
head -4 "$OUT/mean.txt" | paste -sd' ' - | sed 's/^/  first lines: /'

# --- regioncorr: two small regions, eight-lag multi-tau --------------------
# Region A: a 3 x 3 block at row 10, column 20; region B: the same block one
# column to the right (pixel index = row x 64 + column).
printf '%s\n' 660 661 662 724 725 726 788 789 790 > "$OUT/region_a.txt"
printf '%s\n' 661 662 663 725 726 727 789 790 791 > "$OUT/region_b.txt"
run "$PLUGINS/regioncorr.so" randomshape_program "$STACK" "$OUT/region_corr.bin" "$OUT/region_trace.bin" \
  1 400 0 16 4 "f64:$OUT/region_a.txt" "f64:$OUT/region_b.txt"
echo "region trace: $OUT/region_trace.bin (400 int32, region B); correlation: $OUT/region_corr.bin (16 + 8 x 3 float32)"
od -A n -t f4 -N 32 "$OUT/region_corr.bin" | sed 's/^/  first values:/'
