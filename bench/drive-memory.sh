#!/usr/bin/env bash
# Peak memory of `norv-drive drive-sync` moving one large file up and then down, against the
# development service, with the credential store on a private bus.
#   bench/drive-memory.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
bin="$build/norv-drive"
service_bin="$build/norv-dev-service"
for f in "$bin" "$service_bin"; do
  [[ -x $f ]] || { echo "missing $f (build norv-drive and norv-dev-service)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/norv-drive-memory.XXXXXX)
service_pid=
keyring_pid=
bus_pid=
cleanup() {
  for p in $service_pid $keyring_pid $bus_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.addr")
export HOME="$work/kr" XDG_DATA_HOME="$work/kr/share"
mkdir -p "$work/kr/run" "$work/kr/share" && chmod 700 "$work/kr/run"
printf test | XDG_DATA_HOME="$work/kr/share" XDG_RUNTIME_DIR="$work/kr/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
for _ in $(seq 100); do
  printf x | timeout 5 secret-tool store --label=probe norv-bench-probe 1 2>/dev/null && break
  sleep 0.05
done

email=bench@example.test
"$service_bin" --account "$email:pw" >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -qs listening "$work/service.out" && break; sleep 0.05; done
url=$(sed -n 's/.*listening on //p' "$work/service.out")
refresh=$(curl -sf -X POST "$url/_control/login" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh"])')
printf %s "$refresh" | secret-tool store --label="Norv Drive" service example.norv.drive \
  account refresh_token

run_in() {  # HOME, then the command's arguments; prints the peak RSS in KiB
  local home=$1; shift
  mkdir -p "$home"
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" NORV_SERVER_URL="$url" \
    /usr/bin/time -v "$bin" "$@" >"$home.out" 2>"$home.err" || {
      cat "$home.out" "$home.err" >&2; exit 1; }
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$home.err"
}

mkdir -p "$work/up/NorvDrive"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/up/NorvDrive/big.bin"
up_kib=$(run_in "$work/up" drive-sync)
grep -q "↑1" "$work/up.out" || { cat "$work/up.out" >&2; exit 1; }
down_kib=$(run_in "$work/down" drive-sync)
grep -q "↓1" "$work/down.out" || { cat "$work/down.out" >&2; exit 1; }
cmp "$work/up/NorvDrive/big.bin" "$work/down/NorvDrive/big.bin"

# The figure in MiB and in KiB as measured, so that rounding never hides a miss.
limit_kib=$((64 * 1024))
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB (%d KiB)", k / 1024, k }'; }
verdict() { if (($1 < limit_kib)); then echo ok; else echo MISSED; fi; }
echo "drive-sync of a ${size_mib} MiB file up: peak RSS $(mib "$up_kib") (goal < 64 MiB) $(verdict "$up_kib")"
echo "drive-sync of a ${size_mib} MiB file down: peak RSS $(mib "$down_kib") (goal < 64 MiB) $(verdict "$down_kib")"
((up_kib < limit_kib && down_kib < limit_kib))
