#include "platform/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/harness.h"

namespace norv::keyring {
namespace {

using norv::testing::PrivateKeyring;
using norv::testing::run_process;

/// What the Secret Service holds, asked through another client (secret-tool), so that the
/// checks do not rely on the code under test.
std::optional<std::string> lookup_outside(const std::string& account) {
  auto r = run_process("/usr/bin/secret-tool", {"lookup", "service", SERVICE, "account", account});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

int items_outside(const std::string& account) {
  auto r = run_process("/usr/bin/secret-tool",
                       {"search", "--all", "service", SERVICE, "account", account});
  int n = 0;
  for (size_t pos = 0; (pos = r.out.find("[/", pos)) != std::string::npos; ++pos) ++n;
  // secret-tool prints the item paths on standard error in some versions.
  for (size_t pos = 0; (pos = r.err.find("[/", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(Keyring, StoreReadReplaceDelete) {
  PrivateKeyring keyring;
  EXPECT_EQ(get("refresh_token"), std::nullopt);

  set("refresh_token", "первый token");
  EXPECT_EQ(get("refresh_token"), "первый token");
  EXPECT_EQ(lookup_outside("refresh_token"), "первый token");

  // Storing again replaces the one item instead of adding a second.
  set("refresh_token", "second");
  EXPECT_EQ(get("refresh_token"), "second");
  EXPECT_EQ(items_outside("refresh_token"), 1);

  // Accounts are separate entries.
  set("drive_recovery_code", "CODE");
  EXPECT_EQ(get("drive_recovery_code"), "CODE");
  EXPECT_EQ(get("refresh_token"), "second");

  remove("refresh_token");
  EXPECT_EQ(get("refresh_token"), std::nullopt);
  EXPECT_EQ(lookup_outside("refresh_token"), std::nullopt);
  EXPECT_EQ(get("drive_recovery_code"), "CODE");

  // Deleting what is not there is success.
  EXPECT_NO_THROW(remove("refresh_token"));
}

TEST(Keyring, ReadsItemsWrittenByOtherClients) {
  PrivateKeyring keyring;
  auto r = run_process("/usr/bin/secret-tool",
                       {"store", "--label=outside", "service", SERVICE, "account", "refresh_token"},
                       {}, std::chrono::seconds(10), "from-outside");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get("refresh_token"), "from-outside");
  // An item of another service with the same account is not ours.
  r = run_process("/usr/bin/secret-tool",
                  {"store", "--label=other", "service", "other.app", "account", "drive_recovery_code"},
                  {}, std::chrono::seconds(10), "not-ours");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get("drive_recovery_code"), std::nullopt);
}

TEST(Keyring, StoppedServiceFailsEveryOperation) {
  PrivateKeyring keyring;
  set("refresh_token", "kept");
  keyring.stop_keyring();
  for (auto op : {+[] { get("refresh_token"); }, +[] { set("refresh_token", "x"); },
                  +[] { remove("refresh_token"); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const KeyringError& e) {
      // The daemon is gone: that is the store being unreachable, not a refusal.
      EXPECT_EQ(e.kind(), KeyringError::Kind::Open) << e.message();
      EXPECT_FALSE(e.message().empty());
    }
  }
}

TEST(Keyring, NoBusIsAnOpenFailure) {
  // libsecret keeps its first connection for the life of the process, so this test must make
  // the first call of its process (CTest runs each test alone).
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/norv-test-bus", 1);
  try {
    get("refresh_token");
    FAIL() << "no error";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::Open) << e.message();
    EXPECT_FALSE(e.message().empty());
  }
}

}  // namespace
}  // namespace norv::keyring
