#!/usr/bin/env bash
# format.sh [--check]: formats our own sources, or checks that they are formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | grep -v '^build')
((${#files[@]})) || exit 0
if [ "${1:-}" = "--check" ]; then
	clang-format --dry-run -Werror "${files[@]}"
else
	clang-format -i "${files[@]}"
fi
