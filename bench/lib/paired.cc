/*
 * Measures runs, schedules them in alternating turns and judges them for the benchmarks declared
 * in paired.h. Samples come from measure (a function in this process) or measure_command (a child
 * process), with CPU read from the clock, getrusage and /proc. judge turns each run or pair into
 * one figure through figure_of, reduces the figures with spread_of, compares the unrounded median
 * with the goal, and prints with fixed, style_of and side_medians. read_series and format_sample
 * are the one-line text form of a Sample that bench-paired appends and reads back; the only state
 * left behind is the optional appended summary file.
 */
#include "bench/lib/paired.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <ostream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace norv::bench {

namespace {

using Clock = std::chrono::steady_clock;

// For example, 2 s and 500000 µs give 2.5 s.
double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double cpu_of(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }

// cpu_seconds_of throws when a watched process has gone, so the measurement aborts rather than
// leaving that process out of the sum.
double watched_cpu(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += cpu_seconds_of(p);
  return sum;
}

// peak_kib becomes a double so all three metrics share one figure type; the trailing return is
// reached only for a value outside the enum.
double metric_of(const Sample& s, Metric m) {
  switch (m) {
    case Metric::wall: return s.wall;
    case Metric::cpu: return s.cpu;
    case Metric::peak: return double(s.peak_kib);
  }
  return 0;
}

/// The figure of one run alone or of one pair.
double figure_of(const Judgement& what, const Sample& a, const Sample* b) {
  const double x = metric_of(a, what.metric);
  if (b) {
    const double y = metric_of(*b, what.metric);
    // With speed the pair's figure is B / A: ours 2 s of CPU against the reference's 1.6 s gives
    // 0.8, that is 0.8 times as fast. Without speed it is A / B. Without a reference and with
    // work, 500 files over 2 s gives 250.
    const double num = what.speed ? y : x, den = what.speed ? x : y;
    // A zero time would give an infinite or undefined ratio, so it is rejected instead.
    if (den <= 0) throw std::invalid_argument(what.label + ": a run measured 0, no ratio");
    return num / den;
  }
  if (what.work > 0) {
    if (x <= 0) throw std::invalid_argument(what.label + ": a run measured 0, no rate");
    return what.work / x;
  }
  return x;
}

enum class Round { nearest, up, down };

/// `v` with `decimals` decimals, rounded as asked. The tiny allowance keeps an exact figure
/// such as 1.2 from showing as 1.21 through the binary form of the quotient.
std::string fixed(double v, int decimals, Round how) {
  const double scale = std::pow(10.0, decimals);
  double x = v * scale;
  if (how == Round::up) x = std::ceil(x - 1e-6);
  if (how == Round::down) x = std::floor(x + 1e-6);
  if (how == Round::nearest) x = std::round(x);
  char buf[64];
  // Dividing back gives printf the already rounded value, so its own rounding cannot move it.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x / scale);
  return buf;
}

/// How the figures of a judgement are written: decimals and unit.
struct Style {
  int decimals;
  double scale;  // figure × scale is shown
  std::string unit;
};

Style style_of(const Judgement& what, double typical) {
  // Ratios show as "×" with two decimals; a rate of 100 or more shows no decimals (250 files/s); a
  // peak in KiB shows in MiB through 1/1024; times show as seconds with three decimals.
  if (!what.b_name.empty()) return {2, 1, "×"};
  if (what.work > 0) return {typical >= 100 ? 0 : 2, 1, " " + what.work_unit};
  switch (what.metric) {
    case Metric::peak: return {1, 1.0 / 1024, " MiB"};
    default: return {3, 1, " s"};
  }
}

std::string goal_text(const Goal& g, const Style& st) {
  if (g.way == Goal::none) return "no goal";
  // The goal as it was set: its own digits, not the figures' rounding.
  std::ostringstream v;
  // The stream's default six significant digits print 0.8 as "0.8", and a peak goal of 2048 KiB as
  // "2 MiB".
  v << g.value * st.scale;
  return std::string("goal ") + (g.way == Goal::at_most ? "≤ " : "≥ ") + v.str() + st.unit;
}

/// Seconds, or milliseconds below one second (start-up times are a few of them).
std::string duration(double s) {
  // For example, 0.0123 gives "12.3 ms" and 1.5 gives "1.500 s".
  return s >= 1 ? fixed(s, 3, Round::nearest) + " s" : fixed(s * 1000, 1, Round::nearest) + " ms";
}

// Each quantity takes its own median over the runs, so the figures on one line need not come from
// the same run.
std::string side_medians(const std::string& name, const std::string& watched, const Series& s) {
  std::vector<double> wall, cpu, user, system, peak, share;
  for (const Sample& x : s) {
    wall.push_back(x.wall);
    cpu.push_back(x.cpu);
    if (x.user + x.system > 0) {
      user.push_back(x.user);
      system.push_back(x.system);
    }
    peak.push_back(double(x.peak_kib));
    // The watched share is watched CPU over the run's wall time: 0.3 s over 1.5 s shows as 20%.
    if (x.wall > 0) share.push_back(x.watched_cpu / x.wall);
  }
  std::string line = name + " wall " + duration(spread_of(wall).median) + ", CPU " +
                     duration(spread_of(cpu).median);
  if (!user.empty())
    line += " (user " + duration(spread_of(user).median) + ", system " +
            duration(spread_of(system).median) + ")";
  // An unmeasured peak is 0 in every run, so its median is 0 and the peak is left out.
  if (const double p = spread_of(peak).median; p > 0)
    line += ", peak " + fixed(p / 1024, 1, Round::nearest) + " MiB";
  if (!watched.empty() && !share.empty())
    line += ", " + watched + " CPU " + fixed(spread_of(share).median * 100, 0, Round::nearest) +
            "% of wall";
  return line;
}

}  // namespace

