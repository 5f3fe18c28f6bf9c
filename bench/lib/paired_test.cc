/*
 * Tests the paired benchmark library end to end: quartile figures, the order of turns in each
 * round, judging two series into a verdict line, reading stored samples back, measuring a command
 * or a callable, and the bash wrapper that drives the built binary. Small helpers build series
 * from wall times and run sourced shell scripts in a temporary folder. Most judge tests pin the
 * exact text of the printed line, so a change in rounding or wording shows up here first. Measure
 * tests fork or use FIFOs to keep one child's memory or CPU apart from this process and from the
 * other tests.
 */
#include "bench/lib/paired.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/harness.h"

namespace norv::bench {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;

// Builds one sample per wall time, with CPU at half the wall and peak and watched CPU at zero, so
// only the wall figure varies between samples.
Series walls(std::initializer_list<double> w) {
  Series s;
  for (double x : w) s.push_back({x, x / 2, 0, 0});
  return s;
}

// When the text has no newline, find returns npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The quartiles match interpolation between sorted neighbours: for 1, 2, 3, 4 the lower quartile
// sits a quarter of the way along, at position 0.75, giving 1 + 0.75 × (2 − 1) = 1.75. A single
// figure is its own median, quartiles and range.
TEST(Spread, MedianQuartilesAndRangeOfUnsortedFigures) {
  struct Case {
    std::vector<double> x;
    double median, q1, q3, min, max;
  } cases[] = {
      {{5, 1, 4, 2, 3}, 3, 2, 4, 1, 5},
      {{4, 3, 2, 1}, 2.5, 1.75, 3.25, 1, 4},
      {{7}, 7, 7, 7, 7, 7},
  };
  for (const Case& c : cases) {
    const Spread s = spread_of(c.x);
    EXPECT_EQ(s.n, c.x.size());
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.q1, c.q1);
    EXPECT_DOUBLE_EQ(s.q3, c.q3);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.max, c.max);
  }
}

