#!/usr/bin/env bash
# Wall time of `norv-drive drive-sync` moving one large file up and then down through the
# development service, against rclone moving the same file through a crypt remote over a
# webdav remote served by `rclone serve webdav` from a folder on disk. Both encrypt on the
# client and talk HTTP over loopback, one request at a time (rclone would otherwise fetch a
# large file in four ranges at once, which the drive never does: its requests go strictly one
# after the other; that figure is shown beside). Each run starts with no cache; each round
# uses a fresh account and fresh folders, and the least wall time of RUNS rounds counts. The
# CPU time of each server over the same runs is shown beside, so that a server that dominates
# is seen.
#   bench/drive-vs-rclone.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/drive.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
runs=${3:-3}
goal=1.2
bench_need_programs "$build/norv-drive" "$build/norv-dev-service"
command -v rclone >/dev/null || { echo "rclone is needed as the reference (scripts/install-deps)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-drive-rclone.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_drive_start "$work" "$runs"
file="$work/big.bin"
bench_random_file "$file" "$size_mib"

# The server side: a plain folder on disk served over webdav on loopback. The client side: a
# webdav remote pointed at it and a crypt remote over that, which seals names and content.
export RCLONE_CONFIG="$work/rclone.conf"
mkdir -p "$work/rclone-store"
rclone serve webdav "$work/rclone-store" --addr 127.0.0.1:0 >"$work/rclone-serve.out" 2>&1 &
bench_pids+=($!)
rclone_pid=$!
_rclone_listening() { grep -qs 'started on' "$work/rclone-serve.out"; }
bench_wait_for 60 _rclone_listening || { cat "$work/rclone-serve.out" >&2; exit 2; }
dav_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/rclone-serve.out" | head -1)
[[ -n $dav_url ]] || { cat "$work/rclone-serve.out" >&2; exit 2; }
cat >"$RCLONE_CONFIG" <<CONF
[dav]
type = webdav
url = $dav_url
vendor = other

[secret]
type = crypt
remote = dav:
password = $(rclone obscure bench-password)
password2 = $(rclone obscure bench-salt)
CONF

# rclone_timed DIRECTION ARGS...: one timed `rclone copy`; sets wall and server_cpu.
rclone_timed() {
  local out="$work/rclone-$1" before after
  before=$(bench_cpu_seconds "$rclone_pid")
  /usr/bin/time -o "$out.time" -f '%e' rclone copy "${@:2}" >"$out.out" 2>&1 ||
    { echo "rclone copy ($1) failed:" >&2; cat "$out.out" >&2; exit 2; }
  after=$(bench_cpu_seconds "$rclone_pid")
  wall=$(cat "$out.time")
  server_cpu=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }')
}

# keep_least NAME WALL SERVER_CPU: remembers the least wall time under NAME.
declare -A least least_server
keep_least() {
  if [[ -z ${least[$1]:-} ]] || awk -v a="$2" -v b="${least[$1]}" 'BEGIN { exit !(a < b) }'; then
    least[$1]=$2 least_server[$1]=$3
  fi
}

for ((i = 1; i <= runs; i++)); do
  # rclone: up into a fresh folder of the remote, down into a fresh local folder.
  rclone_timed up "$file" "secret:round$i/"
  keep_least rclone-up "$wall" "$server_cpu"
  rclone_timed down "secret:round$i/big.bin" "$work/rclone-down$i/" --multi-thread-streams 0
  keep_least rclone-down "$wall" "$server_cpu"
  cmp "$file" "$work/rclone-down$i/big.bin" || exit 2
  rm -rf "$work/rclone-down$i"
  rclone_timed down "secret:round$i/big.bin" "$work/rclone-down$i/"
  keep_least rclone-down-ranges "$wall" "$server_cpu"
  cmp "$file" "$work/rclone-down$i/big.bin" || exit 2
  rm -rf "$work/rclone-down$i" "$work/rclone-store/"*

  # norv-drive: a fresh account, a home holding the file, then an empty home.
  bench_drive_login "$i"
  mkdir -p "$work/up$i/NorvDrive"
  ln "$file" "$work/up$i/NorvDrive/big.bin"
  bench_drive_sync "$work/up$i" "↑1"
  keep_least norv-up "$wall" "$service_cpu"
  bench_drive_sync "$work/down$i" "↓1"
  keep_least norv-down "$wall" "$service_cpu"
  cmp "$file" "$work/down$i/NorvDrive/big.bin" || exit 2
  rm -rf "$work/up$i" "$work/down$i"
done

ok=1
for way in up down; do
  ratio=$(bench_ratio "${least[norv-$way]}" "${least[rclone-$way]}")
  met=$(bench_verdict "${least[norv-$way]}" "${least[rclone-$way]}" "$goal")
  [[ $met == ok ]] || ok=0
  echo "drive-sync $way of ${size_mib} MiB: ${least[norv-$way]} s (service CPU" \
    "${least_server[norv-$way]} s), rclone crypt over webdav ${least[rclone-$way]} s (server CPU" \
    "${least_server[rclone-$way]} s): ${ratio}× (goal ≤ ${goal}×) $met"
done
echo "  (rclone down in four ranges at once, its default: ${least[rclone-down-ranges]} s;" \
  "drive-sync down against it: $(bench_ratio "${least[norv-down]}" "${least[rclone-down-ranges]}")×)"
((ok))
