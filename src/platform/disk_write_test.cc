// How an AtomicFile's bytes reach the disk: past the page cache from aligned memory, through
// it otherwise.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "platform/page_buffer.h"
#include "tests/support/harness.h"

namespace norv::disk {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;

constexpr size_t kAlign = PageBuffer::ALIGNMENT;

/// Records the writes and the direct mode switches; can refuse direct mode, or refuse direct
/// writes as the kernel does for a kind it does not take. Direct mode is only pretended (the
/// descriptor is left as it is), so that the calls do not depend on what the test's file
/// system takes.
class Recorder : public Calls {
 public:
  std::vector<std::string> log;
  bool refuse_direct_mode = false;
  bool refuse_direct_writes = false;

  long write(int fd, const void* data, size_t size) override {
    if (direct_ && refuse_direct_writes) {
      log.push_back("refused " + std::to_string(size));
      errno = EINVAL;
      return -1;
    }
    log.push_back((direct_ ? "direct " : "write ") + std::to_string(size));
    return Calls::write(fd, data, size);
  }
  int set_direct(int fd, bool on) override {
    if (on && refuse_direct_mode) {
      errno = EINVAL;
      return -1;
    }
    log.push_back(on ? "direct on" : "direct off");
    direct_ = on;
    return 0;
  }

 private:
  bool direct_ = false;
};

PageBuffer page_buffer(const std::string& content) {
  PageBuffer b;
  b.append(content);
  return b;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 4096);
  return s;
}

/// Writes `parts` one after the other through a file that asked to write past the page
/// cache, commits it and returns the calls it made.
std::vector<std::string> write_direct(const fs::path& dir, const std::vector<std::string_view>& parts,
                                      Recorder& rec) {
  const Folder folder = open_folder(dir);
  ScopedCalls scoped(rec);
  AtomicFile f(folder, "out", Place::Replace);
  f.skip_flush();
  f.write_past_page_cache();
  for (std::string_view p : parts) f.write(p);
  f.commit();
  return rec.log;
}

// Aligned memory goes in one call past the page cache, a tail that is not a whole block goes
// through it; memory that is not aligned, and everything after it, goes as usual; a file
// system that takes no direct writes, or not of this kind, gets them all through the page
// cache. The bytes are the same in every case.
TEST(AtomicFileWrite, AlignedBytesGoPastThePageCacheAndTheRestThroughIt) {
  const std::string content = pattern(2 * kAlign + 100);
  const PageBuffer aligned = page_buffer(content);
  const std::string_view all = aligned.view();
  const std::string copy = content;  // a string's storage is not page-aligned
  const std::string_view unaligned = std::string_view(copy).substr(0);
  ASSERT_NE(reinterpret_cast<uintptr_t>(unaligned.data()) % kAlign, 0u);
  const std::string whole = std::to_string(2 * kAlign), tail = "100";

  const struct {
    const char* what;
    std::vector<std::string_view> parts;
    bool refuse_mode, refuse_writes;
    std::vector<std::string> calls;
  } cases[] = {
      {"aligned, with a tail", {all}, false, false,
       {"direct on", "direct " + whole, "direct off", "write " + tail}},
      {"whole blocks only", {all.substr(0, 2 * kAlign)}, false, false, {"direct on", "direct " + whole}},
      {"a small start, then aligned bytes at an unaligned offset", {all.substr(0, 100), all.substr(100)},
       false, false, {"write 100", "write " + std::to_string(2 * kAlign)}},
      {"unaligned memory", {unaligned}, false, false, {"write " + std::to_string(content.size())}},
      {"no direct mode", {all}, true, false, {"write " + std::to_string(content.size())}},
      {"direct writes refused", {all}, false, true,
       {"direct on", "refused " + whole, "direct off", "write " + std::to_string(content.size())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    Recorder rec;
    rec.refuse_direct_mode = c.refuse_mode;
    rec.refuse_direct_writes = c.refuse_writes;
    EXPECT_EQ(write_direct(d.path(), c.parts, rec), c.calls);
    std::string expected;
    for (std::string_view p : c.parts) expected.append(p);
    EXPECT_TRUE(read_file(d.path() / "out") == expected);
  }
}

TEST(PageBuffer, StartsOnAPageAndKeepsItsBytesAsItGrows) {
  PageBuffer b;
  EXPECT_EQ(b.size(), 0u);
  b.append("head");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kAlign, 0u);
  const std::string big = pattern(3 * kAlign);
  b.append(big);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kAlign, 0u);
  EXPECT_TRUE(b.view() == "head" + big);
  const size_t capacity = b.capacity();
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), capacity) << "the storage is kept for the next content";
  b.resize(10);
  EXPECT_EQ(b.size(), 10u);
  PageBuffer moved = std::move(b);
  EXPECT_EQ(moved.size(), 10u);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
}  // namespace norv::disk
