#include "core/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "core/service_call.h"
#include "platform/disk.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace norv::auth {
namespace {

using namespace std::chrono_literals;
using norv::dev::Fault;
using norv::dev::FaultAction;

/// A private Secret Service, a running dev service with one account, and a private data
/// folder for the exchange lock.
class AuthTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ann@example.test";
  static constexpr const char* kPassword = "пароль 1";

  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_data_home_ = v;
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    service_.start();
    service_.add_account(kEmail, kPassword);
    config_ = config::Config::defaults();
    config_.server_url = service_.url();
  }
  void TearDown() override {
    service_.stop();
    if (saved_data_home_) setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }

  /// A valid refresh token of the account, stored as if by an earlier login.
  std::string seed_token() {
    std::string t = service_.login(kEmail).refresh;
    store_refresh(t);
    return t;
  }

  std::vector<dev::LoggedRequest> auth_requests() const {
    std::vector<dev::LoggedRequest> out;
    for (auto& r : service_.requests())
      if (r.path.rfind("/api/v1/auth/", 0) == 0) out.push_back(r);
    return out;
  }

  testing::PrivateKeyring keyring_;
  testing::TempDir data_;
  std::optional<std::string> saved_data_home_;
  dev::Service service_;
  config::Config config_;
};

std::string error_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return "<no error>";
}

TEST_F(AuthTest, NoStoredTokenMeansNoSessionAndNoRequest) {
  EXPECT_EQ(stored_refresh(), std::nullopt);
  EXPECT_EQ(refresh_session(config_), std::nullopt);
  EXPECT_EQ(error_chain([&] { ensure_session(config_); }),
            "Не выполнен вход. Запустите: norv-drive login");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AuthTest, RefreshRotatesTheStoredToken) {
  const std::string first = seed_token();
  config_.server_url += "//";  // trailing slashes never double the one before "api"
  auto session = refresh_session(config_);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->access.empty());

  auto requests = auth_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/auth/refresh");
  EXPECT_EQ(requests[0].body, "{\"refresh\":\"" + first + "\"}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].bearer);

  const auto now = stored_refresh();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, first);
  EXPECT_TRUE(service_.refresh_valid(*now));
  EXPECT_FALSE(service_.refresh_valid(first));

  // Every call exchanges anew: ensure_session goes to the service again.
  EXPECT_FALSE(ensure_session(config_).access.empty());
  EXPECT_EQ(auth_requests().size(), 2u);
  EXPECT_NE(stored_refresh(), now);
}

TEST_F(AuthTest, RejectedTokenIsDeleted) {
  // A token the service no longer knows (real 401), then injected 400 and 403 verdicts.
  const std::string spent = seed_token();
  service_.revoke_tokens(kEmail);
  EXPECT_EQ(refresh_session(config_), std::nullopt);
  EXPECT_EQ(stored_refresh(), std::nullopt);

  for (int status : {400, 403}) {
    SCOPED_TRACE(status);
    seed_token();
    service_.add_fault(Fault{"POST", "/api/v1/auth/refresh", 1, FaultAction::Status, status,
                             "nope"});
    EXPECT_EQ(refresh_session(config_), std::nullopt);
    EXPECT_EQ(stored_refresh(), std::nullopt);
  }
  seed_token();
  service_.revoke_tokens(kEmail);
  EXPECT_EQ(error_chain([&] { ensure_session(config_); }),
            "Не выполнен вход. Запустите: norv-drive login");
}

TEST_F(AuthTest, OtherFailuresKeepTheToken) {
  const std::string token = seed_token();
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {503, "down for maintenance", "auth/refresh 503 Service Unavailable: down for maintenance"},
      {500, "", "auth/refresh 500 Internal Server Error: "},
      {404, "{\"detail\":\"no\"}", "auth/refresh 404 Not Found: {\"detail\":\"no\"}"},
      {429, "slow", "auth/refresh 429 Too Many Requests: slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_.add_fault(
        Fault{"POST", "/api/v1/auth/refresh", 1, FaultAction::Status, c.status, c.body});
    EXPECT_EQ(error_chain([&] { refresh_session(config_); }), c.want);
    EXPECT_EQ(stored_refresh(), token);
  }
  // The token still works once the service is back.
  EXPECT_TRUE(refresh_session(config_));
}

