#!/usr/bin/env bash
# `norv-drive drive-sync` downloading one large file from the development service into an empty
# drive folder with an empty chunk cache, against another build's `norv-drive` downloading the
# same chunks from the same service into another empty home: the client's wall time and its
# CPU time (user + system, both shown) in RUNS rounds of both in turns, after one warm-up round
# that is not counted; each figure is judged on the median of the paired ratios, per size.
#   NORV_BENCH_AGAINST=/path/to/other/norv-drive bench/drive-download.sh [BUILD_DIR] [SIZES_MIB] [RUNS]
#   scripts/bench --against /path/to/other/norv-drive drive-download      (the same)
# SIZES_MIB is a comma-separated list (default 256,1024), RUNS the rounds per size (default 7).
# Goals against the other build: CPU at most 1.15× at every size; wall time at most 1.1× up to
# 256 MiB and at most 1× above. Without another build the benchmark says so and measures
# nothing (exit 0).
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/drive.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
sizes=${2:-256,1024}
runs=${3:-7}
goal_cpu=1.15 goal_wall_small=1.1 goal_wall_large=1
other=${NORV_BENCH_AGAINST:-}
if [[ -z $other ]]; then
  echo "drive-download: no other build to pair with (set NORV_BENCH_AGAINST, or scripts/bench --against PATH); nothing measured"
  exit 0
fi
other=$(realpath "$other")
bench_need_programs "$build/norv-drive" "$build/norv-dev-service" "$other"

IFS=, read -ra size_list <<<"$sizes"
work=$(mktemp -d "${TMPDIR:-/tmp}/norv-drive-download.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_drive_start "$work" "${#size_list[@]}"

for ((i = 0; i < ${#size_list[@]}; i++)); do
  size_mib=${size_list[i]}
  account=$((i + 1))
  bench_drive_login "$account"
  file="$work/up/NorvDrive/big.bin"
  bench_random_file "$file" "$size_mib"
  bench_drive_sync "$work/up" "↑1" upload
  # Each side downloads into a fresh home: an empty drive folder and an empty cache. What the
  # run before left for the disk to write is written before the next one starts.
  side() {
    rm -rf "$work/down"
    sync
    bench_drive_sync "$work/down" "↓1" "$1-$size_mib" "$2"
    cmp "$file" "$work/down/NorvDrive/big.bin" || exit 2
  }
  ours() { side ours "$build/norv-drive"; }
  theirs() { side theirs "$other"; }
  bench_turns 1 ours theirs
  bench_forget "ours-$size_mib" "theirs-$size_mib"
  bench_rounds "$runs" ours theirs
  rm -rf "$work/up" "$work/down"
  bench_drive_drop "$account"

  goal_wall=$goal_wall_small
  ((size_mib <= 256)) || goal_wall=$goal_wall_large
  pair=(--a drive-sync --a-watched service --b "other build" --b-watched service)
  bench_judge "ours-$size_mib" "theirs-$size_mib" --metric cpu --goal "<=$goal_cpu" "${pair[@]}" \
    --label "drive-sync download of ${size_mib} MiB, client CPU against the other build"
  bench_judge "ours-$size_mib" "theirs-$size_mib" --metric wall --goal "<=$goal_wall" "${pair[@]}" \
    --label "drive-sync download of ${size_mib} MiB, wall time against the other build"
done
exit $bench_status
