#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace norv::memory {
namespace {

long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

/// Pages faulted in while a block of `bytes` is allocated and filled.
long faults_of_a_block(size_t bytes) {
  const long before = minor_faults();
  char* p = static_cast<char*>(std::malloc(bytes));
  std::memset(p, 1, bytes);
  // Keeps the compiler from leaving out a block that nothing reads.
  asm volatile("" : : "r"(p) : "memory");
  const long faults = minor_faults() - before;
  std::free(p);
  return faults;
}

// A block below the threshold that comes and goes, as a receive buffer does for every
// request, is filled in the pages it had the time before, not faulted in anew; a block above
// it is a mapping of its own, returned when freed.
TEST(MapLargeBlocksApart, ABlockThatComesAndGoesKeepsItsPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator, with its quarantine of freed blocks, stands in "
                  "for the one this sets up";
#endif
  // In a process of its own, so that the allocator's settings stay out of the other tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    map_large_blocks_apart(1 << 20);
    constexpr size_t kBlock = 512 * 1024;
    faults_of_a_block(kBlock);
    const long again = faults_of_a_block(kBlock);
    faults_of_a_block(4 << 20);
    const long large_again = faults_of_a_block(4 << 20);
    // A fault a page would be 128 for the small block.
    _exit(again < 16 && large_again > 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace norv::memory
