// bench-paired: the paired rule of paired.h for the shell benchmarks (see paired.sh).
//   bench-paired measure --into FILE [--watch PID]... [--expect-status N] -- COMMAND [ARG...]
//       runs COMMAND with this program's standard streams; when it ends with status N
//       (default 0), appends its sample to FILE and exits 0, else exits with COMMAND's status
//       (1 where that was 0)
//   bench-paired order ROUND SIDES
//       prints the numbers (1-based) of SIDES sides in the order round ROUND runs them
//   bench-paired judge --label TEXT --a NAME [--b NAME] [--a-watched NAME] [--b-watched NAME]
//                      [--metric wall|cpu|peak] [--speed] [--work N --unit UNIT]
//                      [--goal <=X|>=X|none] [--quiet-machine] A_FILE [B_FILE]
//       prints the verdict; exits 0 when the goal is met, 1 when it is missed
// Goals are in the metric's own units: seconds, KiB, or UNIT per second with --work. Any
// misuse or unreadable input exits 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/lib/paired.h"

namespace {

using namespace norv::bench;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "bench-paired: " << why << "\n";
  std::exit(2);
}

int measure_main(const std::vector<std::string>& args) {
  std::string into;
  std::vector<pid_t> watched;
  int expected = 0;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--into" && i + 1 < args.size()) {
      into = args[++i];
    } else if (args[i] == "--watch" && i + 1 < args.size()) {
      watched.push_back(pid_t(std::stol(args[++i])));
    } else if (args[i] == "--expect-status" && i + 1 < args.size()) {
      expected = std::stoi(args[++i]);
    } else {
      usage("measure: unknown option " + args[i]);
    }
  }
  if (into.empty() || i + 1 >= args.size())
    usage("measure --into FILE [--watch PID]... [--expect-status N] -- COMMAND...");
  const std::vector<std::string> command(args.begin() + long(i) + 1, args.end());
  int status = 0;
  const Sample s = measure_command(command, watched, status);
  if (status == 127 && s.wall == 0) std::cerr << "bench-paired: cannot run " << command[0] << "\n";
  if (status != expected) return status != 0 ? status : 1;
  std::ofstream out(into, std::ios::app);
  out << format_sample(s) << "\n";
  if (!out.flush()) usage("cannot write " + into);
  return 0;
}

int order_main(const std::vector<std::string>& args) {
  if (args.size() != 2) usage("order ROUND SIDES");
  const std::vector<int> order = turn_order(std::stoi(args[0]), std::stoi(args[1]));
  for (size_t i = 0; i < order.size(); ++i) std::printf("%s%d", i ? " " : "", order[i] + 1);
  std::printf("\n");
  return 0;
}

int judge_main(const std::vector<std::string>& args) {
  Judgement what;
  std::vector<std::string> files;
  const std::map<std::string, std::string*> texts = {
      {"--label", &what.label},         {"--a", &what.a_name},
      {"--b", &what.b_name},            {"--a-watched", &what.a_watched},
      {"--b-watched", &what.b_watched}, {"--unit", &what.work_unit}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const bool has_value = i + 1 < args.size();
    if (auto t = texts.find(w); t != texts.end() && has_value) {
      *t->second = args[++i];
    } else if (w == "--metric" && has_value) {
      what.metric = parse_metric(args[++i]);
    } else if (w == "--goal" && has_value) {
      what.goal = parse_goal(args[++i]);
    } else if (w == "--work" && has_value) {
      what.work = std::stod(args[++i]);
    } else if (w == "--speed") {
      what.speed = true;
    } else if (w == "--quiet-machine") {
      what.needs_quiet_machine = true;
    } else if (w.rfind("--", 0) == 0) {
      usage("judge: unknown option " + w);
    } else {
      files.push_back(w);
    }
  }
  const size_t want = what.b_name.empty() ? 1 : 2;
  if (what.label.empty() || what.a_name.empty() || files.size() != want)
    usage("judge --label TEXT --a NAME [--b NAME] ... A_FILE [B_FILE]: one file per side");
  const Series a = read_series(files[0]);
  const Series b = want == 2 ? read_series(files[1]) : Series{};
  return judge(what, a, b, std::cout).met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("measure, order or judge");
  const std::string word = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (word == "measure") return measure_main(args);
    if (word == "order") return order_main(args);
    if (word == "judge") return judge_main(args);
  } catch (const std::exception& e) {
    usage(word + ": " + e.what());
  }
  usage("unknown word " + word);
}
