// The fixtures themselves: a broken fixture would make every test that uses it meaningless.
#include "tests/support/harness.h"

#include <gtest/gtest.h>

namespace norv::testing {
namespace {

TEST(Harness, PrivateKeyringStoresAndForgetsOnItsOwnBus) {
  PrivateKeyring keyring;
  // The bus override points secret-tool at the keyring's private session bus, so nothing reaches
  // the user's own keyring.
  EnvOverrides bus{{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
  // secret-tool store reads the secret from standard input, which is why "value-1" is passed as
  // the process input.
  auto stored = run_process("/usr/bin/secret-tool", {"store", "--label=t", "probe", "a"}, bus,
                            std::chrono::seconds(10), "value-1");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto read = run_process("/usr/bin/secret-tool", {"lookup", "probe", "a"}, bus);
  EXPECT_EQ(read.out, "value-1");

  keyring.stop_keyring();
  auto after = run_process("/usr/bin/secret-tool", {"lookup", "probe", "a"}, bus);
  EXPECT_NE(after.exit_code, 0) << "a stopped keyring must not answer (no activation on the bus)";
}

TEST(Harness, RunProcessCapturesStreamsExitCodeAndInput) {
  // The script copies its input with cat, writes to stderr and exits 7, so one run checks input,
  // both streams and the exit code.
  auto r = run_process("/bin/sh", {"-c", "cat; echo err >&2; exit 7"}, {}, std::chrono::seconds(10),
                       "hello");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Harness, RunProcessKillsOnTimeout) {
  // The 300 ms limit is far below the 30 s sleep; a killed child reports exit code -1 along with
  // timed_out.
  auto r = run_process("/bin/sh", {"-c", "sleep 30"}, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(Harness, UserEnvGivesTheChildAPrivateHome) {
  UserEnv user;
  // ${XDG_CONFIG_HOME-unset} prints "unset" only when the variable is absent, so the check also
  // proves UserEnv leaves it out of the child's environment.
  auto r = run_process("/bin/sh", {"-c", "echo \"$HOME|${XDG_CONFIG_HOME-unset}\""}, user.env);
  EXPECT_EQ(r.out, user.home().string() + "|unset\n");
}

}  // namespace
}  // namespace norv::testing
