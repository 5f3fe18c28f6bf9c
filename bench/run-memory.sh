#!/usr/bin/env bash
# Resident memory of `norv-drive run` idle after its first pass over a folder of FILES small
# documents (1–16 KiB, pulled from the development service), and whether it maps the GUI
# toolkit.
#   bench/run-memory.sh [BUILD_DIR] [FILES]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
bench_private_network "$@"
build=$(realpath "${1:-build}")
files=${2:-10000}
goal_kib=$((32 * 1024))
bin="$build/norv-drive"
bench_need_programs "$bin" "$build/norv-dev-service"

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-run-memory.XXXXXX")
run_pid=
cleanup() {
  if [[ -n $run_pid ]]; then kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; fi
  bench_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

bench_seed_documents "$work/seed" "$files"

email=bench@example.test
bench_start_keyring "$work"
bench_start_service "$work" "$email" --seed-dir "$email" "$work/seed"
bench_store_login "$email"

home="$work/home"
mkdir -p "$home"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME="$home" \
  NORV_SERVER_URL="$service_url" "$bin" run >"$work/run.out" 2>"$work/run.err" &
run_pid=$!

# The first pass prints its counters once every document is down; the drive step after it
# returns at once (no recovery code), and the loop then waits for its next tick, 60 s away.
first_pass_done() { grep -qs "^↓$files " "$work/run.out"; }
if ! bench_wait_for 1800 first_pass_done; then
  echo "the first pass did not pull $files documents" >&2
  cat "$work/run.out" "$work/run.err" >&2
  exit 2
fi
kill -0 "$run_pid" || { echo "norv-drive run ended" >&2; cat "$work/run.err" >&2; exit 2; }

# The highest resident size seen over two idle seconds.
rss_kib=0
for _ in $(seq 20); do
  now=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$run_pid/status")
  ((now > rss_kib)) && rss_kib=$now
  sleep 0.1
done
peak_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$run_pid/status")
gui_maps=$(grep -cE 'libgtk-3|libwebkit2gtk' "/proc/$run_pid/maps" || true)

mib() { printf '%d.%d' $(($1 / 1024)) $((($1 % 1024) * 10 / 1024)); }
echo "run idle after pulling $files files: RSS $(mib "$rss_kib") MiB (goal ≤ 32 MiB; peak during the pass $(mib "$peak_kib") MiB)"
echo "run maps GTK/WebKitGTK: $gui_maps mappings (goal 0)"
((rss_kib <= goal_kib && gui_maps == 0))
