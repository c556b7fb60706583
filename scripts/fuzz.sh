#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, writes the seed
# corpora, replays them and then lets each target run for a while.
#
#   FUZZ_SECONDS   time per target after the replay (default 20)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
#   FUZZ_CORPUS    where the corpora grow between runs (default build-fuzz/corpus)
#   FUZZ_TARGETS   the targets to run (default: all four)
#   FUZZ_SEED      libFuzzer's random seed (default: a new one each run);
#                  a fixed seed repeats the same mutations, as CI wants
#   FUZZ_ASAN_OPTIONS, FUZZ_UBSAN_OPTIONS  sanitizer options of the targets
#
# Crash inputs are kept as build-fuzz/artifacts/<target>/crash-*. Exit status
# 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
TARGETS=${FUZZ_TARGETS:-config certificate answer archive}
CORPUS=${FUZZ_CORPUS:-$BUILD/corpus}
SEEDS=$BUILD/seeds
ARTIFACTS=$BUILD/artifacts

export CCACHE_BASEDIR="$PWD"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_FUZZERS=ON \
  -DORVEL_SANITIZE=ON -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_CLI=OFF >/dev/null
build_targets=()
for t in $TARGETS; do build_targets+=(--target "${t}_fuzzer"); done
cmake --build "$BUILD" -j"$(nproc)" "${build_targets[@]}"

rm -rf "$SEEDS"
bash scripts/fuzz-seeds.sh "$SEEDS"

# Leaks are reported by the test suites; here a leak at exit of a long run
# would hide the figures. The reader child of the archive target reports its
# own sanitizer findings, which the target turns into a crash.
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in $TARGETS; do
  bin=$BUILD/fuzz/${t}_fuzzer
  mkdir -p "$CORPUS/$t" "$ARTIFACTS/$t"
  args=(-max_len=102400 -timeout=60 -rss_limit_mb=4096 -artifact_prefix="$ARTIFACTS/$t/" -print_final_stats=1)
  if [ -n "${FUZZ_SEED:-}" ]; then args+=(-seed="$FUZZ_SEED"); fi
  echo "== $t: replaying $(find "$SEEDS/$t" "$CORPUS/$t" -type f | wc -l) inputs"
  if ! "$bin" "${args[@]}" -runs=0 "$SEEDS/$t" "$CORPUS/$t" >"$BUILD/$t-replay.log" 2>&1; then
    tail -n 40 "$BUILD/$t-replay.log"
    echo "== $t: replay FAILED (log: $BUILD/$t-replay.log)"
    status=1
    continue
  fi
  echo "== $t: fuzzing for ${SECONDS_PER_TARGET}s"
  if ! "$bin" "${args[@]}" -max_total_time="$SECONDS_PER_TARGET" "$CORPUS/$t" "$SEEDS/$t" \
      >"$BUILD/$t-fuzz.log" 2>&1; then
    tail -n 40 "$BUILD/$t-fuzz.log"
    echo "== $t: FOUND A FAILURE (log: $BUILD/$t-fuzz.log, input in $ARTIFACTS/$t/)"
    status=1
    continue
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$BUILD/$t-fuzz.log" | tr '\n' ' '
  echo
done
exit $status
