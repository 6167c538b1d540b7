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

# --- boxcorr_err and boxcorr: box multi-tau correlation -------------------
# Frames 1..400, background 0, m = 16 lags, L = 6 levels (R = 56 slots).
# Pairs 1-3: autocorrelation of the single pixels 0, 1000 and 2000 (s = 1).
run "$PLUGINS/boxcorr_err.so" tif_program_s "$OUT/box_err.bin" "$STACK" "$OUT/box_corr_s.bin" "$OUT/box_trace_s.bin" \
  1 400 0 1 16 6 f64:0,1000,2000 f64:0,1000,2000
echo "tif_program_s: traces $OUT/box_trace_s.bin, correlations $OUT/box_corr_s.bin, errors $OUT/box_err.bin (3 pairs x 56 floats)"
python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(); print('  first pair, lags 0..3:', ' '.join('%.4f' % v for v in struct.unpack('<4f', d[:16])))" "$OUT/box_corr_s.bin" 2>/dev/null || true
# A 4 x 4 box pair: corners 650 and 1300, exact sums.
run "$PLUGINS/boxcorr.so" tif_program "$STACK" "$OUT/box_corr.bin" "$OUT/box_trace.bin" \
  1 400 0 4 16 6 f64:650 f64:1300
echo "tif_program: traces $OUT/box_trace.bin, correlations $OUT/box_corr.bin (1 pair x 56 floats)"
python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(); print('  the pair, lags 0..3:', ' '.join('%.4f' % v for v in struct.unpack('<4f', d[:16])))" "$OUT/box_corr.bin" 2>/dev/null || true

# --- regioncorr: two small regions, eight-lag multi-tau --------------------
# Region A: a 3 x 3 block at row 10, column 20; region B: the same block one
# column to the right (pixel index = row x 64 + column).
printf '%s\n' 660 661 662 724 725 726 788 789 790 > "$OUT/region_a.txt"
printf '%s\n' 661 662 663 725 726 727 789 790 791 > "$OUT/region_b.txt"
run "$PLUGINS/regioncorr.so" randomshape_program "$STACK" "$OUT/region_corr.bin" "$OUT/region_trace.bin" \
  1 400 0 16 4 "f64:$OUT/region_a.txt" "f64:$OUT/region_b.txt"
echo "region trace: $OUT/region_trace.bin (400 int32, region B); correlation: $OUT/region_corr.bin (16 + 8 x 3 float32)"
od -A n -t f4 -N 32 "$OUT/region_corr.bin" | sed 's/^/  first values:/'

# --- regionlag and boxlag: linear lags one frame apart ----------------------
# The two regions above on L = 50 lags (parameter 7 has no effect).
run "$PLUGINS/regionlag.so" linear_acf_random "$STACK" "$OUT/regionlag_corr.bin" "$OUT/regionlag_trace.bin" \
  1 400 0 0 50 "f64:$OUT/region_a.txt" "f64:$OUT/region_b.txt"
echo "region trace: $OUT/regionlag_trace.bin (400 int32, region B); correlation: $OUT/regionlag_corr.bin (50 float32)"
od -A n -t f4 -N 16 "$OUT/regionlag_corr.bin" | sed 's/^/  first values:/'
# Two pairs of 4 x 4 boxes: corners 660 / 661 and 1000 / 1000 (autocorrelation).
# linear_acf dumps the corner lists to array.txt and array1.txt in its
# current directory, so it runs in $OUT.
echo
echo "\$ (cd $OUT && xophost $PLUGINS/boxlag.so linear_acf sample.tif boxlag_corr.bin boxlag_trace.bin 1 400 0 4 50 f64:660,1000 f64:661,1000)"
ABS_XOPHOST="$(cd "$(dirname "$XOPHOST")" && pwd)/xophost"
ABS_PLUGINS="$(cd "$PLUGINS" && pwd)"
(cd "$OUT" && "$ABS_XOPHOST" "$ABS_PLUGINS/boxlag.so" linear_acf sample.tif boxlag_corr.bin boxlag_trace.bin \
  1 400 0 4 50 f64:660,1000 f64:661,1000 > last-stdout.txt)
echo "(the plug-in's own console output is in $OUT/last-stdout.txt)"
echo "box traces: $OUT/boxlag_trace.bin (2 x 400 int32); correlation: $OUT/boxlag_corr.bin (2 x 50 float32)"
echo "corner lists: $OUT/array.txt ($(paste -sd' ' "$OUT/array.txt")), $OUT/array1.txt ($(paste -sd' ' "$OUT/array1.txt"))"
od -A n -t f4 -j 200 -N 16 "$OUT/boxlag_corr.bin" | sed 's/^/  pair 2, first values:/'

# --- the Python module: the box map of the whole stack ----------------------
# Every pixel (box 1) autocorrelated over frames 1..400, m = 16, the levels
# chosen (L = 5), on every core; tau, g, err and the parameters in map.npz,
# the figure in map.png.
echo
echo "\$ PYTHONPATH=$BUILD/python /usr/bin/python3 -m stackcorr map $STACK --out $OUT/map.npz --plot $OUT/map.png"
PYTHONPATH="$BUILD/python" /usr/bin/python3 -m stackcorr map "$STACK" --out "$OUT/map.npz" --plot "$OUT/map.png"
echo "the figure (mean image, amplitude map G(tau_1) - 1, G(tau) of four boxes): $OUT/map.png"

# --- imaging FCS: a simulated stack of known D, mapped and fitted -----------
# 48 x 32 pixels of 0.1 um, 8000 frames of 1 ms, 150 particles with D = 4
# um^2/s seen through a PSF of sigma 0.08 um; 2 x 2 boxes with the blocking
# error; the fit of every box.
FCS="$OUT/fcs"
mkdir -p "$FCS"
rm -f "$FCS/sim.tif"  # simulate never writes over a stack: a new one each demo
PY="env PYTHONPATH=$BUILD/python /usr/bin/python3 -m stackcorr"
echo
echo "\$ /usr/bin/python3 -m stackcorr simulate $FCS/sim.tif --width 48 --height 32 --frames 8000 --D 4 --particles 150 --seed 1"
$PY simulate "$FCS/sim.tif" --width 48 --height 32 --frames 8000 --D 4 --psf-sigma 0.08 --pixel-size 0.1 \
  --frame-time 0.001 --particles 150 --brightness 50 --background 100 --seed 1
echo "\$ /usr/bin/python3 -m stackcorr map $FCS/sim.tif --out $FCS/map.npz --box 2 --background 100 --sd blocking"
$PY map "$FCS/sim.tif" --out "$FCS/map.npz" --plot "$FCS/map.png" --box 2 --background 100 --sd blocking
echo "\$ /usr/bin/python3 -m stackcorr fit $FCS/map.npz --pixel-size 0.1 --psf-sigma 0.08 --frame-time 0.001 --out $FCS/fit.npz --plot $FCS/fit.png"
$PY fit "$FCS/map.npz" --pixel-size 0.1 --psf-sigma 0.08 --frame-time 0.001 --out "$FCS/fit.npz" --plot "$FCS/fit.png"
echo "the figures: $FCS/map.png (the map) and $FCS/fit.png (D and N maps, D histogram, the quality of every box, three boxes' fits; true D 4 um^2/s)"