std::vector<int> turn_order(int round, int sides) {
  // A negative count gives an empty order; round 2 of 3 sides gives 2, 1, 0.
  std::vector<int> order(size_t(std::max(sides, 0)));
  std::iota(order.begin(), order.end(), 0);
  if (round % 2 == 0) std::reverse(order.begin(), order.end());
  return order;
}

void alternate(int rounds, const std::vector<std::function<void()>>& sides) {
  // Rounds count from 1, so the first round keeps the given order; zero or fewer rounds run
  // nothing.
  for (int r = 1; r <= rounds; ++r)
    for (int i : turn_order(r, int(sides.size()))) sides[size_t(i)]();
}

Sample measure(const std::function<void()>& run) {
  // The process clock counts to the nanosecond; getrusage's split into user and system time
  // is adjusted after the fact and jitters over runs of a millisecond.
  auto process_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  auto split = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return std::pair{seconds(r.ru_utime), seconds(r.ru_stime)};
  };
  // The CPU and usage readings lie outside the wall clock's interval, so the wall time excludes
  // them.
  const double cpu = process_cpu();
  const auto [user, system] = split();
  const auto t = Clock::now();
  run();
  const double wall = std::chrono::duration<double>(Clock::now() - t).count();
  const auto [user_after, system_after] = split();
  // peak_kib and watched_cpu stay 0 here; the order matches Sample's fields.
  return {wall, process_cpu() - cpu, 0, 0, user_after - user, system_after - system};
}

Sample measure_command(const std::vector<std::string>& argv, const std::vector<pid_t>& watched,
                       int& exit_status) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings in argv outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const double watched_before = watched_cpu(watched);
  const auto t = Clock::now();
  pid_t pid = 0;
  // A child that cannot be started gives an all-zero Sample and status 127, so a zero wall time
  // tells it apart from a child that itself exits 127.
  if (argv.empty() || posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    exit_status = 127;
    return {};
  }
  int status = 0;
  rusage ru{};
  // Interrupted waits are retried; ru receives the child's resource usage.
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t).count();
  const double watched_after = watched_cpu(watched);
  // A child ended by signal 9 gives status 137.
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A child starts out charged with this process's own peak (the kernel carries the memory it
  // was spawned from into its high-water mark, the spawn's own stack included), so only a
  // figure above that one is its own.
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  // With this process at 20000 KiB, a child reporting 15000 gets 0, one reporting 80000 keeps
  // 80000.
  const long peak = ru.ru_maxrss > self.ru_maxrss ? ru.ru_maxrss : 0;
  return {wall, cpu_of(ru), peak, watched_after - watched_before, seconds(ru.ru_utime),
          seconds(ru.ru_stime)};
}

double cpu_seconds_of(pid_t pid) {
  // A process that has gone leaves the text empty, with no ')', and the next check throws.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields follow its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid));
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double utime = 0, stime = 0;
  // From the state (field 3) on: utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Fewer than 15 fields leave the stream failed.
  if (!fields) throw std::runtime_error("unreadable /proc/" + std::to_string(pid) + "/stat");
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

Goal parse_goal(std::string_view text) {
  if (text == "none") return {};
  // Prefixes are compared by their byte length, so the multibyte "≤" and "≥" match too. "<=0.8"
  // gives at_most 0.8; "<=0", "<=-1" and "<=1x" throw, since the loop stops at the first matching
  // prefix.
  const std::pair<std::string_view, Goal::Way> ways[] = {
      {"<=", Goal::at_most}, {"≤", Goal::at_most}, {">=", Goal::at_least}, {"≥", Goal::at_least}};
  for (const auto& [prefix, way] : ways) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    const std::string number(text.substr(prefix.size()));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (!number.empty() && end == number.c_str() + number.size() && v > 0) return {way, v};
    break;
  }
  throw std::invalid_argument("a goal is <=NUMBER, >=NUMBER or none, not \"" +
                              std::string(text) + "\"");
}

