#!/usr/bin/env bash
# The document passes of the real `norv-drive sync` against the development service, on a
# folder of FILES small documents (1–16 KiB):
#   - the first upload of all of them, in files per second: the median of UPLOADS runs, each
#     into an account of its own (an absolute rate, which holds only on a quiet machine);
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

seed="$work/seed"
bench_seed_documents "$seed" "$files"

# One account per upload, so that every upload finds the service empty.
accounts=()
for r in $(seq "$uploads"); do accounts+=(--account "bench$r@example.test:pw"); done
bench_start_keyring "$work"
bench_start_service "$work" bench0@example.test "${accounts[@]}"
service_pid=${bench_pids[-1]}

# sync_in SERIES HOME: one measured `norv-drive sync` in HOME, the service watched.
sync_in() {
  bench_measure "$1" --watch "$service_pid" -- \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u NORV_SYNC_DIR HOME="$2" \
    NORV_SERVER_URL="$service_url" "$bin" sync >"$work/sync.out" 2>"$work/sync.err" || {
      cat "$work/sync.out" "$work/sync.err" >&2; exit 2; }
}

# The first upload: each in a home of its own with a copy of the folder (read once
# beforehand, as every later pass finds it in the page cache).
for r in $(seq "$uploads"); do
  home="$work/home$r"
  mkdir -p "$home"
  cp -r "$seed" "$home/Norv Drive"
  cat "$home/Norv Drive"/*/* >/dev/null
  bench_store_login "bench$r@example.test"
  sync_in upload "$home"
  grep -q "^↓0 ↑$files " "$work/sync.out" ||
    { echo "the first sync did not push $files files: $(cat "$work/sync.out" "$work/sync.err")" >&2; exit 2; }
done
tree="$home/Norv Drive"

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
bench_judge unchanged sha256sum --goal "<=$goal_ratio" \
  --a "norv-drive sync" --a-watched service --b sha256sum \
  --label "sync with nothing changed of $files files against sha256sum of the tree"
same=$([[ $before == "$after" ]] && echo yes || echo no)
echo "state.json as it was after $((runs + 1)) syncs with nothing changed: $same (goal yes)" \
  "$([[ $same == yes ]] && echo ok || echo MISSED)"
[[ $same == yes ]] || bench_status=1
exit $bench_status
