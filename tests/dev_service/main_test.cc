// The `norv-dev-service` executable and the control surface over HTTP, as the demo script and
// the tests of other processes use them.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/dev_service/codec.h"
#include "tests/dev_service/state.h"
#include "tests/dev_service/test_fixture.h"
#include "tests/support/background.h"
#include "tests/support/harness.h"
#include "tests/support/wait.h"

namespace norv::dev::testing {
namespace {

namespace fs = std::filesystem;

// The executable running in the background, its first output line read.
class ServiceProcess {
 public:
  // The constructor polls until a full first line arrives or the process exits. With no newline,
  // `find` gives npos, npos + 1 wraps to 0, and `first_line_` is empty.
  explicit ServiceProcess(const std::vector<std::string>& args) : process_(NORV_DEV_SERVICE_BIN, args, {}) {
    std::string out;
    norv::testing::eventually([&] {
      out = process_.out();
      return out.find('\n') != std::string::npos || process_.exited();
    });
    first_line_ = out.substr(0, out.find('\n') + 1);
  }
  const std::string& first_line() const { return first_line_; }
  uint16_t port() const {
    // The port is the text after the last colon, so "...127.0.0.1:41234\n" gives 41234, since
    // `stoi` ignores the trailing newline.
    return static_cast<uint16_t>(std::stoi(first_line_.substr(first_line_.rfind(':') + 1)));
  }
  /// Sends `sig` and waits up to `limit` for the exit code; -1 when it did not end by itself.
  int stop(int sig, std::chrono::seconds limit) {
    process_.signal(sig);
    return process_.wait(limit).value_or(-1);
  }