Metric parse_metric(std::string_view text) {
  if (text == "wall") return Metric::wall;
  if (text == "cpu") return Metric::cpu;
  if (text == "peak") return Metric::peak;
  throw std::invalid_argument("a metric is wall, cpu or peak, not \"" + std::string(text) + "\"");
}

// The figures arrive by value so the sort leaves the caller's vector alone; an empty input leaves
// every field 0.
Spread spread_of(std::vector<double> x) {
  Spread s;
  s.n = x.size();
  if (x.empty()) return s;
  std::sort(x.begin(), x.end());
  auto quantile = [&](double p) {
    const double h = double(x.size() - 1) * p;
    const size_t lo = size_t(std::floor(h));
    // The clamp covers p = 1 and a single figure. For 1, 2, 3, 4 the median has h = 1.5, lo = 1,
    // hi = 2, so 2 + 0.5 × 1 = 2.5.
    const size_t hi = std::min(lo + 1, x.size() - 1);
    return x[lo] + (h - double(lo)) * (x[hi] - x[lo]);
  };
  s.median = quantile(0.5);
  s.q1 = quantile(0.25);
  s.q3 = quantile(0.75);
  s.min = x.front();
  s.max = x.back();
  return s;
}

Verdict judge(const Judgement& what, const Series& a, const Series& b, std::ostream& out) {
  const bool paired = !what.b_name.empty();
  if (a.empty()) throw std::invalid_argument(what.label + ": no runs");
  // Runs pair by index, so both series must be the same length; without a reference b is not read.
  if (paired && a.size() != b.size())
    throw std::invalid_argument(what.label + ": " + std::to_string(a.size()) + " runs of " +
                                what.a_name + " against " + std::to_string(b.size()) + " of " +
                                what.b_name);
  std::vector<double> figures;
  for (size_t i = 0; i < a.size(); ++i) figures.push_back(figure_of(what, a[i], paired ? &b[i] : nullptr));
  Verdict v;
  v.figures = spread_of(figures);
  const double m = v.figures.median;
  // Without a goal met stays true.
  if (what.goal.way == Goal::at_most) v.met = m <= what.goal.value;
  if (what.goal.way == Goal::at_least) v.met = m >= what.goal.value;

  const Style st = style_of(what, m);
  // Rounding away from the goal keeps a missed figure from showing as met: a median of 0.7996
  // against at least 0.8 shows as 0.79 MISSED, not 0.80.
  const Round toward = what.goal.way == Goal::at_most    ? Round::up
                       : what.goal.way == Goal::at_least ? Round::down
                                                         : Round::nearest;
  auto show = [&](double x, Round how) { return fixed(x * st.scale, st.decimals, how); };
  std::string line = what.label + ": " + show(m, toward) + st.unit + " (median of " +
                     std::to_string(v.figures.n) + (paired ? " pair" : " run") +
                     (v.figures.n == 1 ? "" : "s") + "; IQR " +
                     show(v.figures.q1, Round::nearest) + "–" + show(v.figures.q3, Round::nearest) +
                     st.unit + ", range " + show(v.figures.min, Round::nearest) + "–" +
                     show(v.figures.max, Round::nearest) + st.unit + ") (" + goal_text(what.goal, st) +
                     ")";
  if (what.goal.way != Goal::none) line += v.met ? " ok" : " MISSED";
  if (what.needs_quiet_machine) line += " [holds only on a quiet machine]";
  out << line << "\n  medians: " << side_medians(what.a_name, what.a_watched, a);
  if (paired) out << "; " << side_medians(what.b_name, what.b_watched, b);
  out << "\n";
  out.flush();
  // The file is opened and appended to on each call, so several benchmarks gather their verdict
  // lines in one summary.
  if (const char* summary = std::getenv("NORV_BENCH_SUMMARY"); summary && *summary) {
    std::ofstream f(summary, std::ios::app);
    f << line << "\n";
  }
  return v;
}

Series read_series(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Series s;
  std::string line;
  while (std::getline(in, line)) {
    // Blank or whitespace-only lines are skipped.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream words(line);
    Sample x;
    std::string rest;
    bool ok = bool(words >> x.wall >> x.cpu >> x.peak_kib >> x.watched_cpu);
    // The split of the CPU time comes as a pair or not at all.
    if (ok && !(words >> x.user)) {
      ok = words.eof();
    } else if (ok) {
      ok = bool(words >> x.system) && !(words >> rest);
    }
    if (!ok) throw std::runtime_error(path + ": not a sample: " + line);
    s.push_back(x);
  }
  return s;
}

std::string format_sample(const Sample& s) {
  char buf[192];
  // Six decimals keep the times to the microsecond, in the order read_series reads them.
  std::snprintf(buf, sizeof buf, "%.6f %.6f %ld %.6f %.6f %.6f", s.wall, s.cpu, s.peak_kib,
                s.watched_cpu, s.user, s.system);
  return buf;
}

}  // namespace norv::bench
