#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in their own build folder and runs one of them for a while.
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options]
# TARGET: disk_image, task_folder, partition, camera_card, camera_task, repair,
# mp4_moov or model_data.
# New inputs go to <build>/fuzz-corpus/TARGET, findings to <build>/fuzz-artifacts/;
# the seeds are written once by fuzz_seeds from the test fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case "$target" in
  disk_image) max_len=800000 ;;
  task_folder) max_len=65536 ;;
  partition) max_len=131072 ;;
  camera_card) max_len=300000 ;;
  camera_task) max_len=300000 ;;
  repair) max_len=200000 ;;
  mp4_moov) max_len=65536 ;;
  model_data) max_len=65536 ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
# Optimised a little (asserts kept): the sanitizers are slow enough at -O0.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DSALV_FUZZ=ON -DSALV_BUILD_GUI=OFF > /dev/null
cmake --build "$BUILD" -j"${FUZZ_JOBS:-$(nproc)}" --target "fuzz_$target" fuzz_seeds
seeds="$BUILD/fuzz-seeds"
if [ ! -d "$seeds/$target" ]; then
  TZ=UTC "$BUILD/fuzz/fuzz_seeds" "$seeds.new"
  rm -rf "$seeds"
  mv "$seeds.new" "$seeds"
fi
corpus="$BUILD/fuzz-corpus/$target"
mkdir -p "$corpus" "$BUILD/fuzz-artifacts"
export TZ=UTC
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
  -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$target-" \
  "$@" "$corpus" "$seeds/$target"
