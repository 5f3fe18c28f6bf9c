#!/usr/bin/env bash
# Peak memory of `norv-drive drive-sync` moving one large file up and then down, against the
# development service, with the credential store on a private bus.
#   bench/drive-memory.sh [BUILD_DIR] [SIZE_MIB]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/drive.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
goal_kib=$((32 * 1024))
bench_need_programs "$build/norv-drive" "$build/norv-dev-service"

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-drive-memory.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_drive_start "$work" 1
bench_drive_login 1

bench_random_file "$work/up/NorvDrive/big.bin" "$size_mib"
bench_drive_sync "$work/up" "↑1"
up_kib=$rss_kib
bench_drive_sync "$work/down" "↓1"
down_kib=$rss_kib
cmp "$work/up/NorvDrive/big.bin" "$work/down/NorvDrive/big.bin" || exit 2

# The figure in MiB and in KiB as measured, so that rounding never hides a miss.
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB (%d KiB)", k / 1024, k }'; }
verdict() { if (($1 <= goal_kib)); then echo ok; else echo MISSED; fi; }
echo "drive-sync of a ${size_mib} MiB file up: peak RSS $(mib "$up_kib") (goal ≤ 32 MiB) $(verdict "$up_kib")"
echo "drive-sync of a ${size_mib} MiB file down: peak RSS $(mib "$down_kib") (goal ≤ 32 MiB) $(verdict "$down_kib")"
((up_kib <= goal_kib && down_kib <= goal_kib))
