// The local scan against `sha256sum` over the same generated tree, and `deletions` on a large
// baseline. Prints the ratio scan / sha256sum (both warm, best of several alternating runs).
//   scan_bench [DIR]   (DIR is filled with test data and removed afterwards; default: a
//                       temporary folder)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>

#include "sync/baseline.h"
#include "sync/scan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

uint64_t make_tree(const fs::path& root) {
  std::mt19937_64 rng(42);
  std::string block(16 << 20, '\0');
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  uint64_t total = 0;
  auto write = [&](const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    size_t offset = rng() % (block.size() - size);
    out.write(block.data() + offset, static_cast<std::streamsize>(size));
    total += size;
  };
  for (int i = 0; i < 200; ++i)
    write(root / ("large" + std::to_string(i % 10)) / ("big" + std::to_string(i) + ".bin"),
          (1 << 20) + rng() % (7 << 20));
  for (int i = 0; i < 5000; ++i)
    write(root / ("small" + std::to_string(i % 50)) / ("s" + std::to_string(i / 50)) /
              ("doc" + std::to_string(i) + ".txt"),
          1024 + rng() % (15 * 1024));
  return total;
}

double time_scan(const fs::path& root, size_t& entries) {
  auto t = Clock::now();
  entries = norv::scan::scan(root).entries.size();
  return seconds_since(t);
}

double time_sha256sum(const fs::path& root) {
  std::string cmd = "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  if (argc > 1) {
    root = argv[1];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "norv-scan-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  }
  root /= "tree";
  uint64_t bytes = make_tree(root);
  std::printf("tree: 200 files of 1-8 MiB and 5000 files of 1-16 KiB, %.1f MiB\n",
              static_cast<double>(bytes) / (1 << 20));

  size_t entries = 0;
  time_scan(root, entries);  // warm the page cache for both tools
  double best_scan = 1e9, best_ref = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_ref = std::min(best_ref, time_sha256sum(root));
    best_scan = std::min(best_scan, time_scan(root, entries));
  }
  std::printf("scan::scan  %.3f s (%zu entries)\nsha256sum   %.3f s\n", best_scan, entries, best_ref);
  const double ratio = best_scan / best_ref;
  const bool scan_ok = ratio <= 1.15;
  std::printf("ratio scan/sha256sum: %.3f (goal <= 1.15) %s\n", ratio, scan_ok ? "ok" : "MISSED");

  norv::baseline::Baseline b;
  std::unordered_set<std::string> local;
  for (int i = 0; i < 100000; ++i) {
    std::string p = "folder" + std::to_string(i % 300) + "/file" + std::to_string(i) + ".txt";
    b.set(p, std::string(64, 'a'), "doc-" + std::to_string(i));
    if (i % 10) local.insert(p);
  }
  auto t = Clock::now();
  size_t gone = b.deletions(local).size();
  std::printf("deletions on 100000 records (%zu absent): %.1f ms\n", gone, seconds_since(t) * 1000);

  fs::remove_all(root.parent_path());
  return scan_ok ? 0 : 1;
}
