// A real headless Chromium calls the broker with fetch() from a page of an allowed origin and
// from a page of another origin; what the page could read is written into its DOM.
#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http_server.h"
#include "tests/dev_service/service.h"
#include "tests/support/broker.h"

namespace norv::testing::broker_e2e {
namespace {

using nlohmann::json;

// The account that the test creates on the development service. page() writes these same two
// values into the script as literals rather than reading these constants, so a change here must
// also be made in page().
constexpr const char* EMAIL = "user@example.com";
constexpr const char* PASSWORD = "correct horse";

const std::string PAGE = R"(<!doctype html>
<html><body><pre id="out">pending</pre><script>
const B = 'http://127.0.0.1:47615';
const results = {};
async function call(name, path, init) {
  try {
    const r = await fetch(B + path, init);
    results[name] = {status: r.status, body: await r.text()};
  } catch (e) {
    results[name] = {error: e.name};
  }
}
const asJson = body => ({method: 'POST', headers: {'Content-Type': 'application/json'}, body});
(async () => {
  await call('status', '/v1/agent/status');
  await call('login_plain', '/v1/agent/login', {method: 'POST', headers: {'Content-Type': 'text/plain'},
      body: JSON.stringify({email: 'EMAIL', password: 'PASSWORD'})});
  await call('login_missing', '/v1/agent/login', asJson('{}'));
  await call('login', '/v1/agent/login', asJson(JSON.stringify({email: 'EMAIL', password: 'PASSWORD'})));
  await call('status_after', '/v1/agent/status');
  await call('capability', '/v1/agent/capability?product=ai+writer');
  document.getElementById('out').textContent = JSON.stringify(results);
})();
</script></body></html>
)";

// Replaces each quoted placeholder, quotes included, so that only the two script literals change.
// Each search restarts from the beginning of the string; this ends because no replacement contains
// its own placeholder.
std::string page() {
  std::string p = PAGE;
  for (auto [from, to] : {std::pair{"'EMAIL'", "'user@example.com'"}, std::pair{"'PASSWORD'", "'correct horse'"}}) {
    for (size_t at; (at = p.find(from)) != std::string::npos;) p.replace(at, std::string(from).size(), to);
  }
  return p;
}

/// Serves the page on 127.0.0.1:`port` (0: any free port) while it lives.
class PageServer {
 public:
  // The handler ignores the path and method and answers every request with the page as HTML.
  explicit PageServer(uint16_t port)
      : handler_([](const http_server::Request&) {
          return http_server::Reply{200, page(), {{"Content-Type", "text/html; charset=utf-8"}}};
        }),
        server_("127.0.0.1", port) {
    // The serving thread starts in the body, after handler_ and server_ are fully built, because
    // it captures this and uses both.
    thread_ = std::thread([this] { server_.serve(handler_); });
  }
  // The server is stopped before the thread is joined; the thread runs serve(), and join waits for
  // it to return.
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  // With port 0 this gives the port actually bound, which the test uses to build the foreign
  // page's URL.
  uint16_t port() const { return server_.port(); }

