#!/usr/bin/env bash
# Builds everything if needed and shows the library at work.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

BUILD=${BUILD_DIR:-build}
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

exec "$BUILD/examples/print-config"
