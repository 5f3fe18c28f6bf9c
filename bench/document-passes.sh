#!/usr/bin/env bash
# The document passes of the real `norv-drive sync` against the development service, on a
# folder of FILES small documents (1–16 KiB):
#   - the first upload of all of them, in files per second: the median of UPLOADS runs, each
#     into an account of its own (an absolute rate, which holds only on a quiet machine);
#     beside it, with no goal, the same upload with the client and the service kept on one CPU,
#     and the loopback round trip between two processes that do nothing else: a pass awaits
#     three calls a file one after another, so on a machine where waking a process on another
#     CPU is slow, those wake-ups and not either program's work set the rate;
#   - a `sync` with nothing changed against `sha256sum` of the same tree, both warm, in turns:
#     the median of the paired ratios of RUNS rounds; and whether those passes left
#     "state.json" as it was.
#   bench/document-passes.sh [BUILD_DIR] [FILES] [RUNS] [UPLOADS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/paired.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
files=${2:-10000}
runs=${3:-9}
uploads=${4:-5}
goal_rate=3000
goal_ratio=0.8
bin="$build/norv-drive"
bench_need_programs "$bin" "$build/norv-dev-service"

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-document-passes.XXXXXX")
cleanup() {
  bench_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
bench_paired_start "$build" "$work"
cmake --build "$build" --target bench-loopback-rtt >/dev/null ||
  { echo "cannot build bench-loopback-rtt in $build" >&2; exit 2; }

seed="$work/seed"
bench_seed_documents "$seed" "$files"

# One account per upload, so that every upload finds the service empty.
accounts=()
for r in $(seq "$((2 * uploads))"); do accounts+=(--account "bench$r@example.test:pw"); done
bench_start_keyring "$work"
bench_start_service "$work" bench0@example.test "${accounts[@]}"

# sync_in SERIES HOME [PREFIX...]: one measured `norv-drive sync` in HOME (run through PREFIX),
# the service watched.
sync_in() {
  local series=$1 home=$2
  shift 2
  bench_measure "$series" --watch "$bench_service_pid" -- "$@" \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u NORV_SYNC_DIR HOME="$home" \
    NORV_SERVER_URL="$service_url" "$bin" sync >"$work/sync.out" 2>"$work/sync.err" || {
      cat "$work/sync.out" "$work/sync.err" >&2; exit 2; }
}

# first_upload SERIES ACCOUNT [PREFIX...]: the first upload in a home of its own with a copy
# of the folder (read once beforehand, as every later pass finds it in the page cache).
first_upload() {
  local series=$1 account=$2
  shift 2
  home="$work/home$account"
  mkdir -p "$home"
  cp -r "$seed" "$home/Norv Drive"
  cat "$home/Norv Drive"/*/* >/dev/null
  bench_store_login "bench$account@example.test"
  sync_in "$series" "$home" "$@"
  grep -q "^↓0 ↑$files " "$work/sync.out" ||
    { echo "the first sync did not push $files files: $(cat "$work/sync.out" "$work/sync.err")" >&2; exit 2; }
}
one_cpu=$(($(nproc) - 1))
for r in $(seq "$uploads"); do
  taskset -a -p -c "$one_cpu" "$bench_service_pid" >/dev/null
  first_upload upload_one_cpu "$((uploads + r))" taskset -c "$one_cpu"
  taskset -a -p -c "0-$one_cpu" "$bench_service_pid" >/dev/null
  first_upload upload "$r"
done
tree="$home/Norv Drive"
rtt=$("$build/bench/bench-loopback-rtt") && rtt_one_cpu=$("$build/bench/bench-loopback-rtt" --same-cpu) ||
  { echo "cannot time a loopback round trip" >&2; exit 2; }

state="$home/.local/share/norvdrive/state.json"
[[ -s $state ]] || { echo "no state.json after the first sync" >&2; exit 2; }
before=$(stat -c '%i %y' "$state")

unchanged_sync() {
  sync_in unchanged "$home"
  grep -q "^↓0 ↑0 ✕0 ⌫0 ⚠0 (=$files)" "$work/sync.out" ||
    { echo "a sync with nothing changed did something: $(cat "$work/sync.out" "$work/sync.err")" >&2; exit 2; }
}
tree_sha256sum() {
  bench_measure sha256sum -- sh -c 'cd "$1" && find . -type f -print0 | xargs -0 sha256sum >/dev/null' \
    sh "$tree" || exit 2
}
bench_rounds 1 unchanged_sync tree_sha256sum  # warms both
bench_forget unchanged sha256sum
bench_rounds "$runs" unchanged_sync tree_sha256sum
after=$(stat -c '%i %y' "$state")

bench_judge upload "" --work "$files" --unit files/s --goal ">=$goal_rate" --quiet-machine \
  --a "norv-drive sync" --a-watched service --label "first upload of $files files"
bench_judge upload_one_cpu "" --work "$files" --unit files/s --goal none --quiet-machine \
  --a "norv-drive sync" --a-watched service \
  --label "first upload of $files files, client and service on one CPU"
echo "loopback round trip between two idle processes: $rtt µs (on one CPU: $rtt_one_cpu µs);" \
  "three a file in turn allow at most $(awk -v t="$rtt" 'BEGIN { printf "%d", 1e6 / (3 * t) }') files/s" \
  "($(awk -v t="$rtt_one_cpu" 'BEGIN { printf "%d", 1e6 / (3 * t) }') on one CPU) before either side does any work (no goal)"
bench_judge unchanged sha256sum --goal "<=$goal_ratio" \
  --a "norv-drive sync" --a-watched service --b sha256sum \
  --label "sync with nothing changed of $files files against sha256sum of the tree"
same=$([[ $before == "$after" ]] && echo yes || echo no)
echo "state.json as it was after $((runs + 1)) syncs with nothing changed: $same (goal yes)" \
  "$([[ $same == yes ]] && echo ok || echo MISSED)"
[[ $same == yes ]] || bench_status=1
exit $bench_status