 private:
  norv::testing::Background process_;
  std::string first_line_;
};

// The 10-second read timeout makes a reply that never comes fail the test instead of hanging it.
httplib::Client local(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  return c;
}

TEST(ExecutableTest, SeedsAccountsAndDocumentsAndStopsOnSignal) {
  norv::testing::TempDir seed;
  norv::testing::write_file(seed.path() / "top.txt", "top");
  norv::testing::write_file(seed.path() / "sub" / "deep.md", "deep");
  // Each stop signal gets a fresh process, so both SIGTERM and SIGINT are shown to end the service
  // with exit code 0.
  for (int sig : {SIGTERM, SIGINT}) {
    // A password with colons checks the split at the first colon, and "bob@x" shows that an
    // account with no seed directory can still log in.
    ServiceProcess p({"--account", "ann@example.test:pw:with:colons", "--account", "bob@x:b",
                      "--seed-dir", "ann@example.test", seed.path().string()});
    // `rfind` from position 0 is a starts-with test on the printed URL.
    ASSERT_EQ(p.first_line().rfind("norv-dev-service listening on http://127.0.0.1:", 0), 0u)
        << p.first_line();
    auto c = local(p.port());
    auto login = c.Post("/api/v1/auth/login",
                        json{{"email", "ann@example.test"}, {"password", "pw:with:colons"}}.dump(),
                        "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    std::string token = json::parse(login->body)["access"];
    json plan = json::parse(
        c.Post("/api/v1/sync/plan", Http::bearer(token), R"({"entries":[]})", "application/json")
            ->body);
    // With no local entries, both seeded files are to be pulled, in sorted path order and with the
    // nested path written with "/".
    ASSERT_EQ(plan["pull"].size(), 2u);
    EXPECT_EQ(plan["pull"][0]["path"], "sub/deep.md");
    EXPECT_EQ(plan["pull"][1]["path"], "top.txt");
    EXPECT_EQ(plan["pull"][1]["sha256"], sha256_hex("top"));
    EXPECT_EQ(c.Post("/api/v1/auth/login", R"({"email":"bob@x","password":"b"})",
                     "application/json")->status, 200);
    // Exit code 0 shows the signal was caught by `sigwait` and `main` returned normally, rather
    // than the process dying.
    EXPECT_EQ(p.stop(sig, std::chrono::seconds(10)), 0);
  }
}

TEST(ExecutableTest, RefusesBadArguments) {
  // Each case is refused while parsing with exit 2 and the usage text: a port with no value, a
  // port over 65535, an account with no colon, an unknown flag, and "--seed-dir" with only one
  // value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port"}, {"--port", "99999"}, {"--account", "nocolon"},
        {"--bogus"}, {"--seed-dir", "only-email"}}) {
    auto r = norv::testing::run_process(NORV_DEV_SERVICE_BIN, args, {}, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  // Seeding an account that was never added fails at start.
  norv::testing::TempDir seed;
  norv::testing::write_file(seed.path() / "f", "x");
  auto r = norv::testing::run_process(NORV_DEV_SERVICE_BIN,
                                      {"--seed-dir", "nobody@x", seed.path().string()}, {},
                                      std::chrono::seconds(10));
  // Exit 1 rather than 2, because the arguments parse and the failure comes when the seeding is
  // run.
  EXPECT_EQ(r.exit_code, 1);
}

// The control routes drive the same state as the C++ methods.
TEST_F(ServiceTest, ControlSurfaceSeedsEditsAndInspects) {
  // An account made through the control route gives 201 and can log in right away with the same
  // password.
  EXPECT_EQ(post("/_control/accounts", {{"email", "bob@x"}, {"password", "pw"}})->status, 201);
  EXPECT_EQ(post("/api/v1/auth/login", {{"email", "bob@x"}, {"password", "pw"}})->status, 200);
  // The control login takes no password and hands out tokens directly.
  json tokens = body_of(post("/_control/login", {{"email", "bob@x"}}));
  std::string token = tokens["access"];

  json put = body_of(post("/_control/documents",
                          {{"email", "bob@x"}, {"path", "a.txt"}, {"content", "hello"}}));
  EXPECT_EQ(put["sha256"], sha256_hex("hello"));
  // Binary content goes through base64 with a NUL and a 0xff byte, and is read back through the
  // C++ method, which shows that both paths share one state.
  post("/_control/documents",
       {{"email", "bob@x"}, {"path", "bin"}, {"content_b64", b64_encode(std::string("\0\xff", 2))}});
  EXPECT_EQ(service.document_content("bob@x", "bin"), std::string("\0\xff", 2));
  auto content = get("/_control/documents/content?email=bob%40x&path=a.txt");
  EXPECT_EQ(content->body, "hello");
  json docs = body_of(get("/_control/documents?email=bob@x"));
  ASSERT_EQ(docs["documents"].size(), 2u);
  EXPECT_EQ(docs["documents"][0]["path"], "a.txt");
  // The listing is expected sorted by path, and its doc_id must equal the one the put returned.
  EXPECT_EQ(docs["documents"][0]["doc_id"], put["doc_id"]);

  // A second delete of the same path gives 404, not 204.
  EXPECT_EQ(post("/_control/documents/delete", {{"email", "bob@x"}, {"path", "a.txt"}})->status,
            204);
  EXPECT_EQ(post("/_control/documents/delete", {{"email", "bob@x"}, {"path", "a.txt"}})->status,
            404);
  EXPECT_EQ(get("/_control/documents/content?email=bob@x&path=a.txt")->status, 404);
  EXPECT_EQ(get("/_control/documents?email=nobody")->status, 404);

  // The feed shows the edits; the log shows only the service calls.
  service.clear_requests();
  // The feed is expected to hold three changes: the two puts and the delete.
  json feed = body_of(get("/api/v1/sync/changes?limit=10", token));
  EXPECT_EQ(feed["changes"].size(), 3u);
  json log = body_of(get("/_control/requests"));
  // The log keeps the route path apart from the full target with its query, and records whether a
  // bearer token was sent and the reply status.
  ASSERT_EQ(log["requests"].size(), 1u);
  const json& entry = log["requests"][0];
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(entry["path"], "/api/v1/sync/changes");
  EXPECT_EQ(entry["target"], "/api/v1/sync/changes?limit=10");
  EXPECT_EQ(entry["bearer"], true);
  EXPECT_EQ(entry["status"], 200);
  // Counters are keyed by the method and the route pattern.
  EXPECT_EQ(body_of(get("/_control/counters"))["GET /api/v1/sync/changes"], 1);
  // DELETE on the log empties it and gives 204.
  EXPECT_EQ(client().Delete("/_control/requests")->status, 204);
  EXPECT_TRUE(body_of(get("/_control/requests"))["requests"].empty());

  // Revocation over HTTP.
  EXPECT_EQ(post("/_control/revoke", {{"email", "bob@x"}})->status, 204);
  // After revocation the token taken earlier is refused with 401.
  EXPECT_EQ(get("/api/v1/drive/key", token)->status, 401);
}

TEST_F(ServiceTest, ControlSurfaceSetsAndReadsTheDrive) {
  // The token comes from the C++ login, without an HTTP call.
  std::string token = service.login(kEmail).access;
  std::string email = std::string("email=") + kEmail;
  auto control_put = [&](const std::string& path, const json& body) {
    return client().Put(path.c_str(), body.dump(), "application/json");
  };
  EXPECT_EQ(control_put("/_control/drive/key", {{"email", kEmail},
                                                 {"key", {{"salt", "s"}, {"verifier", "v"},
                                                          {"iterations", 7}}}})->status, 204);
  // The key set through control is read back through the public route.
  EXPECT_EQ(body_of(get("/api/v1/drive/key", token))["iterations"], 7);
  EXPECT_EQ(control_put("/_control/drive/folders/drive",
                        {{"email", kEmail}, {"version", 4}, {"manifest_b64", "bQ=="}})->status,
            204);
  // A control PUT with only a version forces the version from 4 to 9.
  EXPECT_EQ(control_put("/_control/drive/folders/drive", {{"email", kEmail}, {"version", 9}})
                ->status, 204);
  json folder = body_of(get("/api/v1/drive/folders/drive", token));
  EXPECT_EQ(folder["version"], 9);
  EXPECT_EQ(folder["manifest_b64"], "bQ==") << "forcing the version keeps the manifest";
  // Chunks are addressed by the SHA-256 hex of their content.
  std::string id = sha256_hex("raw");
  EXPECT_EQ(control_put("/_control/drive/chunks/" + id,
                        {{"email", kEmail}, {"content_b64", b64_encode("raw")}})->status, 204);
  EXPECT_EQ(get("/api/v1/drive/chunks/" + id, token)->body, "raw");
  // Control reads of chunks take the account from the email query parameter.
  EXPECT_EQ(get("/_control/drive/chunks/" + id + "?" + email)->body, "raw");

  json drive = body_of(get("/_control/drive?" + email));
  EXPECT_EQ(drive["key"]["salt"], "s");
  EXPECT_EQ(drive["folders"]["drive"]["version"], 9);
  EXPECT_EQ(drive["chunks"], json::array({id}));
  // A chunk deleted through control is gone for the public route too, which gives 404.
  EXPECT_EQ(client().Delete(("/_control/drive/chunks/" + id + "?" + email).c_str())->status, 204);
  EXPECT_EQ(get("/api/v1/drive/chunks/" + id, token)->status, 404);

  EXPECT_EQ(control_put("/_control/capability", {{"email", kEmail}, {"allowed", json::array({"pdf"})}})
                ->status, 204);
  EXPECT_EQ(body_of(post("/api/ai/capability", {{"product", "office"}}, token))["allowed"], false);
  EXPECT_EQ(control_put("/_control/capability", {{"email", kEmail}, {"allowed", nullptr}})
                ->status, 204);
  EXPECT_EQ(body_of(post("/api/ai/capability", {{"product", "office"}}, token))["allowed"], true);

  body_of(post("/api/v1/drive/devices", {{"name", "pc"}}, token));
  // A device registered through the public route shows up in the control listing.
  json devices = body_of(get("/_control/devices?" + email));
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["name"], "pc");

  EXPECT_EQ(control_put("/_control/presign", {{"ttl_seconds", -1}})->status, 204);
  service.put_document(kEmail, "x", "x");
  json plan = this->plan(json::array(), token);
  // With a TTL of -1 the test expects a fresh pull URL to be refused with 403.
  EXPECT_EQ(get(local_target(plan["pull"][0]["get_url"]))->status, 403);

  // The optional hash of pull items: left out, empty, or given again.
  EXPECT_EQ(control_put("/_control/pull-hashes", {{"hashes", "omitted"}})->status, 204);
  EXPECT_FALSE(this->plan(json::array(), token)["pull"][0].contains("sha256"));
  EXPECT_EQ(control_put("/_control/pull-hashes", {{"hashes", "empty"}})->status, 204);
  EXPECT_EQ(this->plan(json::array(), token)["pull"][0]["sha256"], "");
  EXPECT_EQ(control_put("/_control/pull-hashes", {{"hashes", "given"}})->status, 204);
  EXPECT_EQ(this->plan(json::array(), token)["pull"][0]["sha256"], sha256_hex("x"));
  EXPECT_EQ(control_put("/_control/pull-hashes", {{"hashes", "some"}})->status, 400);
}

}  // namespace
}  // namespace norv::dev::testing
