# Sourced by the benchmarks: a private network, a private session bus with a
# gnome-keyring-daemon on it, and the development service with one account whose refresh
# token is in that keyring.
#   bench_private_network "$@"                               first line of a script: re-runs it
#                                                            in a network namespace of its own
#   bench_start_keyring WORK
#   bench_start_service WORK EMAIL [service arguments...]   sets $service_url and
#                                                           $bench_service_pid
#   bench_store_login EMAIL                                  stores a fresh refresh token
#   bench_cleanup                                            ends what was started
#   bench_need_programs PATH...                              exit 2 unless each is executable
#   bench_seed_documents DIR COUNT                           COUNT documents of 1-16 KiB in
#                                                            folders of 500, the same every run
# Waits are on what the started programs report (an address on the bus, the service's ready
# line), each bounded by a deadline. A part that does not start ends the benchmark with exit
# code 2 (the run failed), apart from 1 (a goal was missed).

bench_pids=()

# The broker's port is fixed: in a network namespace of its own a benchmark neither meets a
# `norv-drive` that runs on the machine nor disturbs it. Where no namespace can be made the
# benchmark runs as it is (and a running instance's broker only costs the measured one its
# broker).
bench_private_network() {
  [[ -n ${NORV_BENCH_NETNS:-} ]] && return 0
  local how
  for how in -n -rn; do
    if unshare $how true 2>/dev/null; then
      exec unshare $how env NORV_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
    fi
  done
  echo "note: no private network namespace here; running on the machine's loopback" >&2
}

bench_need_programs() {
  local f
  for f in "$@"; do
    [[ -x $f ]] || { echo "missing $f (build norv-drive and norv-dev-service)" >&2; exit 2; }
  done
}

bench_seed_documents() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(count):
    d = os.path.join(root, f"d{i // 500:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"doc{i:05d}.txt"), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 16384)))
PY
}

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_pids=()
}

# Polls `test_cmd` (a command line) every 50 ms for at most `seconds`.
bench_wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

bench_start_keyring() {
  local work=$1
  # No service activation: nothing but the keyring started here can answer as the Secret
  # Service.
  cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus.addr" \
    2>/dev/null &
  bench_pids+=($!)
  bench_wait_for 10 test -s "$work/bus.addr" || { echo "the session bus did not start" >&2; exit 2; }
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.addr")
  export DBUS_SESSION_BUS_ADDRESS
  mkdir -p "$work/keyring/run" "$work/keyring/share" && chmod 700 "$work/keyring/run"
  printf bench | HOME="$work/keyring" XDG_DATA_HOME="$work/keyring/share" \
    XDG_RUNTIME_DIR="$work/keyring/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  bench_pids+=($!)
  _bench_probe() { printf x | timeout 5 secret-tool store --label=probe norv-bench-probe 1 2>/dev/null; }
  bench_wait_for 20 _bench_probe || { echo "the keyring did not start" >&2; exit 2; }
}

bench_start_service() {
  local work=$1 email=$2; shift 2
  "$build/norv-dev-service" --account "$email:pw" "$@" >"$work/service.out" 2>&1 &
  bench_pids+=($!)
  bench_service_pid=$!
  _bench_listening() { grep -qs 'listening on ' "$work/service.out"; }
  bench_wait_for 120 _bench_listening || { cat "$work/service.out" >&2; exit 2; }
  service_url=$(sed -n 's/.*listening on //p' "$work/service.out")
}

bench_store_login() {
  local email=$1 refresh
  refresh=$(curl -sf -X POST "$service_url/_control/login" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh"])') ||
    { echo "no session from the development service" >&2; exit 2; }
  printf %s "$refresh" | secret-tool store --label="Norv Drive" service example.norv.drive \
    account refresh_token || { echo "the keyring refused the token" >&2; exit 2; }
}
