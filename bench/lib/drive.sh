# Sourced by the drive benchmarks after session.sh: `norv-drive drive-sync` moving one large
# file up from one home and down into another, against the development service, each run
# timed by /usr/bin/time together with the CPU time the service spent meanwhile.
#   bench_drive_start WORK ACCOUNTS      keyring and service with accounts drive1..ACCOUNTS
#   bench_random_file PATH MIB           MIB MiB of random bytes
#   bench_drive_login N                  makes account N the one drive-sync logs in as
#   bench_drive_sync HOME WANT           runs drive-sync in HOME (made when missing) and checks
#                                        that its counter line holds WANT ("↑1", "↓1"); sets
#                                        wall user sys rss_kib (the client's) and service_cpu
#   bench_cpu_seconds PID                user+system seconds a running process has used
#   bench_ratio A B                      A / B with two decimals, rounded up: a figure shown
#                                        within its goal is within it
#   bench_verdict A B GOAL               "ok" when A / B ≤ GOAL, unrounded, else "MISSED"
# The script sets `build` (as for session.sh). Every failure of a run ends the benchmark with
# exit code 2.

bench_drive_start() {
  local work=$1 accounts=$2 i args=()
  for ((i = 1; i <= accounts; i++)); do args+=(--account "drive$i@example.test:pw"); done
  bench_start_keyring "$work"
  # The first account is given by bench_start_service itself.
  bench_start_service "$work" "drive1@example.test" "${args[@]:2}"
  bench_service_pid=${bench_pids[-1]}
  bench_drive_work=$work
}

bench_random_file() {
  mkdir -p "$(dirname "$1")"
  head -c $(($2 * 1024 * 1024)) /dev/urandom >"$1"
}

bench_drive_login() { bench_store_login "drive$1@example.test"; }

bench_cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  # Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing parenthesis.
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"
}

bench_ratio() {
  # The tiny allowance keeps an exact ratio such as 1.2 from showing as 1.21 through the
  # binary form of the quotient.
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (b <= 0) { print "999.00"; exit }
    x = a / b * 100 - 1e-9; c = int(x); if (c < x) c++
    printf "%.2f", c / 100 }'
}

bench_verdict() {
  # The same allowance, for the binary form of GOAL × B (3.6 s against 1.2 × 3 s is met).
  awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN { print (b > 0 && a <= g * b * (1 + 1e-12)) ? "ok" : "MISSED" }'
}

bench_drive_sync() {
  local home=$1 want=$2 before after
  mkdir -p "$home"
  before=$(bench_cpu_seconds "$bench_service_pid")
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME="$home" \
    NORV_SERVER_URL="$service_url" \
    /usr/bin/time -o "$home.time" -f '%e %U %S %M' "$build/norv-drive" drive-sync \
    >"$home.out" 2>"$home.err" || {
      echo "drive-sync in $home failed:" >&2; cat "$home.out" "$home.err" >&2; exit 2; }
  after=$(bench_cpu_seconds "$bench_service_pid")
  grep -q "$want" "$home.out" || {
    echo "drive-sync in $home did not report $want:" >&2; cat "$home.out" "$home.err" >&2; exit 2; }
  read -r wall user sys rss_kib <"$home.time"
  service_cpu=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }')
}
