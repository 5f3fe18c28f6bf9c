#!/usr/bin/env bash
# The document passes of the real `norv-drive sync` against the development service, on a
# folder of FILES small documents (1–16 KiB):
#   - the first upload of all of them, in files per second (best of three rounds, each into
#     an account of its own);
#   - a `sync` with nothing changed, against `sha256sum` of the same tree (both warm, best of
#     several alternating runs), and whether that pass left "state.json" as it was.
#   bench/document-passes.sh [BUILD_DIR] [FILES]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
files=${2:-10000}
goal_rate=1000
goal_ratio=1.2
rounds=7
upload_rounds=3
bin="$build/norv-drive"
bench_need_programs "$bin" "$build/norv-dev-service"

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-document-passes.XXXXXX")
cleanup() {
  bench_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

seed="$work/seed"
bench_seed_documents "$seed" "$files"

# One account per round of the first upload, so that every round finds the service empty.
accounts=()
for r in $(seq "$upload_rounds"); do accounts+=(--account "bench$r@example.test:pw"); done
bench_start_keyring "$work"
bench_start_service "$work" bench0@example.test "${accounts[@]}"

now() { date +%s.%N; }
# Runs `norv-drive sync` in HOME and prints its wall time in seconds.
timed_sync() {
  local home=$1 t0 t1
  t0=$(now)
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u NORV_SYNC_DIR HOME="$home" \
    NORV_SERVER_URL="$service_url" "$bin" sync >"$work/sync.out" 2>"$work/sync.err" || {
      cat "$work/sync.out" "$work/sync.err" >&2; exit 2; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }

# The first upload, best of several rounds: each in a home of its own with a copy of the
# folder (read once beforehand, as every later pass finds it in the page cache).
best_upload=1e9
for r in $(seq "$upload_rounds"); do
  home="$work/home$r"
  mkdir -p "$home"
  cp -r "$seed" "$home/Norv Drive"
  cat "$home/Norv Drive"/*/* >/dev/null
  bench_store_login "bench$r@example.test"
  best_upload=$(min "$best_upload" "$(timed_sync "$home")")
  grep -q "^↓0 ↑$files " "$work/sync.out" ||
    { echo "the first sync did not push $files files: $(cat "$work/sync.out" "$work/sync.err")" >&2; exit 2; }
done
tree="$home/Norv Drive"

state="$home/.local/share/norvdrive/state.json"
[[ -s $state ]] || { echo "no state.json after the first sync" >&2; exit 2; }
before=$(stat -c '%i %y' "$state")

timed_sha256sum() {
  local t0 t1
  t0=$(now)
  (cd "$tree" && find . -type f -print0 | xargs -0 sha256sum >/dev/null) || exit 2
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
best_sync=1e9 best_ref=1e9
for _ in $(seq "$rounds"); do
  best_ref=$(min "$best_ref" "$(timed_sha256sum)")
  best_sync=$(min "$best_sync" "$(timed_sync "$home")")
  grep -q "^↓0 ↑0 ✕0 ⌫0 ⚠0 (=$files)" "$work/sync.out" ||
    { echo "a sync with nothing changed did something: $(cat "$work/sync.out" "$work/sync.err")" >&2; exit 2; }
done
after=$(stat -c '%i %y' "$state")

status=0
# Prints the line with its verdict; a missed goal makes the exit status 1.
report() {  # met (1 or 0), text
  local verdict=ok
  if (($1 == 0)); then verdict=MISSED; status=1; fi
  echo "$2 $verdict"
}
rate=$(awk -v n="$files" -v s="$best_upload" 'BEGIN { printf "%.0f", n / s }')
report "$((rate >= goal_rate))" "first upload of $files files (best of $upload_rounds): \
$(printf %.3f "$best_upload") s, $rate files/s (goal >= $goal_rate)"
ratio=$(awk -v a="$best_sync" -v b="$best_ref" 'BEGIN { printf "%.3f", a / b }')
report "$(awk -v r="$ratio" -v g="$goal_ratio" 'BEGIN { print (r <= g) ? 1 : 0 }')" \
  "sync with nothing changed (best of $rounds): $(printf %.3f "$best_sync") s; sha256sum of \
the tree: $(printf %.3f "$best_ref") s; ratio $ratio (goal <= $goal_ratio)"
same=$([[ $before == "$after" ]] && echo 1 || echo 0)
report "$same" "state.json rewritten by $rounds syncs with nothing changed: \
$([[ $same == 1 ]] && echo no || echo yes) (goal no)"
exit $status
