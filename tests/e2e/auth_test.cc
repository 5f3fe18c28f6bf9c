// `status` and `logout` of the real binary against a private Secret Service, and a session
// rejected by the dev service as the next `status` sees it.
#include <gtest/gtest.h>

#include "core/auth.h"
#include "core/config.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::testing {
namespace {

// The exact stdout of every successful logout, whether or not a token was stored before.
const std::string kLogoutLine = "Вы вышли. Refresh-токен удалён из связки ключей.\n";

// Each test gets its own keyring, a freshly started dev service, and a temporary user whose
// NORV_SERVER_URL points at that service. The members are built in declaration order, so the
// keyring exists before the binary is ever run.
class AuthCli : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    user.env["NORV_SERVER_URL"] = service.url();
  }
  // The expected `status` output has five labelled lines. The server URL and the sync folder come
  // from this fixture, and only the device line and the auth line change from test to test.
  std::string lines(const std::string& device, const std::string& auth) const {
    return "server:   " + service.url() +
           "\n"
           "client:   norv-drive-desktop\n"
           "sync dir: " +
           user.sync_dir().string() + "\n" + "device:   " + device + "\n" + "auth:     " + auth +
           "\n";
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
};

TEST_F(AuthCli, StatusWhenNobodyIsLoggedIn) {
  auto r = user.run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, lines("Устройство Norv [не зарегистрировано]", "не выполнен (norv-drive login)"));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(service.requests().empty());  // presence only, no network
}

TEST_F(AuthCli, StatusWhenLoggedInWithARegisteredDevice) {
  keyring.store("refresh_token", "rt-stored");
  // The config names a device id but leaves the device name empty. The device line then uses
  // HOSTNAME, set below, in front of the bracketed id.
  write_file(user.config_dir() / "config.json",
             R"({"server_url": "https://x", "client_id": "norv-drive-desktop",
                 "authorize_url": "a", "token_url": "t", "scope": "s",
                 "sync_dir": ")" + user.sync_dir().string() +
                 R"(", "device_id": "dev-42", "device_name": ""})");
  user.env["HOSTNAME"] = "workstation";
  // Arguments after `status` are accepted and ignored; the output is the same as with none.
  auto r = user.run({"status", "ignored", "arguments"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, lines("workstation [dev-42]", "вход выполнен"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(keyring.lookup("refresh_token"), "rt-stored");
}

TEST_F(AuthCli, StatusWithTheStoreUnavailablePrintsFourLinesThenTheError) {
  keyring.stop_keyring();
  auto r = user.run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  // With the store unreachable, the four lines before `auth:` are still printed, and then the
  // command fails. The expected text is cut at that label.
  const std::string all = lines("Устройство Norv [не зарегистрировано]", "");
  EXPECT_EQ(r.out, all.substr(0, all.find("auth:")));
  EXPECT_EQ(r.err.rfind("Error: opening OS keychain\n\nCaused by:\n    ", 0), 0u) << r.err;
  // Something must follow the indented "Caused by" line; the underlying cause may not be empty.
  EXPECT_GT(r.err.size(), std::string("Error: opening OS keychain\n\nCaused by:\n    \n").size());
}

TEST_F(AuthCli, LogoutDeletesTheTokenAndConfirmsEvenWhenNothingWasStored) {
  keyring.store("refresh_token", "rt-stored");
  // A second entry in the keyring shows that logout removes the refresh token and nothing else.
  keyring.store("drive_recovery_code", "CODE");
  auto r = user.run({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kLogoutLine);
  EXPECT_EQ(keyring.lookup("refresh_token"), std::nullopt);
  EXPECT_EQ(keyring.lookup("drive_recovery_code"), "CODE");  // only the login is ended

  // A second logout, with nothing left to delete, still confirms and exits 0. The extra argument
  // is ignored.
  r = user.run({"logout", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kLogoutLine);
  EXPECT_EQ(r.err, "");
}

TEST_F(AuthCli, LogoutWithTheStoreUnavailableFails) {
  keyring.stop_keyring();
  auto r = user.run({"logout"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: opening OS keychain\n\nCaused by:\n    ", 0), 0u) << r.err;
}

TEST_F(AuthCli, RejectedRefreshLogsOutForTheNextStatus) {
  service.add_account("ann@example.test", "pw");
  // Tokens are issued by the service directly, without the CLI's login, and the refresh token is
  // planted in the keyring.
  auto tokens = service.login("ann@example.test");
  keyring.store("refresh_token", tokens.refresh);
  // `status` only checks that a token is present and makes no network call. It therefore reports a
  // login while the token is still stored.
  EXPECT_EQ(user.run({"status"}).out, lines("Устройство Norv [не зарегистрировано]", "вход выполнен"));

  service.revoke_tokens("ann@example.test");
  // The exchange below runs in this process: keep its lock file inside the test user.
  setenv("XDG_DATA_HOME", (user.home() / ".local" / "share").c_str(), 1);
  config::Config config = config::Config::defaults();
  config.server_url = service.url();
  // The refresh runs in this process against the revoked token and gives no session. The next
  // `status` shows that the stored token is gone as a result.
  EXPECT_EQ(auth::refresh_session(config), std::nullopt);
  // Unset again so that later steps of this process do not inherit the test user's data folder.
  unsetenv("XDG_DATA_HOME");

  auto r = user.run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, lines("Устройство Norv [не зарегистрировано]", "не выполнен (norv-drive login)"));
}

}  // namespace
}  // namespace norv::testing
