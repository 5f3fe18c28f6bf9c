#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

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
  set("refresh_token", "ours");
  EXPECT_EQ(items_outside("refresh_token"), 1);
  EXPECT_EQ(lookup_outside("refresh_token"), "ours");
  // An item of another service with the same account is not ours.
  r = run_process("/usr/bin/secret-tool",
                  {"store", "--label=other", "service", "other.app", "account", "drive_recovery_code"},
                  {}, std::chrono::seconds(10), "not-ours");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(get("drive_recovery_code"), std::nullopt);
}

TEST(Keyring, ValueThatIsNotTextIsARefusal) {
  PrivateKeyring keyring;
  // Another client stores bytes under our attributes (no schema), bypassing the text-only set.
  GError* error = nullptr;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer)SERVICE);
  g_hash_table_insert(attrs, (gpointer) "account", (gpointer) "refresh_token");
  const char bytes[] = "\xff\xfe\x00binary";
  SecretValue* value = secret_value_new(bytes, sizeof bytes - 1, "application/octet-stream");
  ASSERT_TRUE(secret_service_store_sync(nullptr, nullptr, attrs, SECRET_COLLECTION_DEFAULT,
                                        "binary", value, nullptr, &error))
      << (error ? error->message : "");
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  try {
    get("refresh_token");
    FAIL() << "read";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::Access);
    EXPECT_EQ(e.message(), "the stored secret is not text");
  }
  // Storing text replaces the other client's item instead of adding a second one.
  set("refresh_token", "text");
  EXPECT_EQ(get("refresh_token"), "text");
  EXPECT_EQ(items_outside("refresh_token"), 1);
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

TEST(Keyring, LockedCollectionFailsEveryOperationAndChangesNothing) {
  PrivateKeyring keyring;
  set("refresh_token", "kept");
  keyring.lock_login();
  struct Case {
    const char* what;
    void (*op)();
  };
  const Case cases[] = {
      {"read", [] { get("refresh_token"); }},
      {"replace", [] { set("refresh_token", "new"); }},
      {"create", [] { set("drive_recovery_code", "CODE"); }},
      {"delete", [] { remove("refresh_token"); }},
  };
  for (const Case& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::Locked) << c.what << ": " << e.message();
      EXPECT_EQ(e.message(), "связка ключей заблокирована; разблокируйте её и повторите попытку")
          << c.what;
      // Readers further up still see it under their context.
      EXPECT_TRUE(is_locked(e.context("reading keychain"))) << c.what;
    }
  }
  // Which items exist can be told while locked: an account without one has none.
  EXPECT_EQ(get("drive_recovery_code"), std::nullopt);

  keyring.unlock_login();
  EXPECT_EQ(get("refresh_token"), "kept");
  EXPECT_EQ(lookup_outside("refresh_token"), "kept");
  EXPECT_EQ(items_outside("refresh_token"), 1);
  EXPECT_EQ(get("drive_recovery_code"), std::nullopt);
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
