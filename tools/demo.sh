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
