#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the format check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== normal build"
bash scripts/build.sh build
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash scripts/build.sh build-asan -DZUQ_SANITIZE=address -DZUQ_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900

echo "== ThreadSanitizer build (concurrency tests)"
bash scripts/build.sh build-tsan -DZUQ_SANITIZE=thread -DZUQ_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --output-on-failure \
	--timeout 900 -L tsan || { echo "ThreadSanitizer run failed"; exit 1; }

echo "== format check"
bash scripts/format.sh --check