TEST_F(AuthTest, UnreachableServiceKeepsTheToken) {
  const std::string token = seed_token();
  const std::string url = service_.url();
  service_.stop();
  config_.server_url = url;
  const std::string chain = error_chain([&] { refresh_session(config_); });
  EXPECT_NE(chain, "<no error>");
  EXPECT_NE(chain.rfind("auth/refresh ", 0), 0u) << chain;  // not a service error
  EXPECT_EQ(stored_refresh(), token);
}

// A reply without end, or one that trickles past the deadline (shortened by the test hook),
// fails the call naming it, as an outage does: the stored token stays.
TEST_F(AuthTest, RepliesWithoutEndOrThatTrickleFailTheCallAndKeepTheToken) {
  testing::ScopedEnv hook(testing::EnvOverrides{{service_call::DEADLINE_HOOK, "500"}});
  const std::string token = seed_token();
  const std::string refresh = "/api/v1/auth/refresh", login = "/api/v1/auth/login";
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      // The endless replies come before the endpoint runs, so the token stays valid for the
      // trickle, whose real reply (a rotation) never arrives.
      {Fault::endless("POST", refresh), "auth/refresh: reply larger than 1 MiB"},
      {Fault::endless("POST", refresh, uint64_t{1} << 40), "auth/refresh: reply larger than 1 MiB"},
      {Fault::trickle("POST", refresh), "auth/refresh: no complete reply within 500 ms"},
      {Fault::endless("POST", login), "auth/login: reply larger than 1 MiB"},
      {Fault::trickle("POST", login), "auth/login: no complete reply within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    service_.add_fault(c.fault);
    EXPECT_EQ(error_chain([&] {
                if (c.fault.path_prefix == login) login_password(config_, kEmail, kPassword);
                else refresh_session(config_);
              }),
              c.want);
    EXPECT_EQ(stored_refresh(), token);
  }
  EXPECT_TRUE(service_.faults().empty());
}

TEST_F(AuthTest, BadRefreshRepliesFailAndStoreNothing) {
  struct Case {
    std::string body;
    bool missing_access;  // else: the reply is not JSON at all
  } cases[] = {
      {R"({"access": 5, "refresh": "rt-new"})", true},
      {R"({"refresh": "rt-new"})", true},
      {R"(["access"])", true},
      {"not json", false},
  };
  const std::string token = seed_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_.add_fault(Fault{"POST", "/api/v1/auth/refresh", 1, FaultAction::Status, 200, c.body});
    const std::string chain = error_chain([&] { refresh_session(config_); });
    if (c.missing_access) EXPECT_EQ(chain, "refresh response missing access token");
    else EXPECT_NE(chain, "<no error>");
    EXPECT_EQ(stored_refresh(), token);
  }
  // "refresh" that is not text is ignored; the stored token stays.
  service_.add_fault(Fault{"POST", "/api/v1/auth/refresh", 1, FaultAction::Status, 200,
                           R"({"access": "at-1", "refresh": 7, "other": true})"});
  auto session = refresh_session(config_);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access, "at-1");
  EXPECT_EQ(stored_refresh(), token);
}

