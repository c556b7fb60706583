#!/usr/bin/env bash
# Builds an optimised tree and times the archive import and export paired
# with the tar tool on the same data (bench/archive_compare.cpp): medians of
# wall-clock and processor time and their ratios. It prints figures and
# never fails on a time. Options go to archive_compare, e.g.
#   scripts/bench-archive.sh --rounds 7 --entitlements 1000,10000 --products 1000
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD_DIR:-build-bench}
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=ON -DORVEL_BUILD_BENCHMARKS=ON \
  -DORVEL_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target archive_compare >/dev/null
echo "file system of TMPDIR (${TMPDIR:-/tmp}): $(df -PT "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}')"
"$BUILD/bench/archive_compare" "$@"
