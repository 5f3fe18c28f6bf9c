#!/usr/bin/env bash
# Builds and runs the scan benchmark: `scan::scan` against `sha256sum` on a tree of small
# files and on one with large files among them, as paired medians, and `deletions` on 100,000
# records.
#   bench/scan-vs-sha256sum.sh [BUILD_DIR] [WORK_DIR]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
build=$(realpath "${1:-build}")
cmake --build "$build" --target scan_bench >/dev/null
work=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/norv-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/scan_bench" "$work"