TEST_F(AuthTest, PasswordLogin) {
  Session s = login_password(config_, kEmail, kPassword);
  EXPECT_FALSE(s.access.empty());
  const auto stored = stored_refresh();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(service_.refresh_valid(*stored));
  auto requests = auth_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/login");
  // Keys in sorted order, compact, values unchanged.
  EXPECT_EQ(requests[0].body, std::string("{\"email\":\"") + kEmail + "\",\"password\":\"" +
                                  kPassword + "\"}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // The stored token is what a later refresh uses.
  EXPECT_TRUE(refresh_session(config_));
}

TEST_F(AuthTest, LoginFailures) {
  store_refresh("earlier");
  EXPECT_EQ(error_chain([&] { login_password(config_, kEmail, "wrong"); }),
            "неверный email или пароль (401 Unauthorized)");
  service_.add_fault(
      Fault{"POST", "/api/v1/auth/login", 1, FaultAction::Status, 500, "server exploded"});
  EXPECT_EQ(error_chain([&] { login_password(config_, kEmail, kPassword); }),
            "неверный email или пароль (500 Internal Server Error)");
  service_.add_fault(Fault{"POST", "/api/v1/auth/login", 1, FaultAction::Status, 200,
                           R"({"access": 12, "refresh": "rt-x"})"});
  EXPECT_EQ(error_chain([&] { login_password(config_, kEmail, kPassword); }),
            "login: ответ без access-токена");
  EXPECT_EQ(stored_refresh(), "earlier");

  const std::string url = service_.url();
  service_.stop();
  config_.server_url = url;
  const std::string chain = error_chain([&] { login_password(config_, kEmail, kPassword); });
  EXPECT_NE(chain, "<no error>");
  EXPECT_EQ(chain.find("неверный"), std::string::npos) << chain;
  EXPECT_EQ(stored_refresh(), "earlier");
}

TEST_F(AuthTest, LoginWithoutRefreshLeavesTheStoredToken) {
  store_refresh("earlier");
  service_.add_fault(
      Fault{"POST", "/api/v1/auth/login", 1, FaultAction::Status, 200, R"({"access": "at-only"})"});
  EXPECT_EQ(login_password(config_, kEmail, kPassword).access, "at-only");
  EXPECT_EQ(stored_refresh(), "earlier");
}

TEST_F(AuthTest, ConcurrentRefreshesEndWithTheNewestToken) {
  seed_token();
  // Without one exchange at a time, the second thread would send the spent token, get 401
  // and lose the login.
  std::atomic<int> sessions{0};
  auto worker = [&] {
    for (int i = 0; i < 5; ++i)
      if (refresh_session(config_)) ++sessions;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(sessions, 10);
  const auto stored = stored_refresh();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(service_.refresh_valid(*stored));
  for (auto& r : auth_requests()) EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(AuthTest, ExchangeWaitsForTheLockOfAnotherProcess) {
  seed_token();
  // A separate open file description stands for another process holding the lock.
  const auto lock_path = data_.path() / "norvdrive" / "auth.lock";
  std::filesystem::create_directories(lock_path.parent_path());
  disk::File held = disk::lock_exclusive(lock_path);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(refresh_session(config_));
    done = true;
  });
  // The exchange waits for the file's lock: until it is let go, nothing has been sent.
  EXPECT_TRUE(testing::eventually([&] { return testing::lock_awaited(lock_path); }));
  EXPECT_FALSE(done);
  EXPECT_TRUE(auth_requests().empty());
  held = disk::File();
  t.join();
  EXPECT_EQ(auth_requests().size(), 1u);
}

TEST_F(AuthTest, LogoutDuringAnExchangeStaysALogout) {
  seed_token();
  // The exchange stalls at the service until the logout is done.
  service_.add_fault(Fault::stalled("POST", "/api/v1/auth/refresh", 60s));
  std::optional<Session> session;
  std::thread t([&] { session = refresh_session(config_); });
  EXPECT_TRUE(testing::eventually([&] { return !auth_requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  clear_refresh();  // must not wait for the exchange on the network
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  service_.end_stalls();
  t.join();
  EXPECT_TRUE(session);  // the exchange itself succeeded
  EXPECT_EQ(stored_refresh(), std::nullopt);
}

TEST_F(AuthTest, LoginDuringARejectedExchangeIsKept) {
  const std::string spent = seed_token();
  service_.revoke_tokens(kEmail);
  // The exchange stalls at the service until the login is done.
  service_.add_fault(Fault::stalled("POST", "/api/v1/auth/refresh", 60s));
  std::optional<Session> session{Session{"unset"}};
  std::thread t([&] { session = refresh_session(config_); });
  EXPECT_TRUE(testing::eventually([&] { return !auth_requests().empty(); }));
  login_password(config_, kEmail, kPassword);
  const auto fresh = stored_refresh();
  service_.end_stalls();
  t.join();
  EXPECT_EQ(session, std::nullopt);  // the old token was rejected
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, spent);
  EXPECT_EQ(stored_refresh(), fresh);  // but the new login's token stays
}

TEST_F(AuthTest, StoreUnavailable) {
  store_refresh("kept");
  keyring_.stop_keyring();
  for (auto op : std::vector<std::function<void()>>{
           [] { stored_refresh(); }, [] { store_refresh("x"); }, [] { clear_refresh(); },
           [&] { refresh_session(config_); }}) {
    const std::string chain = error_chain(op);
    EXPECT_EQ(chain.rfind("opening OS keychain: ", 0), 0u) << chain;
  }
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace norv::auth
