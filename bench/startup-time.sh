#!/usr/bin/env bash
# How fast `norv-drive status` starts and ends, against `curl --version` in the same run: the
# median wall time of RUNS runs of each, taken in turns. `status` reads the credential store,
# here a private keyring with a stored token.
#   bench/startup-time.sh [BUILD_DIR] [RUNS]
# Prints each figure beside its goal; exits 1 when one is missed, 2 when the run itself fails.
set -euo pipefail
. "$(dirname "$0")/lib/session.sh"
build=$(realpath "${1:-build}")
runs=${2:-20}
bin="$build/norv-drive"
[[ -x $bin ]] || { echo "missing $bin (build norv-drive)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed as the reference" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-startup.XXXXXX")
trap 'bench_cleanup; rm -rf "$work"' EXIT
bench_start_keyring "$work"
printf token | secret-tool store --label="Norv Drive" service example.norv.drive account refresh_token
mkdir -p "$work/home"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME
grep -q "вход выполнен" <("$bin" status) || { echo "status does not see the stored token" >&2; exit 2; }

python3 - "$bin" "$runs" <<'PY'
import statistics, subprocess, sys, time
bin, runs = sys.argv[1], int(sys.argv[2])
commands = {"status": [bin, "status"], "unknown word": [bin, "no-such-word"],
            "curl --version": ["curl", "--version"]}
times = {name: [] for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
median = {name: statistics.median(t) * 1000 for name, t in times.items()}
ref = median["curl --version"]
for name in ("status", "unknown word"):
    print(f"{name}: median {median[name]:.1f} ms of {runs} runs, curl --version {ref:.1f} ms: "
          f"{median[name] / ref:.2f}×" + (" (goal ≤ 3×)" if name == "status" else ""))
sys.exit(0 if median["status"] <= 3 * ref else 1)
PY
