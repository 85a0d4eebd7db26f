#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds everything into DIR.
# The configure output goes to DIR.configure.log and is shown only when it
# fails. ZUQ_TARGET=name builds that one target instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
	{ cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$(nproc)" ${ZUQ_TARGET:+--target "$ZUQ_TARGET"}
