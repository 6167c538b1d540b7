#!/bin/sh
# Runs every fuzz target of build folder $1 for $2 seconds each, from the
# committed seeds (tests/fuzz/corpus) and the corpus earlier runs grew
# ($1/corpus). Stops at the first finding: libFuzzer writes the input to
# $1/artifacts and exits non-zero.
set -e
mkdir -p "$1"
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/artifacts"
for binary in "$build"/bin/*_fuzz; do
    target=$(basename "$binary")
    case $target in
        reader_fuzz) seeds=$here/corpus/reader ;;
        *) seeds=$here/corpus/analysis ;;
    esac
    mkdir -p "$build/corpus/$target"
    echo "== $target: $seconds s"
    # -close_fd_mask=1: the calls' console messages would slow the run down.
    "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=1 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$build/corpus/$target" "$seeds" 2>"$build/$target.log" || { tail -n 60 "$build/$target.log"; exit 1; }
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|^Done' "$build/$target.log" || true
done
