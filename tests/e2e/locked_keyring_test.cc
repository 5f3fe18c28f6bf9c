// Every reader of the credential store, as the real binary, while the login collection of a
// private Secret Service is locked: each says the keyring is locked, none reports success or
// "not logged in", and nothing stored is changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/harness.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* EMAIL = "locked@example.test";
constexpr const char* PASSWORD = "pw";
const std::string LOCKED = "связка ключей заблокирована; разблокируйте её и повторите попытку";

/// The long form of the entry's print for `context` over the locked keyring.
std::string locked_error(const std::string& context) {
  return "Error: " + context + "\n\nCaused by:\n    " + LOCKED + "\n";
}

/// A logged-in user with a recovery code, whose keyring is locked before each test runs.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(EMAIL, PASSWORD);
    user.env["NORV_SERVER_URL"] = service.url();
    token = service.login(EMAIL).refresh;
    keyring.store("refresh_token", token);
    keyring.store("drive_recovery_code", "MY-CODE");
    keyring.lock_login();
    service.clear_requests();
  }

  /// Unlocks and checks that both entries are as the test began.
  void expect_entries_kept() {
    keyring.unlock_login();
    EXPECT_EQ(keyring.lookup("refresh_token"), token);
    EXPECT_EQ(keyring.lookup("drive_recovery_code"), "MY-CODE");
    EXPECT_TRUE(service.refresh_valid(token));
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
  std::string token;
};

TEST_F(LockedKeyring, CommandsFailWithTheLockedErrorAndChangeNothing) {
  const std::string four_lines = "server:   " + service.url() +
                                 "\nclient:   norv-drive-desktop\nsync dir: " +
                                 user.sync_dir().string() +
                                 "\ndevice:   Устройство Norv [не зарегистрировано]\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"status"}, four_lines, locked_error("reading keychain")},
      {{"logout"}, "", locked_error("clearing keychain")},
      {{"drive-code"}, "", locked_error("read drive code")},
      {{"drive-code", "OTHER-CODE"}, "", locked_error("write drive code")},
      {{"sync"}, "", locked_error("reading keychain")},
      {{"drive-sync"}, "", locked_error("reading keychain")},
  };
  for (const Case& c : cases) {
    const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    RunResult r = user.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // The passes stopped before their session: the service saw nothing.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(user.sync_dir()));
  expect_entries_kept();

  // Once unlocked, the same user is still logged in.
  RunResult status = user.run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, four_lines + "auth:     вход выполнен\n");
}

// The background pass fails with the keyring's error instead of "not logged in", naming the
// lock as the one-shot commands do, and the drive step says why it did not run instead of
// skipping in silence.
TEST_F(LockedKeyring, BackgroundPassesReportTheLockedKeyring) {
  broker_e2e::PortLock port_lock;  // `run` starts the broker on its fixed port
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  const std::string drive_line = "Norv Disk sync: read drive code: " + LOCKED + "\n";
  ASSERT_TRUE(eventually([&] { return run.err().find(drive_line) != std::string::npos; }, 30s))
      << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("reading keychain: " + LOCKED + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Не выполнен вход"), std::string::npos) << err;
  EXPECT_EQ(service.count("POST /api/v1/auth/refresh"), 0u);
  EXPECT_TRUE(run.kill_now()) << "run ended by itself";
  expect_entries_kept();
}

TEST_F(LockedKeyring, BrokerAnswersLockedInsteadOfLoggedOut) {
  using namespace broker_e2e;
  PortLock port_lock;
  Broker broker(user);
  const std::string locked_body = R"({"error":"keyring_locked"})";
  const std::string origin = "http://localhost:5610";
  const std::string login_body = nlohmann::json{{"email", EMAIL}, {"password", PASSWORD}}.dump();
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"status", request("GET", "/v1/agent/status", {"Origin: " + origin})},
      {"capability", request("GET", "/v1/agent/capability?product=doc", {"Origin: " + origin})},
      // The password is right; the token it brings cannot be kept.
      {"login", request("POST", "/v1/agent/login",
                        {"Origin: " + origin, "Content-Type: application/json"}, login_body)},
  };
  for (const Case& c : cases) {
    Reply r = parse_reply(talk(c.raw));
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable") << c.name;
    EXPECT_EQ(r.own_headers(), with_cors(origin)) << c.name;
    EXPECT_EQ(r.body, locked_body) << c.name;
  }
  EXPECT_EQ(service.count("POST /api/ai/capability"), 0u);
  expect_entries_kept();

  Reply r = parse_reply(talk(request("GET", "/v1/agent/status")));
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, R"({"authorized":true,"server":")" + service.url() + "\"}");
}

}  // namespace
}  // namespace norv::testing
