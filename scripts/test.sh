#!/usr/bin/env bash
# Sets up, builds and runs every test, in these stages:
#   setup   install the Debian packages that are missing (scripts/setup.sh)
#   gcc     normal build with g++ in build/ (benchmarks too), every test
#   clang   normal build with clang++ in build-clang/ (benchmarks too),
#           every test
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer build with g++ in
#           build-asan/, every test
#   tsan    ThreadSanitizer build with g++ in build-tsan/, the tests labelled
#           tsan (every area but those the README lists)
#   format  the clang-format check of our sources
# Each stage's output goes to its log (DIR/stage.log), shown in part when
# the stage fails. Every stage runs; the script ends with one summary line
# per stage and fails when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
summary=()
failed=0

seconds_since() { echo $(($(date +%s) - $1)); }

# stage NAME DIR CTEST_ENV CTEST_ARGS -- CMAKE_OPTIONS...
stage() {
	local name=$1 dir=$2 env=$3 args=$4
	shift 5
	local log=$dir/stage.log start result line
	start=$(date +%s)
	echo "== $name: building in $dir/ (log: $log)"
	mkdir -p "$dir"
	if ! bash scripts/build.sh "$dir" "$@" >"$log" 2>&1; then
		grep -E 'error|Error' "$log" | head -n 40
		summary+=("$(printf '%-7s FAILED to build (%ss, %s)' "$name" "$(seconds_since "$start")" "$log")")
		failed=1
		return
	fi
	echo "== $name: testing"
	# shellcheck disable=SC2086
	env $env ctest --test-dir "$dir" -j"$jobs" --output-on-failure $args >>"$log" 2>&1
	result=$?
	line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)
	if [ "$result" -ne 0 ]; then
		sed -n '/The following tests FAILED/,$p' "$log" | head -n 40
		summary+=("$(printf '%-7s FAILED: %s (%ss, %s)' "$name" "${line:-ctest failed}" "$(seconds_since "$start")" "$log")")
		failed=1
	else
		summary+=("$(printf '%-7s passed: %s (%ss)' "$name" "$line" "$(seconds_since "$start")")")
	fi
}

echo "== setup: checking the Debian packages"
if bash scripts/setup.sh; then
	summary+=("$(printf '%-7s passed: packages present' setup)")
else
	echo "setup failed: the stages below may fail for want of packages"
	summary+=("$(printf '%-7s FAILED: scripts/setup.sh' setup)")
	failed=1
fi

stage gcc build "" "--timeout 600" --
stage clang build-clang "" "--timeout 600" -- -DCMAKE_C_COMPILER=clang \
	-DCMAKE_CXX_COMPILER=clang++
stage asan build-asan "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1" \
	"--timeout 900" -- -DZUQ_SANITIZE=address -DZUQ_BUILD_BENCH=OFF
stage tsan build-tsan "TSAN_OPTIONS=halt_on_error=1" "--timeout 900 -L tsan" -- \
	-DZUQ_SANITIZE=thread -DZUQ_BUILD_BENCH=OFF

echo "== format: checking"
start=$(date +%s)
if bash scripts/format.sh --check; then
	summary+=("$(printf '%-7s passed: sources formatted (%ss)' format "$(seconds_since "$start")")")
else
	summary+=("$(printf '%-7s FAILED: run bash scripts/format.sh' format)")
	failed=1
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
