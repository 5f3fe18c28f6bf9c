# Sourced by the benchmarks that judge a figure: the rule of paired.h (sides in turns, goals
# judged on the median of the paired ratios) through the program bench-paired. Every timed run
# appends one sample to the series of its side; a judgement pairs the i-th runs of two series.
#   bench_paired_start BUILD WORK      builds bench-paired in BUILD; series are kept below WORK
#   bench_turns ROUND SIDE...          calls each SIDE (a function) once, in round ROUND's
#                                      order; the sides see the round as $bench_round
#   bench_rounds N SIDE...             bench_turns for rounds 1 to N
#   bench_measure SERIES [--watch PID]... -- COMMAND...
#                                      runs COMMAND (its output as the caller redirects it);
#                                      when it succeeds, appends its sample to SERIES and sets
#                                      sample_wall, sample_cpu (seconds), sample_peak_kib and
#                                      sample_watched (CPU seconds of the watched PIDs);
#                                      returns COMMAND's status
#   bench_forget SERIES...             drops the runs so far (a warm-up round)
#   bench_judge A_SERIES B_SERIES OPTION...
#                                      prints the verdict (bench-paired judge's OPTIONs; B_SERIES
#                                      "" for a figure of A alone); a missed goal sets
#                                      bench_status to 1, which the benchmark exits with
# A failure of bench-paired itself ends the benchmark with exit code 2.

bench_status=0

bench_paired_start() {
  cmake --build "$1" --target bench-paired >/dev/null ||
    { echo "cannot build bench-paired in $1" >&2; exit 2; }
  bench_paired=$1/bench/bench-paired
  bench_series=$2/series
  mkdir -p "$bench_series"
}

bench_turns() {
  local _side _sides
  bench_round=$1
  shift
  _sides=("$@")
  for _side in $("$bench_paired" order "$bench_round" "${#_sides[@]}"); do "${_sides[_side - 1]}"; done
}

bench_rounds() {
  local _n=$1 _r
  shift
  for ((_r = 1; _r <= _n; _r++)); do bench_turns "$_r" "$@"; done
}

bench_measure() {
  local series=$1
  shift
  "$bench_paired" measure --into "$bench_series/$series" "$@" || return
  read -r sample_wall sample_cpu sample_peak_kib sample_watched < <(tail -n 1 "$bench_series/$series")
}

bench_forget() {
  local s
  for s in "$@"; do rm -f "$bench_series/$s"; done
}

bench_judge() {
  local a=$1 b=$2 rc=0
  shift 2
  "$bench_paired" judge "$@" "$bench_series/$a" ${b:+"$bench_series/$b"} || rc=$?
  case $rc in
    0) ;;
    1) bench_status=1 ;;
    *) exit 2 ;;
  esac
}
