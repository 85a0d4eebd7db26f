#!/usr/bin/env bash
# Sets up, builds and runs the daemon; arguments go to vrex_tgt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DZUQ_BUILD_BENCH=OFF >/dev/null
exec build/vrex_tgt "$@"
