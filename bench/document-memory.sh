#!/usr/bin/env bash
# Peak memory of `norv-drive sync` pushing one large document and then pulling it into a
# second home, against the development service, with the credential store on a private bus.
# Each figure is the client's own peak RSS: /usr/bin/time wraps norv-drive alone, while the
# service (which keeps every document in memory) runs as a process of its own.
#   bench/document-memory.sh [BUILD_DIR] [SIZE_MIB]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
goal_mib=64
bin="$build/norv-drive"
service_bin="$build/norv-dev-service"
for f in "$bin" "$service_bin"; do
  [[ -x $f ]] || { echo "missing $f (build norv-drive and norv-dev-service)" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (package time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-document-memory.XXXXXX")
service_pid=
keyring_pid=
bus_pid=
cleanup() {
  for p in $service_pid $keyring_pid $bus_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 2; }

# A private session bus without service activation, so that nothing but the keyring started
# here (in its own temporary home) can answer as the Secret Service.
cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus.addr" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [[ -s $work/bus.addr ]] && break; sleep 0.05; done
[[ -s $work/bus.addr ]] || fail "the private bus did not start"
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.addr")
mkdir -p "$work/kr/run" "$work/kr/share" && chmod 700 "$work/kr/run"
printf test | HOME="$work/kr" XDG_DATA_HOME="$work/kr/share" XDG_RUNTIME_DIR="$work/kr/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
keyring_up=
for _ in $(seq 100); do
  if printf x | timeout 5 secret-tool store --label=probe norv-bench-probe 1 2>/dev/null; then
    keyring_up=1
    break
  fi
  sleep 0.05
done
[[ -n $keyring_up ]] || fail "the keyring did not start"

email=bench@example.test
"$service_bin" --account "$email:pw" >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -qs listening "$work/service.out" && break; sleep 0.05; done
url=$(sed -n 's/.*listening on //p' "$work/service.out")
[[ -n $url ]] || fail "the development service did not start: $(cat "$work/service.out")"
refresh=$(curl -sf -X POST "$url/_control/login" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh"])')
printf %s "$refresh" | secret-tool store --label="Norv Drive" service example.norv.drive \
  account refresh_token

sync_in() {  # HOME; runs `norv-drive sync` there and prints its peak RSS in KiB
  local home=$1
  mkdir -p "$home"
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u NORV_SYNC_DIR HOME="$home" NORV_SERVER_URL="$url" \
    /usr/bin/time -v "$bin" sync >"$home.out" 2>"$home.err" || {
      cat "$home.out" "$home.err" >&2; exit 2; }
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$home.err"
}

mkdir -p "$work/up/Norv Drive"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/up/Norv Drive/big.bin"
up_kib=$(sync_in "$work/up")
grep -q "↑1 " "$work/up.out" || fail "the push did not happen: $(cat "$work/up.out" "$work/up.err")"
down_kib=$(sync_in "$work/down")
grep -q "↓1 " "$work/down.out" || fail "the pull did not happen: $(cat "$work/down.out" "$work/down.err")"
cmp "$work/up/Norv Drive/big.bin" "$work/down/Norv Drive/big.bin" || fail "the pulled document differs"

# What the program holds before it moves any byte (its libraries), for reading the figures.
mkdir -p "$work/idle"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$work/idle" /usr/bin/time -v "$bin" status >/dev/null 2>"$work/idle.err" || true
idle_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/idle.err")

# The figures in MiB and in KiB as measured, so that rounding never hides a miss.
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB (%d KiB)", k / 1024, k }'; }
status=0
report() {  # label, KiB
  local verdict=ok
  if (($2 > goal_mib * 1024)); then verdict=MISSED; status=1; fi
  echo "sync $1 of a ${size_mib} MiB document: peak RSS $(mib "$2") (goal <= ${goal_mib} MiB)" \
    "$verdict [start-up alone: $(mib "$idle_kib")]"
}
report push "$up_kib"
report pull "$down_kib"
exit $status
