#pragma once
/// The one rule every benchmark judges by. On a shared machine the load changes from one second
/// to the next, so a project run and a reference run are only comparable when they ran side by
/// side: the sides of a comparison run in turns within each round, every round gives one ratio
/// per pair, and the goal is judged on the median of those ratios, printed with the number of
/// pairs and their spread. A figure without a reference (a rate, a peak) is the median of its
/// runs, judged the same way.
///
/// The shell benchmarks reach this through the `bench-paired` program (paired_main.cc,
/// bench/lib/paired.sh); the C++ benchmarks call it directly.
#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace norv::bench {

/// What one run of one side cost.
struct Sample {
  double wall = 0;         ///< seconds
  double cpu = 0;          ///< user + system seconds of the run
  long peak_kib = 0;       ///< peak resident size of the run's process; 0: not measured
  double watched_cpu = 0;  ///< CPU seconds the watched processes (a server) spent meanwhile
  /// `cpu` split into user and system seconds; both 0: not measured. A download's cost
  /// moves between the two (copies into the page cache are system time), so both are shown.
  double user = 0;
  double system = 0;
};
using Series = std::vector<Sample>;

/// The order of the sides (0-based indices) in round `round` (1-based): as given in odd rounds,
/// reversed in even ones, so that no side always runs first, or right after the same other.
std::vector<int> turn_order(int round, int sides);

/// Runs `rounds` rounds, each calling every side once in turn_order.
void alternate(int rounds, const std::vector<std::function<void()>>& sides);

/// Times `run` in this process: wall time and the process's CPU time over all threads. The peak
/// is not measured (a process's high-water mark covers everything it did before).
Sample measure(const std::function<void()>& run);

/// Runs `argv` as a child with this process's standard streams and waits for it: wall time
/// from start to end, the CPU time and peak resident size of the child and of the descendants
/// it waited for, and the CPU time the `watched` processes spent meanwhile. A peak that does
/// not exceed this process's own cannot be told from it and is left 0. `exit_status` gets the
/// child's exit code, or 128 + the signal that ended it (127: it could not be started).
Sample measure_command(const std::vector<std::string>& argv, const std::vector<pid_t>& watched,
                       int& exit_status);

/// User + system seconds that process `pid` has used so far (from /proc). Throws
/// std::runtime_error when the process is gone.
double cpu_seconds_of(pid_t pid);

enum class Metric { wall, cpu, peak };

struct Goal {
  enum Way { none, at_most, at_least };
  Way way = none;
  double value = 0;
};
/// "<=X" or ">=X" (also "≤X", "≥X"), or "none". Throws std::invalid_argument otherwise.
Goal parse_goal(std::string_view text);
Metric parse_metric(std::string_view text);

/// The median and spread of some figures. Quartiles interpolate linearly between the sorted
/// figures (the first quartile of 1..5 is 2, of 1..4 is 1.75).
struct Spread {
  size_t n = 0;
  double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
};
Spread spread_of(std::vector<double> figures);

/// What a judgement compares and against which goal.
struct Judgement {
  std::string label;       ///< what is measured, the first words of the printed line
  std::string a_name;      ///< the project's side
  std::string b_name;      ///< the reference; empty: a figure of A alone
  std::string a_watched;   ///< name of the process watched during A's runs; empty: none
  std::string b_watched;
  Metric metric = Metric::wall;
  /// With a reference: the figure of a pair is B / A instead of A / B, that is how many times
  /// as fast as the reference the project is (for goals on throughput).
  bool speed = false;
  /// Without a reference: the figure of a run is work / metric (a rate, "files/s"), instead of
  /// the metric itself.
  double work = 0;
  std::string work_unit;
  Goal goal;
  /// The figure holds only on an otherwise idle machine (an absolute time, or sides that wait
  /// on different things); the printed line says so.
  bool needs_quiet_machine = false;
};

/// The outcome: whether the goal is met (always, without a goal) and the line's figure.
struct Verdict {
  bool met = true;
  Spread figures;
};

/// Judges the runs of A (paired with B's when the judgement has a reference: A's i-th run with
/// B's i-th) and prints the verdict line and a line of each side's medians to `out`; the first
/// line also goes to the file named by NORV_BENCH_SUMMARY, when set. The median is compared
/// with the goal unrounded; the printed median is rounded away from the goal, so that a figure
/// shown within its goal is within it. Throws std::invalid_argument when there are no runs, the
/// series differ in length, or a figure divides by zero.
Verdict judge(const Judgement& what, const Series& a, const Series& b, std::ostream& out);

/// Reads a series written one sample a line, "wall cpu peak_kib watched_cpu user system", as
/// `bench-paired measure` appends them (the last two may be left out: not measured). Throws
/// std::runtime_error on an unreadable file or line.
Series read_series(const std::string& path);
std::string format_sample(const Sample& s);

}  // namespace norv::bench
