#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts dvrsalv.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j"$(nproc)" --target dvrsalv
exec "$BUILD/bin/dvrsalv" "$@"
