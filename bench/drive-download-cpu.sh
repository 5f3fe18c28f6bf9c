#!/usr/bin/env bash
# Client CPU time (user + system) of `norv-drive drive-sync` downloading one large file from
# the development service into an empty drive folder with an empty chunk cache, against
# `openssl dgst -sha256` of the same file in the same run: the least of RUNS runs of each.
#   bench/drive-download-cpu.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/drive.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
runs=${3:-3}
goal=5
bench_need_programs "$build/norv-drive" "$build/norv-dev-service"
command -v openssl >/dev/null || { echo "openssl is needed as the reference" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-drive-cpu.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_drive_start "$work" 1
bench_drive_login 1
file="$work/up/NorvDrive/big.bin"
bench_random_file "$file" "$size_mib"
bench_drive_sync "$work/up" "↑1"

best_client= best_ref= best_wall= best_service=
for ((i = 1; i <= runs; i++)); do
  rm -rf "$work/down"
  bench_drive_sync "$work/down" "↓1"
  cmp "$file" "$work/down/NorvDrive/big.bin" || exit 2
  client=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  if [[ -z $best_client ]] || awk -v a="$client" -v b="$best_client" 'BEGIN { exit !(a < b) }'; then
    best_client=$client best_wall=$wall best_service=$service_cpu
  fi
  /usr/bin/time -o "$work/openssl.time" -f '%U %S' openssl dgst -sha256 "$file" >/dev/null ||
    { echo "openssl dgst failed" >&2; exit 2; }
  ref=$(awk '{ printf "%.2f", $1 + $2 }' "$work/openssl.time")
  if [[ -z $best_ref ]] || awk -v a="$ref" -v b="$best_ref" 'BEGIN { exit !(a < b) }'; then
    best_ref=$ref
  fi
done

ratio=$(bench_ratio "$best_client" "$best_ref")
met=$(bench_verdict "$best_client" "$best_ref" "$goal")
echo "drive-sync download of ${size_mib} MiB: client CPU ${best_client} s (wall ${best_wall} s;" \
  "service CPU ${best_service} s), openssl dgst -sha256 ${best_ref} s: ${ratio}× (goal ≤ ${goal}×) $met"
[[ $met == ok ]]
