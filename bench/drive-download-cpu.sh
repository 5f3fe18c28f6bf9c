#!/usr/bin/env bash
# Client CPU time (user + system) of `norv-drive drive-sync` downloading one large file from
# the development service into an empty drive folder with an empty chunk cache, against
# `openssl dgst -sha256` of the same file: RUNS rounds of both in turns, judged on the median
# of the paired ratios.
#   bench/drive-download-cpu.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/drive.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
runs=${3:-5}
goal=5
bench_need_programs "$build/norv-drive" "$build/norv-dev-service"
command -v openssl >/dev/null || { echo "openssl is needed as the reference" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-drive-cpu.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_drive_start "$work" 1
bench_drive_login 1
file="$work/up/NorvDrive/big.bin"
bench_random_file "$file" "$size_mib"
bench_drive_sync "$work/up" "↑1" upload

download() {
  rm -rf "$work/down"
  bench_drive_sync "$work/down" "↓1"
  cmp "$file" "$work/down/NorvDrive/big.bin" || exit 2
}
digest() {
  bench_measure openssl -- openssl dgst -sha256 "$file" >/dev/null ||
    { echo "openssl dgst failed" >&2; exit 2; }
}
bench_rounds "$runs" download digest

bench_judge drive-sync openssl --metric cpu --goal "<=$goal" \
  --label "drive-sync download of ${size_mib} MiB, client CPU against openssl dgst -sha256" \
  --a drive-sync --a-watched service --b "openssl dgst -sha256"
exit $bench_status
