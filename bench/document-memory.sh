#!/usr/bin/env bash
# Peak memory of `norv-drive sync` pushing one large document and then pulling it into a
# second home, against the development service, with the credential store on a private bus.
# Each figure is the client's own peak RSS: /usr/bin/time wraps norv-drive alone, while the
# service (which keeps every document in memory) runs as a process of its own.
#   bench/document-memory.sh [BUILD_DIR] [SIZE_MIB]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
goal_mib=64
bin="$build/norv-drive"
bench_need_programs "$bin" "$build/norv-dev-service"
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time (package time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-document-memory.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 2; }

email=bench@example.test
bench_start_keyring "$work"
bench_start_service "$work" "$email"
bench_store_login "$email"
url=$service_url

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