 private:
  // Declaration order is construction order: handler_ and server_ must come before thread_, which
  // the constructor body starts.
  http_server::Handler handler_;
  http_server::Server server_;
  std::thread thread_;
};

/// Loads `url` in a fresh headless Chromium and returns the results the page wrote.
json results_of(const UserEnv& user, const std::string& url) {
  // A new profile directory for each load keeps cookies and cached replies of one run from
  // reaching the next, so the foreign and the allowed runs start alike.
  TempDir profile;
  // --dump-dom prints the document after loading, and --virtual-time-budget gives the page's
  // asynchronous fetch chain time to finish before the dump. Chromium gets the same environment as
  // the broker, and the process is limited to 90 seconds.
  RunResult r = run_process("/usr/bin/chromium",
                            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile.path().string(),
                             "--virtual-time-budget=20000", "--dump-dom", url},
                            user.env, std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string open = "<pre id=\"out\">";
  // If the opening tag is missing, start is npos and the search for "</pre>" from npos also yields
  // npos, so the single check below covers both cases.
  auto start = r.out.find(open);
  auto end = r.out.find("</pre>", start);
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no results in the page: " << r.out << r.err;
    return json();
  }
  // Serialised text content has <, > and & escaped, and the loop undoes this. &amp; is handled
  // last so that a literal "&amp;lt;" becomes "&lt;" and not "<".
  std::string text = r.out.substr(start + open.size(), end - start - open.size());
  for (auto [from, to] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, std::string(from).size(), to);
  }
  // Parsing with exceptions off returns a discarded value on bad text instead of throwing, and the
  // EXPECT reports the text.
  json parsed = json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << text;
  return parsed;
}

TEST(BrowserE2E, AnAllowedPageReadsRepliesAndAForeignPageCannot) {
  PortLock lock;
  PrivateKeyring keyring;
  dev::Service dev;
  dev.start();
  dev.add_account(EMAIL, PASSWORD);
  UserEnv user;
  user.env["NORV_SERVER_URL"] = dev.url();
  Broker broker(user);

  // Another origin first: nothing it sends may log the user in, and it reads nothing.
  {
    // Port 0 gives an origin that differs from localhost:5610. Each call must end in a TypeError,
    // which is how fetch rejects a reply the browser withholds, so the page sees neither status
    // nor body.
    PageServer foreign(0);
    json r = results_of(user, "http://localhost:" + std::to_string(foreign.port()) + "/page.html");
    // A result that carries a status instead of an error yields "" here, so a reply that got
    // through fails with its dump.
    for (auto name : {"status", "login_plain", "login_missing", "login", "status_after", "capability"}) {
      EXPECT_EQ(r[name].value("error", ""), "TypeError") << name << ": " << r[name].dump();
    }
    EXPECT_EQ(keyring.lookup("refresh_token"), std::nullopt);
    // The loop body runs only if the service recorded a request, and each such request is a
    // failure.
    for (const auto& req : dev.requests()) ADD_FAILURE() << "service called: " << req.target;
  }

  // An origin includes its port, so the allowed page must be served on exactly 5610 and not on any
  // free port.
  PageServer allowed(5610);
  json r = results_of(user, "http://localhost:5610/page.html");
  // Dumping the URL as JSON quotes and escapes it the way the broker's body does, so the expected
  // bodies below match byte for byte.
  const std::string server = "\"server\":" + json(dev.url()).dump();
  EXPECT_EQ(r["status"], (json{{"status", 200}, {"body", "{\"authorized\":false," + server + "}"}}));
  EXPECT_EQ(r["login_missing"], (json{{"status", 400}, {"body", R"({"error":"missing_credentials"})"}}));
  // The plain-text post is a login like any other (the broker does not look at the type).
  EXPECT_EQ(r["login_plain"], (json{{"status", 200}, {"body", R"({"authorized":true})"}}));
  EXPECT_EQ(r["login"], (json{{"status", 200}, {"body", R"({"authorized":true})"}}));
  EXPECT_EQ(r["status_after"], (json{{"status", 200}, {"body", "{\"authorized\":true," + server + "}"}}));
  // For the capability reply, only the status and the echoed product are pinned; the other fields
  // of the verdict are not checked.
  EXPECT_EQ(r["capability"].value("status", 0), 200) << r["capability"].dump();
  json verdict = json::parse(r["capability"].value("body", ""), nullptr, false);
  EXPECT_EQ(verdict.value("product", ""), "ai writer");
  // A refresh token in the keyring shows that the logins from the allowed page reached the
  // credential store.
  EXPECT_TRUE(keyring.lookup("refresh_token").has_value());
}

}  // namespace
}  // namespace norv::testing::broker_e2e
