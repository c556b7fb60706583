#!/usr/bin/env bash
# Installs what is missing, builds the library, the command, the local
# subscription server and the tests (with AddressSanitizer and
# UndefinedBehaviorSanitizer), runs every test, then replays the fuzz
# corpora and runs each fuzz target briefly (scripts/fuzz.sh); with
# ORVEL_PACKAGE_CHECK=1 (as in CI) it then checks the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

BUILD=${BUILD_DIR:-build-test}
export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DORVEL_BUILD_TESTS=ON -DORVEL_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 600)

# The fuzz targets: their seed corpora replayed and a short run of each,
# with a fixed seed so that a run's verdict does not depend on chance.
FUZZ_SECONDS=${FUZZ_SECONDS:-15} FUZZ_SEED=${FUZZ_SEED:-1} bash scripts/fuzz.sh

# The Debian packages built with Debian's flags, linted, installed, run and
# purged (scripts/package-check.sh). That installs packages on this machine,
# so it runs only where asked: CI sets ORVEL_PACKAGE_CHECK=1.
if [ "${ORVEL_PACKAGE_CHECK:-0}" = 1 ]; then
  bash scripts/package-check.sh
fi
