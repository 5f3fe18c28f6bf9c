#!/usr/bin/env bash
# Wall time of `norv-drive drive-sync` moving one large file up and then down through the
# development service, against rclone moving the same file through a crypt remote over a
# webdav remote served by `rclone serve webdav` from a folder on disk. Both clients encrypt and
# talk HTTP over loopback, one request at a time (rclone would otherwise fetch a large file in
# four ranges at once, which the drive never does: its requests go strictly one after the
# other; that figure is shown beside, without a goal).
# The download's goal is dd doing the download's disk work with nothing else: the same bytes
# written once past the page cache (the chunk cache, `oflag=direct`) and once flushed (the
# file, `conv=fsync`). drive-sync puts twice the bytes on the disk before it is done, the
# cache and the file, where rclone leaves one copy in the page cache, so their ratio on the
# download follows the disk's speed against memory's and is shown without a goal.
# Every round runs each side once, in turns, with a fresh account, fresh folders and no cache;
# each goal is judged on the median of the paired ratios of RUNS rounds. Beside each side's
# times stands the CPU time of its server during its runs as a share of their wall time, so
# that a server that dominates is seen.
#   bench/drive-vs-rclone.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/drive.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
runs=${3:-5}
goal_up=1.2 goal_dd=1.2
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

# rclone_copy SERIES ARGS...: one measured `rclone copy`, the webdav server watched.
rclone_copy() {
  bench_measure "$1" --watch "$rclone_pid" -- rclone copy "${@:2}" >"$work/rclone.out" 2>&1 ||
    { echo "rclone copy (${*:2}) failed:" >&2; cat "$work/rclone.out" >&2; exit 2; }
}

# The sides of the upload: rclone into a fresh folder of the remote; norv-drive with a fresh
# account from a home holding the file.
rclone_up() { rclone_copy rclone-up "$file" "secret:round$bench_round/"; }
norv_up() {
  bench_drive_login "$bench_round"
  mkdir -p "$work/up/NorvDrive"
  ln "$file" "$work/up/NorvDrive/big.bin"
  bench_drive_sync "$work/up" "↑1" norv-up
  rm -rf "$work/up"
}
# The sides of the download, each into an empty folder, from what this round uploaded.
rclone_down() {
  rclone_copy rclone-down "secret:round$bench_round/big.bin" "$work/rclone-down/" --multi-thread-streams 0
  cmp "$file" "$work/rclone-down/big.bin" || exit 2
  rm -rf "$work/rclone-down"
}
rclone_ranges() {
  rclone_copy rclone-ranges "secret:round$bench_round/big.bin" "$work/rclone-down/"
  cmp "$file" "$work/rclone-down/big.bin" || exit 2
  rm -rf "$work/rclone-down"
}
norv_down() {
  bench_drive_sync "$work/down" "↓1" norv-down
  cmp "$file" "$work/down/NorvDrive/big.bin" || exit 2
  rm -rf "$work/down"
}
dd_down() {
  bench_measure dd -- sh -c 'dd if="$1" of="$2.cache" bs=4M oflag=direct status=none &&
    dd if="$1" of="$2" bs=4M conv=fsync status=none' dd "$file" "$work/dd.bin" ||
    { echo "dd failed" >&2; exit 2; }
  cmp "$file" "$work/dd.bin" || exit 2
  rm -f "$work/dd.bin" "$work/dd.bin.cache"
}

for ((i = 1; i <= runs; i++)); do
  bench_turns "$i" rclone_up norv_up
  bench_turns "$i" rclone_down norv_down dd_down rclone_ranges
  rm -rf "$work/rclone-store/"*
  bench_drive_drop "$i"
done

norv=(--a drive-sync --a-watched service)
rclone=(--b "rclone crypt" --b-watched "rclone serve")
bench_judge norv-up rclone-up --goal "<=$goal_up" "${norv[@]}" "${rclone[@]}" \
  --label "drive-sync up of ${size_mib} MiB against rclone crypt over webdav"
bench_judge norv-down rclone-down --goal none "${norv[@]}" "${rclone[@]}" \
  --label "drive-sync down of ${size_mib} MiB against rclone crypt over webdav, one stream"
# dd waits on the disk alone, drive-sync also on its own CPU and the service's: a machine
# busy with other work slows the one more than the other.
bench_judge norv-down dd --goal "<=$goal_dd" "${norv[@]}" --b "dd oflag=direct, then conv=fsync" \
  --quiet-machine --label "drive-sync down of ${size_mib} MiB against dd bs=4M of the same bytes past the page cache, then flushed"
bench_judge norv-down rclone-ranges --goal none "${norv[@]}" --b "rclone crypt, 4 ranges" \
  --b-watched "rclone serve" \
  --label "drive-sync down of ${size_mib} MiB against rclone crypt in four ranges at once (its default)"
exit $bench_status
