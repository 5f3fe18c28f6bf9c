#!/usr/bin/env bash
# How fast `norv-drive status` starts and ends, against `curl --version` in the same run: RUNS
# rounds of each in turns, judged on the median of the paired ratios of wall time. `status`
# reads the credential store, here a private keyring with a stored token.
#   bench/startup-time.sh [BUILD_DIR] [RUNS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
. "$(dirname "$0")/lib/paired.sh"
build=$(realpath "${1:-build}")
runs=${2:-21}
bin="$build/norv-drive"
[[ -x $bin ]] || { echo "missing $bin (build norv-drive)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed as the reference" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-startup.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_paired_start "$build" "$work"
bench_start_keyring "$work"
printf token | secret-tool store --label="Norv Drive" service example.norv.drive account refresh_token
mkdir -p "$work/home"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME
grep -q "вход выполнен" <("$bin" status) || { echo "status does not see the stored token" >&2; exit 2; }

status_word() { bench_measure status -- "$bin" status >/dev/null 2>&1 || exit 2; }
# An unknown word ends with the usage line and exit code 2, having read nothing.
unknown_word() { bench_measure unknown --expect-status 2 -- "$bin" no-such-word >/dev/null 2>&1 || exit 2; }
curl_version() { bench_measure curl -- curl --version >/dev/null || exit 2; }
bench_rounds "$runs" status_word unknown_word curl_version

bench_judge status curl --goal "<=3" --a "norv-drive status" --b "curl --version" \
  --label "status against curl --version"
bench_judge unknown curl --goal none --a "norv-drive no-such-word" --b "curl --version" \
  --label "an unknown word against curl --version"
exit $bench_status
