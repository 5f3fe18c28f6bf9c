# Sourced by the drive benchmarks after session.sh: `norv-drive drive-sync` moving one large
# file up from one home and down into another, against the development service, each run
# measured by bench-paired (paired.sh, sourced here) together with the CPU time the service
# spent meanwhile.
#   bench_drive_start WORK ACCOUNTS      keyring and service with accounts drive1..ACCOUNTS,
#                                        and bench-paired with its series below WORK
#   bench_random_file PATH MIB           MIB MiB of random bytes
#   bench_drive_login N                  makes account N the one drive-sync logs in as
#   bench_drive_drop N                   removes account N's chunks from the service, whose
#                                        memory would otherwise hold every round's file
#   bench_drive_sync HOME WANT [SERIES [CLIENT]]
#                                        runs drive-sync in HOME (made when missing) and checks
#                                        that its counter line holds WANT ("↑1", "↓1"); appends
#                                        the run to SERIES (default "drive-sync"), with the
#                                        service watched; sets rss_kib (the client's peak).
#                                        CLIENT is the norv-drive to run (default: the build's)
# The script sets `build` (as for session.sh). Every failure of a run ends the benchmark with
# exit code 2.
. "$(dirname "${BASH_SOURCE[0]}")/paired.sh"

bench_drive_start() {
  local work=$1 accounts=$2 i args=()
  for ((i = 1; i <= accounts; i++)); do args+=(--account "drive$i@example.test:pw"); done
  bench_paired_start "$build" "$work"
  bench_start_keyring "$work"
  # The first account is given by bench_start_service itself.
  bench_start_service "$work" "drive1@example.test" "${args[@]:2}"
  bench_drive_work=$work
}

bench_random_file() {
  mkdir -p "$(dirname "$1")"
  head -c $(($2 * 1024 * 1024)) /dev/urandom >"$1"
}

bench_drive_login() { bench_store_login "drive$1@example.test"; }

bench_drive_drop() {
  python3 - "$service_url" "drive$1@example.test" <<'PY' || { echo "cannot drop the chunks of drive$1" >&2; exit 2; }
import json, sys, urllib.parse, urllib.request
url, email = sys.argv[1], urllib.parse.quote(sys.argv[2])
with urllib.request.urlopen(f"{url}/_control/drive?email={email}") as r:
    chunks = json.load(r)["chunks"]
for c in chunks:
    urllib.request.urlopen(urllib.request.Request(
        f"{url}/_control/drive/chunks/{c}?email={email}", method="DELETE")).close()
PY
}

bench_drive_sync() {
  local home=$1 want=$2 series=${3:-drive-sync} client=${4:-$build/norv-drive}
  mkdir -p "$home"
  bench_measure "$series" --watch "$bench_service_pid" -- \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME="$home" \
    NORV_SERVER_URL="$service_url" "$client" drive-sync >"$home.out" 2>"$home.err" || {
      echo "drive-sync in $home failed:" >&2; cat "$home.out" "$home.err" >&2; exit 2; }
  grep -q "$want" "$home.out" || {
    echo "drive-sync in $home did not report $want:" >&2; cat "$home.out" "$home.err" >&2; exit 2; }
  rss_kib=$sample_peak_kib
  # No client stays below bench-paired's own size, from which its peak cannot be told apart.
  ((rss_kib > 0)) || { echo "no peak memory measured for drive-sync in $home" >&2; exit 2; }
}
