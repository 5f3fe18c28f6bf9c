// The local scan against `sha256sum` of the same generated tree, and `deletions` on a large
// baseline. Two trees: 10,000 small documents, as a sync folder mostly holds, where the cost
// per file (walking, opening, the hash state) decides; and 200 files of 1-8 MiB among 5,000
// small ones, where both sides mostly hash bytes and the figure compares SHA-256 code.
// Each round runs the sides in turns over the warm tree; the goal is judged on the median of
// the paired ratios (bench/lib/paired.h). `sha256sum` hashes with code of its own, several
// times slower than OpenSSL's here, so `openssl dgst -sha256` runs beside it (no goal): the
// same hash code as the scan's, which leaves the walk and the handling of each file to compare.
//   scan_bench [DIR]   (DIR is filled with test data and removed afterwards; default: a
//                       temporary folder)
// Exits 1 when a goal is missed, 2 when the run itself fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unordered_set>

#include "bench/lib/paired.h"
#include "sync/baseline.h"
#include "sync/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace norv;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 9;
constexpr double GOAL = 1.15;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(2);
}

/// "doc12.txt" from "doc", 12 and ".txt".
std::string numbered(const char* prefix, long n, const char* suffix = "") {
  std::string s = prefix;
  s += std::to_string(n);
  s += suffix;
  return s;
}

/// Writes files of random bytes and counts them.
struct TreeWriter {
  std::mt19937_64 rng{42};
  std::string block = std::string(16 << 20, '\0');
  size_t files = 0;
  uint64_t bytes = 0;

  TreeWriter() {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
  }
  void write(const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    const size_t offset = rng() % (block.size() - size);
    out.write(block.data() + offset, static_cast<std::streamsize>(size));
    if (!out.flush()) fail("cannot write " + p.string());
    ++files;
    bytes += size;
  }
  size_t small_size() { return 1024 + rng() % (15 * 1024); }
};

/// The scan of the tree `t` wrote at `root` against `sha256sum` (the goal) and `openssl dgst
/// -sha256` (the scan's own SHA-256 code, so that the figure shows the cost of the walk and the
/// files alone), all three in the same rounds; returns whether the goal is met.
bool compare(const std::string& tree, const TreeWriter& t, const fs::path& root) {
  struct Reference {
    const char* name;
    bench::Goal goal;
    bench::Series runs;
  } refs[] = {{"sha256sum", {bench::Goal::at_most, GOAL}, {}},
              {"openssl dgst -sha256", {}, {}}};
  bench::Series scans;
  std::vector<std::function<void()>> sides = {[&] {
    size_t entries = 0;
    scans.push_back(bench::measure([&] { entries = scan::scan(root).entries.size(); }));
    if (entries != t.files)
      fail("scan::scan listed " + std::to_string(entries) + " of " + std::to_string(t.files) +
           " files");
  }};
  for (Reference& ref : refs) {
    sides.push_back([&] {
      const std::vector<std::string> cmd = {
          "sh", "-c",
          "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 " + ref.name + " >/dev/null"};
      int status = 0;
      ref.runs.push_back(bench::measure_command(cmd, {}, status));
      if (status != 0) fail(std::string(ref.name) + " of the tree failed");
    });
  }
  bench::alternate(1, sides);  // warms the page cache for all
  scans.clear();
  for (Reference& ref : refs) ref.runs.clear();
  bench::alternate(ROUNDS, sides);

  bool ok = true;
  for (const Reference& ref : refs) {
    std::string label = "scan of " + tree;
    label += " (" + std::to_string(t.bytes >> 20);
    label += " MiB) against ";
    label += ref.name;
    ok &= bench::judge({.label = label, .a_name = "scan::scan", .b_name = ref.name, .goal = ref.goal},
                       scans, ref.runs, std::cout)
              .met;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  if (argc > 1) {
    work = argv[1];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "norv-scan-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("cannot make a temporary folder");
    work = tmpl;
  }
  bool ok = true;

  {
    const fs::path root = work / "small";
    TreeWriter t;
    for (int i = 0; i < 10000; ++i)
      t.write(root / numbered("d", i / 500) / numbered("doc", i, ".txt"), t.small_size());
    ok &= compare("10000 files of 1-16 KiB", t, root);
  }
  {
    const fs::path root = work / "mixed";
    TreeWriter t;
    for (int i = 0; i < 200; ++i)
      t.write(root / numbered("large", i % 10) / numbered("big", i, ".bin"),
              (1 << 20) + t.rng() % (7 << 20));
    for (int i = 0; i < 5000; ++i)
      t.write(root / numbered("small", i % 50) / numbered("s", i / 50) / numbered("doc", i, ".txt"),
              t.small_size());
    ok &= compare("200 files of 1-8 MiB and 5000 of 1-16 KiB", t, root);
  }

  baseline::Baseline b;
  std::unordered_set<std::string> local;
  for (int i = 0; i < 100000; ++i) {
    const std::string p = numbered("folder", i % 300) + numbered("/file", i, ".txt");
    b.set(p, std::string(64, 'a'), numbered("doc-", i));
    if (i % 10) local.insert(p);
  }
  const auto t = Clock::now();
  const size_t gone = b.deletions(local).size();
  std::printf("deletions on 100000 records (%zu absent): %.1f ms (no goal)\n", gone,
              std::chrono::duration<double>(Clock::now() - t).count() * 1000);

  fs::remove_all(work);
  return ok ? 0 : 1;
}
