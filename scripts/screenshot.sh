#!/usr/bin/env bash
# Builds a program (dvrsalv unless a second argument names camsalv, recsalv or salvhub), starts it
# under a virtual X server and saves a screenshot of the screen to the PNG path
# given as the first argument. preview_shot is the dvrsalv window with a task
# over a synthetic image open and a recording paused in the preview bar.
set -euo pipefail
OUT=${1:?usage: scripts/screenshot.sh OUTPUT.png [dvrsalv|camsalv|recsalv|salvhub|preview_shot]}
PROGRAM=${2:-dvrsalv}
case "$PROGRAM" in dvrsalv|camsalv|recsalv|salvhub|preview_shot) ;; *) echo "unknown program: $PROGRAM" >&2; exit 2 ;; esac
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} >/dev/null
cmake --build "$BUILD" -j4 --target "$PROGRAM"
WAIT=${SCREENSHOT_WAIT:-5}
# A lock folder of its own, so a copy already running elsewhere does not stop this one.
LOCKDIR=$(mktemp -d)
trap 'rm -rf "$LOCKDIR"' EXIT
XDG_RUNTIME_DIR="$LOCKDIR" xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$1" &
  pid=$!
  sleep "$2"
  import -window root "$3"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' _ "$PWD/$BUILD/bin/$PROGRAM" "$WAIT" "$OUT"
echo "screenshot: $OUT"
