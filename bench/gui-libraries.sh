#!/usr/bin/env bash
# Which of the commands that open no window load the GUI toolkit: `sync`, `status` and
# `drive-sync` through the dynamic loader's log of everything they load (dlopen included),
# `run` and `broker` through the mappings of the running process once it serves.
#   bench/gui-libraries.sh [BUILD_DIR]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
bin="$build/norv-drive"
bench_need_programs "$bin" "$build/norv-dev-service"

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-gui-libraries.XXXXXX")
bg_pid=
stop_bg() {
  if [[ -n $bg_pid ]]; then kill "$bg_pid" 2>/dev/null || true; wait "$bg_pid" 2>/dev/null || true; fi
  bg_pid=
}
trap 'stop_bg; bench_cleanup; rm -rf "$work"' EXIT

email=bench@example.test
mkdir -p "$work/seed" && echo hello >"$work/seed/a.txt"
bench_start_keyring "$work"
bench_start_service "$work" "$email" --seed-dir "$email" "$work/seed"
bench_store_login "$email"
mkdir -p "$work/home"
export HOME="$work/home" NORV_SERVER_URL="$service_url"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR

toolkit='libgtk-3|libwebkit2gtk'
misses=0
report() {  # command, number of toolkit objects seen, total objects seen
  echo "$1: $2 GTK/WebKitGTK objects among $3 loaded (goal 0)"
  (($2 == 0 && $3 > 0)) || misses=$((misses + 1))
}

for word in sync status drive-sync; do
  LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-$word" "$bin" "$word" >"$work/$word.out" 2>&1 ||
    { echo "$word failed:" >&2; cat "$work/$word.out" >&2; exit 2; }
  loaded=$(cat "$work/ld-$word".* | sed -n 's/.*file=\([^ ]*\) .*/\1/p' | sort -u)
  report "$word" "$(grep -cE "$toolkit" <<<"$loaded" || true)" "$(wc -l <<<"$loaded")"
done

serving() { grep -qs "$1" "$2"; }
for word in run broker; do
  "$bin" "$word" >"$work/$word.out" 2>&1 &
  bg_pid=$!
  bench_wait_for 60 serving "Брокер ИИ слушает" "$work/$word.out" ||
    { echo "$word did not start its broker:" >&2; cat "$work/$word.out" >&2; exit 2; }
  if [[ $word == run ]]; then
    bench_wait_for 60 serving "^↓" "$work/$word.out" ||
      { echo "run did not finish its first pass:" >&2; cat "$work/$word.out" >&2; exit 2; }
  fi
  loaded=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$bg_pid/maps" | sort -u)
  report "$word" "$(grep -cE "$toolkit" <<<"$loaded" || true)" "$(wc -l <<<"$loaded")"
  stop_bg
done
((misses == 0))