// Odd rounds run the sides forward and even rounds run them backward, so no side always goes
// first. Three rounds of a and b therefore give ab, ba, ab.
TEST(TurnOrder, ReversesEveryOtherRound) {
  EXPECT_EQ(turn_order(1, 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turn_order(2, 3), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(turn_order(3, 3), (std::vector<int>{0, 1, 2}));
  std::string ran;
  alternate(3, {[&] { ran += 'a'; }, [&] { ran += 'b'; }});
  EXPECT_EQ(ran, "abbaab");
}

// Pairing the ith run of one side with the ith of the other cancels drift that affects both sides
// alike within a round.
TEST(Judge, GoalIsJudgedOnTheMedianOfThePairedRatios) {
  // Ratios 2, 0.75 and 1.25: their median is 1.25, while the ratio of the medians would be
  // 0.75 and that of the least times 2.
  const Series a = walls({2, 3, 10}), b = walls({1, 4, 8});
  Judgement j{.label = "x", .a_name = "ours", .b_name = "ref", .goal = parse_goal("<=1.2")};
  std::ostringstream out;
  const Verdict v = judge(j, a, b, out);
  EXPECT_FALSE(v.met);
  // The IQR line follows from the sorted ratios 0.75, 1.25 and 2: the lower quartile is halfway
  // from 0.75 to 1.25, giving 1.00, and the upper is halfway from 1.25 to 2, giving 1.625, shown
  // as 1.63.
  EXPECT_DOUBLE_EQ(v.figures.median, 1.25);
  EXPECT_EQ(first_line(out.str()),
            "x: 1.25× (median of 3 pairs; IQR 1.00–1.63×, range 0.75–2.00×) (goal ≤ 1.2×) MISSED");
  // The same series with a looser goal: 1.25 is at most 1.3, so the verdict flips to met.
  j.goal = parse_goal("<=1.3");
  EXPECT_TRUE(judge(j, a, b, out).met);
}

// For an "at most" goal the shown figure rounds up, and for an "at least" goal it rounds down, so
// a missed goal never prints a figure that looks met. With no goal, ordinary rounding applies:
// 1.006 shows as 1.01.
TEST(Judge, ShownFigureIsRoundedAwayFromItsGoal) {
  struct Case {
    double a, b;
    const char* goal;
    bool met;
    const char* shown;
  } cases[] = {
      {1.2, 1, "<=1.2", true, "x: 1.20×"},     // exactly at the goal
      {1.2001, 1, "<=1.2", false, "x: 1.21×"},  // just over: never shown as 1.20
      {0.7999, 1, ">=0.8", false, "x: 0.79×"},  // just under: never shown as 0.80
      {1.006, 1, "none", true, "x: 1.01×"},
  };
  for (const Case& c : cases) {
    Judgement j{.label = "x", .a_name = "ours", .b_name = "ref", .goal = parse_goal(c.goal)};
    std::ostringstream out;
    EXPECT_EQ(judge(j, walls({c.a}), walls({c.b}), out).met, c.met) << c.goal << " " << c.a;
    // A result of 0 from rfind with position 0 means the output starts with the expected text.
    EXPECT_EQ(out.str().rfind(c.shown, 0), 0u) << out.str();
    const bool has_goal = std::string(c.goal) != "none";
    // The words "no goal" appear exactly when the goal string is "none".
    EXPECT_EQ(out.str().find("no goal") == std::string::npos, has_goal) << out.str();
  }
}

TEST(Judge, SpeedFiguresAndRatesOfOneSide) {
  // The project takes twice the reference's time: half its speed.
  Judgement speed{.label = "seal", .a_name = "ours", .b_name = "ref", .speed = true,
                  .goal = parse_goal(">=0.8")};
  std::ostringstream out;
  const Verdict v = judge(speed, walls({2, 2}), walls({1, 1}), out);
  EXPECT_FALSE(v.met);
  EXPECT_DOUBLE_EQ(v.figures.median, 0.5);

  // 10000 files in 2, 4 and 5 s: 5000, 2500 and 2000 files/s.
  Judgement rate{.label = "upload", .a_name = "sync", .work = 10000, .work_unit = "files/s",
                 .goal = parse_goal(">=3000"), .needs_quiet_machine = true};
  std::ostringstream line;
  // A rate judgement takes no second series. Each run's figure is the work divided by its wall
  // time: 10000 over 4, 2 and 5 s gives 2500, 5000 and 2000 files/s. The median is 2500, and the
  // quartiles of 2000, 2500 and 5000 are 2250 and 3750.
  EXPECT_FALSE(judge(rate, walls({4, 2, 5}), {}, line).met);
  EXPECT_EQ(first_line(line.str()),
            "upload: 2500 files/s (median of 3 runs; IQR 2250–3750 files/s, range 2000–5000 "
            "files/s) (goal ≥ 3000 files/s) MISSED [holds only on a quiet machine]");
}

// Each part of the medians line is the median of that field on its own. Peak KiB is shown in MiB,
// so 20480 KiB is 20.0 MiB. A CPU time under one second is shown in ms. The watched share is the
// median watched CPU over the median wall: 1/2 = 50% and 0.1/1 = 10%.
TEST(Judge, MediansLineShowsEachSideAndTheWatchedShare) {
  Judgement j{.label = "down", .a_name = "drive-sync", .b_name = "rclone",
              .a_watched = "service", .b_watched = "server", .goal = parse_goal("<=2")};
  const Series a = {{2, 1.5, 20480, 1}, {4, 1.5, 20480, 1}, {2, 1.5, 20480, 1.5}};
  const Series b = {{1, 0.25, 10240, 0.1}, {2, 0.25, 10240, 0.2}, {1, 0.25, 10240, 0.1}};
  std::ostringstream out;
  judge(j, a, b, out);
  EXPECT_NE(out.str().find("\n  medians: drive-sync wall 2.000 s, CPU 1.500 s, peak 20.0 MiB, "
                           "service CPU 50% of wall; rclone wall 1.000 s, CPU 250.0 ms, peak "
                           "10.0 MiB, server CPU 10% of wall\n"),
            std::string::npos)
      << out.str();
}

TEST(Judge, MediansLineSplitsTheCpuTimeWhereItWasMeasured) {
  Judgement j{.label = "down", .a_name = "ours", .b_name = "theirs", .goal = parse_goal("<=2")};
  // Medians of each part on its own: user 0.2 of 0.1, 0.2, 0.3; system 1.2 of 1, 1.2, 1.5.
  const Series a = {{2, 1.1, 0, 0, 0.1, 1}, {2, 1.4, 0, 0, 0.2, 1.2}, {2, 1.8, 0, 0, 0.3, 1.5}};
  const Series b = {{1, 0.5, 0, 0}, {1, 0.5, 0, 0}, {1, 0.5, 0, 0}};
  std::ostringstream out;
  judge(j, a, b, out);
  EXPECT_NE(out.str().find("\n  medians: ours wall 2.000 s, CPU 1.400 s (user 200.0 ms, system "
                           "1.200 s); theirs wall 1.000 s, CPU 500.0 ms\n"),
            std::string::npos)
      << out.str();
}

TEST(Series, ReadsWhatMeasureWritesAndOlderLinesWithoutTheSplit) {
  TempDir dir;
  const std::string path = (dir.path() / "s").string();
  const Sample written{1.5, 0.75, 2048, 0.125, 0.25, 0.5};
  // The first line comes from format_sample. The second is a four-field line without the user and
  // system split, which must still read, with both parts at zero.
  std::ofstream(path) << format_sample(written) << "\n2 1 0 0\n";
  const Series s = read_series(path);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_DOUBLE_EQ(s[0].wall, 1.5);
  EXPECT_DOUBLE_EQ(s[0].cpu, 0.75);
  EXPECT_EQ(s[0].peak_kib, 2048);
  EXPECT_DOUBLE_EQ(s[0].watched_cpu, 0.125);
  EXPECT_DOUBLE_EQ(s[0].user, 0.25);
  EXPECT_DOUBLE_EQ(s[0].system, 0.5);
  EXPECT_DOUBLE_EQ(s[1].wall, 2);
  EXPECT_DOUBLE_EQ(s[1].user + s[1].system, 0);
  // Half a split, a word for a number or a seventh field is no sample.
  for (const char* bad : {"1 1 0 0 0.5\n", "1 1 0 0 x 1\n", "1 1 0 0 1 1 1\n"}) {
    std::ofstream(path) << bad;
    EXPECT_THROW(read_series(path), std::runtime_error) << bad;
  }
}

// Series of unequal length cannot be paired. A zero wall time in the denominator gives no ratio.
// Two empty series give no figure at all. A goal needs an operator and a positive number.
TEST(Judge, RefusesWhatGivesNoFigure) {
  Judgement j{.label = "x", .a_name = "ours", .b_name = "ref", .goal = parse_goal("<=1")};
  std::ostringstream out;
  EXPECT_THROW(judge(j, walls({1, 2}), walls({1}), out), std::invalid_argument);
  EXPECT_THROW(judge(j, walls({1}), walls({0}), out), std::invalid_argument);
  EXPECT_THROW(judge(j, {}, {}, out), std::invalid_argument);
  for (const char* bad : {"1.2", "<=", "<=x", "<=0", "= 1"})
    EXPECT_THROW(parse_goal(bad), std::invalid_argument) << bad;
}

TEST(Judge, AppendsItsVerdictLineToTheSummaryFile) {
  TempDir dir;
  const std::string summary = (dir.path() / "summary").string();
  // Every judge call appends its verdict line to the file named here. The variable is cleared
  // before the checks so that later tests do not append to this test's file.
  setenv("NORV_BENCH_SUMMARY", summary.c_str(), 1);
  Judgement j{.label = "x", .a_name = "ours", .b_name = "ref", .goal = parse_goal("<=1")};
  std::ostringstream out;
  judge(j, walls({1}), walls({2}), out);
  judge(j, walls({3}), walls({2}), out);
  unsetenv("NORV_BENCH_SUMMARY");
  const std::string text = read_file(summary);
  // The ratios are 1/2 = 0.50, which meets the goal of at most 1, and 3/2 = 1.50, which misses it.
  // A lone pair is reported in the singular.
  EXPECT_EQ(text,
            "x: 0.50× (median of 1 pair; IQR 0.50–0.50×, range 0.50–0.50×) (goal ≤ 1×) ok\n"
            "x: 1.50× (median of 1 pair; IQR 1.50–1.50×, range 1.50–1.50×) (goal ≤ 1×) MISSED\n");
}

TEST(MeasureCommand, CountsTheChildsTreeAndItsExitStatus) {
  // The shell waits for dd, whose 64 MiB buffer and clearing of 512 MiB are the child's, not
  // this process's.
  int status = 0;
  // The shell's exit status comes back through status. The sample counts the child's whole tree,
  // so dd's 64 MiB buffer must appear in the peak, given in KiB.
  const Sample s = measure_command(
      {"sh", "-c", "dd if=/dev/zero of=/dev/null bs=64M count=8 2>/dev/null; exit 3"}, {}, status);
  EXPECT_EQ(status, 3);
  EXPECT_GE(s.peak_kib, 64 * 1024);
  EXPECT_GT(s.cpu, 0.0);
  // Clearing 512 MiB is the kernel's work: the split puts it in system time.
  EXPECT_GT(s.system, 0.0);
  // The user and system parts are meant to add up to the CPU total, up to rounding.
  EXPECT_NEAR(s.user + s.system, s.cpu, 1e-6);

  measure_command({"/no/such/program"}, {}, status);
  // An exec that fails reports 127, the usual shell status for a command that cannot be found.
  EXPECT_EQ(status, 127);
}

TEST(MeasureCommand, ASmallChildOfALargeProcessIsNotChargedWithItsMemory) {
  // In a process of its own, so that the large resident size stays out of the other tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The buffer is filled with 1, so all 128 MiB are resident when the child is spawned. The test
    // then requires that `true` is charged a peak of 0.
    std::vector<char> large(128 << 20, 1);
    int status = 0;
    const Sample s = measure_command({"true"}, {}, status);
    // _exit ends the forked child without running the test framework's exit handlers or flushing
    // shared stdio buffers a second time.
    _exit(status == 0 && s.peak_kib == 0 && large[large.size() / 2] == 1 ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST(MeasureCommand, ChargesTheWatchedProcessesCpuToTheRun) {
  TempDir dir;
  const std::string go = (dir.path() / "go").string(), done = (dir.path() / "done").string();
  // Two FIFOs sequence the work. The watched shell blocks on go until the measured run writes it,
  // and the run blocks on done until the loop finishes, so all the watched work falls inside the
  // measurement.
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(done.c_str(), 0600), 0);
  // The watched shell does its own work (a counting loop) only once the measured run has
  // begun, and the run lasts until that work is done: both wait on a pipe.
  const pid_t watched = fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    const std::string script = "read x < '" + go +
                               "'; i=0; while [ $i -lt 200000 ]; do i=$((i + 1)); done; echo x > '" +
                               done + "'";
    execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const Sample s = measure_command(
      {"sh", "-c", "echo x > '" + go + "' && read x < '" + done + "'"}, {watched}, status);
  ASSERT_EQ(status, 0);
  // Its usage as the kernel reports it on reaping, against what the run was charged.
  rusage ru{};
  int wstatus = 0;
  // wait4 reaps the watched shell and fills in its own user and system time. The watched CPU
  // charged to the run must match that total within 50 ms.
  ASSERT_EQ(wait4(watched, &wstatus, 0, &ru), watched);
  const double total = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  EXPECT_GT(s.watched_cpu, 0.0);
  EXPECT_NEAR(s.watched_cpu, total, 0.05);
  // The run itself only echoes and reads, so its own CPU stays below the watched process's.
  EXPECT_LT(s.cpu, s.watched_cpu);
}

TEST(MeasureInProcess, CpuOfThisProcess) {
  // volatile makes every increment a real store, so the loop stays busy in user space for its full
  // 100 ms.
  volatile double sink = 0;
  const Sample s = measure([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < end) sink = sink + 1;
  });
  EXPECT_GE(s.wall, 0.1);
  EXPECT_GT(s.cpu, 0.0);
  // Single-threaded work cannot use more CPU than wall time. The 10% plus 10 ms slack absorbs
  // tick-based accounting.
  EXPECT_LE(s.cpu, s.wall * 1.1 + 0.01);
  // A busy loop in user space; rusage counts in ticks, so only roughly.
  EXPECT_GT(s.user, 0.05);
  EXPECT_NEAR(s.user + s.system, s.cpu, 0.03);
}

/// Runs a bash script that has sourced paired.sh with the built bench-paired; returns its
/// output, and its exit code in `rc`.
std::string run_shell(const std::string& body, int& rc, const fs::path& work) {
  // The script sets strict mode, sources paired.sh, and points the wrapper at the built binary and
  // a series folder inside work before running the test body. NORV_SOURCE_DIR and BENCH_PAIRED_BIN
  // must expand to string literals, since they are spliced into the literal.
  const fs::path script = work / "t.sh";
  std::ofstream(script) << "set -euo pipefail\n. '" NORV_SOURCE_DIR "/bench/lib/paired.sh'\n"
                        << "bench_paired='" BENCH_PAIRED_BIN "' bench_series='" << work.string()
                        << "/series'\nmkdir -p \"$bench_series\"\n"
                        << body;
  const std::string out = (work / "out").string();
  // stdout and stderr both go to one file, so the test can match verdict lines and error text
  // alike.
  rc = std::system(("bash '" + script.string() + "' >'" + out + "' 2>&1").c_str());
  // Death by a signal gives -1, which no test expects.
  rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return read_file(out);
}

// The round order a1 b1 b2 a2 a3 b3 follows turn_order. A failed bench_measure stores no run, so
// the count stays at 3.
TEST(PairedShell, RoundsMeasuresAndVerdicts) {
  TempDir dir;
  int rc = 0;
  const std::string out = run_shell(R"sh(
order=
a() { order+="a$bench_round "; bench_measure fast -- true; }
b() { order+="b$bench_round "; bench_measure slow -- sh -c 'exit 0'; }
bench_rounds 3 a b
echo "order: $order"
echo "runs: $(wc -l <"$bench_series/fast") $(wc -l <"$bench_series/slow") ${sample_wall:+wall set}"
! bench_measure fast -- false
echo "after a failure: $(wc -l <"$bench_series/fast")"
printf '1 0 0 0\n3 0 0 0\n' >"$bench_series/one"
printf '2 0 0 0\n2 0 0 0\n' >"$bench_series/two"
bench_judge one two --label met --a one --b two --goal '<=1'
echo "status $bench_status"
bench_judge two one --label missed --a two --b one --goal '<=0.9'
echo "status $bench_status"
bench_forget one
bench_judge one two --label gone --a one --b two --goal '<=1'
echo "not reached"
)sh",
                                    rc, dir.path());
  EXPECT_EQ(rc, 2) << out;  // the judgement of a forgotten series cannot be made
  EXPECT_NE(out.find("order: a1 b1 b2 a2 a3 b3 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("runs: 3 3 wall set\n"), std::string::npos) << out;
  EXPECT_NE(out.find("after a failure: 3\n"), std::string::npos) << out;
  // Ratios 0.5 and 1.5 against 2 and 0.67: medians 1 (met) and 1.33 (missed).
  EXPECT_NE(out.find("met: 1.00× (median of 2 pairs;"), std::string::npos) << out;
  EXPECT_NE(out.find("(goal ≤ 1×) ok\n"), std::string::npos) << out;
  // The second judgement pairs 2/1 = 2 with 2/3 ≈ 0.667, for a median of 1.333. Because the goal
  // is at most 0.9, the figure rounds up and shows as 1.34.
  EXPECT_NE(out.find("status 0\nmissed: 1.34×"), std::string::npos) << out;
  EXPECT_NE(out.find("(goal ≤ 0.9×) MISSED\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
}

}  // namespace
}  // namespace norv::bench
