#!/usr/bin/env bash
# Sets up, builds and runs the daemon; arguments go to vrex_tgt (e.g. -f
# pidfile). Only the vrex_tgt target is built, in build/, with the options
# that build/ already has, so a later test run still builds the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run: checking the Debian packages"
bash scripts/setup.sh
echo "run: building vrex_tgt in build/ (log: build/run-build.log)"
mkdir -p build
ZUQ_TARGET=vrex_tgt bash scripts/build.sh build >build/run-build.log 2>&1 ||
	{ tail -n 40 build/run-build.log; echo "run: build failed"; exit 1; }
# exec keeps this shell's pid, so $$ is the daemon's.
echo "run: vrex_tgt started with pid $$; stop it with Ctrl-C or kill -TERM $$"
exec build/vrex_tgt "$@"
