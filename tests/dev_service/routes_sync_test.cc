/*
 * Tests the sync routes against a running dev service: the plan's decision per path, the change
 * feed's cursor paging and query checks, an upload's way through upload URL, complete and delete,
 * presigned URL checks, and empty documents. The table test starts a fresh service and client for
 * each case. Each case's setup lambda uses fixture calls, earlier plans and feed reads to set up
 * what the client holds in memory and what it was offered. decision then reads the final plan back
 * into one word. The other tests use the fixture's service and HTTP helpers.
 */
#include <functional>

#include "tests/dev_service/state.h"
#include "tests/dev_service/test_fixture.h"

namespace norv::dev::testing {
namespace {

using SyncTest = ServiceTest;

// Three distinct content hashes; X is the hash of the content "x" that the cases store, so a
// client reporting X holds the document's content.
const std::string X = sha256_hex("x"), Y = sha256_hex("y"), Z = sha256_hex("z");

// Sends all four fields the plan reader accepts; size is only checked to be an unsigned number and
// never compared, so 1 fits any content.
json entry(const std::string& path, const std::string& sha, bool deleted = false) {
  return json{{"deleted", deleted}, {"path", path}, {"sha256", sha}, {"size", 1}};
}

// Which decision the plan made for `path`.
std::string decision(const json& plan, const std::string& path) {
  // Push and delete_local are checked first, then conflict (with or without its pull), then pull.
  // up_to_date is a count over the whole plan, so it stands for "a" only because each case lists
  // that one path.
  bool pulled = false, conflicted = false;
  for (const json& p : plan["pull"]) pulled |= p["path"] == path;
  for (const json& c : plan["conflict"]) conflicted |= c["path"] == path;
  for (const json& p : plan["push"])
    if (p == path) return "push";
  for (const json& p : plan["delete_local"])
    if (p == path) return "delete_local";
  // plan() pairs every conflict with a pull, so a bare "conflict" would show that pairing broken.
  if (conflicted) return pulled ? "conflict+pull" : "conflict";
  if (pulled) return "pull";
  // "none" is what a deleted entry gets when nothing is pulled: deleted entries are never counted
  // as up to date.
  return plan["up_to_date"].get<int>() > 0 ? "up_to_date" : "none";
}

// Each case starts from an empty service and one logged-in client.
TEST(PlanTest, DecidesFromLocalRemoteAndWhatTheClientLastHad) {
  // One row of the plan table: a name for the trace, a setup that returns the entries of the final
  // plan, and the word decision must give.
  struct Case {
    const char* name;
    // Brings service and client into the state under test; returns the entries it sends.
    std::function<json(Service&, Http&, Tokens&)> setup;
    std::string expected;
  };
  // Seeds "a" with x and reports X. Local equals remote, so the plan counts it up to date and
  // records X as the client's memory for "a".
  auto in_step_on_x = [](Service& s, Http& h, Tokens& tok) {
    s.put_document(kEmail, "a", "x");
    EXPECT_EQ(h.plan(json::array({entry("a", X)}), tok.access)["up_to_date"], 1);
  };
  // A plan that hands out the current version of "a" to a client that still reports x.
  auto handed_out = [](Http& h, Tokens& tok) {
    // Run after the remote moved on while memory is X: reporting X is a remote edit, so the plan
    // pulls and offers the newer hash without making it memory.
    EXPECT_EQ(h.plan(json::array({entry("a", X)}), tok.access)["pull"].size(), 1u);
  };
  auto read_feed = [](Http& h, Tokens& tok) {
    // The feed offers an event's hash only while that event is its document's current version; a
    // limit of 100 covers every event these cases make.
    EXPECT_EQ(h.get("/api/v1/sync/changes?limit=100", tok.access)->status, 200);
  };
  Case cases[] = {
      {"same content", [&](Service& s, Http& h, Tokens& tok) {
         // No memory yet, but local equals remote, which is up to date by itself.
         s.put_document(kEmail, "a", "x");
         return json::array({entry("a", X)});
       }, "up_to_date"},
      {"local edit", [&](Service& s, Http& h, Tokens& tok) {
         // Memory X equals remote, local Y differs: a local edit, pushed.
         in_step_on_x(s, h, tok);
         return json::array({entry("a", Y)});
       }, "push"},
      {"remote edit", [&](Service& s, Http& h, Tokens& tok) {
         // Local still equals memory X, remote is Y: a remote edit, pulled.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         return json::array({entry("a", X)});
       }, "pull"},
      {"both edited", [&](Service& s, Http& h, Tokens& tok) {
         // Neither Z nor Y equals memory X: both sides changed.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         return json::array({entry("a", Z)});
       }, "conflict+pull"},
      {"differs, never in step", [&](Service& s, Http& h, Tokens& tok) {
         // No memory at all, so neither side can be told to be the edit.
         s.put_document(kEmail, "a", "x");
         return json::array({entry("a", Y)});
       }, "conflict+pull"},
      {"remote deletion of an unchanged file", [&](Service& s, Http& h, Tokens& tok) {
         // The document is gone and the client still holds memory X, so the plan deletes its copy
         // locally and forgets the memory.
         in_step_on_x(s, h, tok);
         s.delete_document(kEmail, "a");
         return json::array({entry("a", X)});
       }, "delete_local"},
      {"remote deletion of an edited file", [&](Service& s, Http& h, Tokens& tok) {
         // Local Y is not memory, so the edit outlives the remote deletion and is pushed.
         in_step_on_x(s, h, tok);
         s.delete_document(kEmail, "a");
         return json::array({entry("a", Y)});
       }, "push"},
      {"unknown to the service", [&](Service& s, Http& h, Tokens& tok) {
         // No document and no tombstone: a new local file.
         return json::array({entry("a", X)});
       }, "push"},
      {"not listed by the client", [&](Service& s, Http& h, Tokens& tok) {
         // Every live document the client does not list is pulled.
         s.put_document(kEmail, "a", "x");
         return json::array();
       }, "pull"},
      {"own upload is remembered", [&](Service& s, Http& h, Tokens& tok) {
         // complete records the uploaded hash as memory, so Y over X is a local edit.
         h.upload(tok.access, "a", "x");
         return json::array({entry("a", Y)});
       }, "push"},
      {"feed delivery is remembered", [&](Service& s, Http& h, Tokens& tok) {
         s.put_document(kEmail, "a", "x");
         // The feed offered X while it was current; reporting X then shows that download arrived,
         // X becomes memory, and remote Y is pulled.
         EXPECT_EQ(h.get("/api/v1/sync/changes?limit=10", tok.access)->status, 200);
         s.put_document(kEmail, "a", "y");
         return json::array({entry("a", X)});
       }, "pull"},
      {"pull listing is remembered", [&](Service& s, Http& h, Tokens& tok) {
         s.put_document(kEmail, "a", "x");
         // The pull of an unlisted document offers its hash just as the feed does.
         EXPECT_EQ(h.plan(json::array(), tok.access)["pull"].size(), 1u);
         s.put_document(kEmail, "a", "y");
         return json::array({entry("a", X)});
       }, "pull"},
      {"a download that never arrived is no base", [&](Service& s, Http& h, Tokens& tok) {
         // Y was only offered. If it had become memory, X over Y would read as a local edit and
         // push old content over y.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         handed_out(h, tok);
         return json::array({entry("a", X)});  // killed before the download landed
       }, "pull"},
      // Only what the client has shown it holds is a base for a push.
      {"a conflict whose reply never arrived", [&](Service& s, Http& h, Tokens& tok) {
         // The first plan offered Y, but the client reports Z again. Z is neither memory nor
         // offered, so it gets the same conflict and not a push.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         EXPECT_EQ(decision(h.plan(json::array({entry("a", Z)}), tok.access), "a"), "conflict+pull");
         return json::array({entry("a", Z)});  // nothing was carried out
       }, "conflict+pull"},
      {"a download edited before the next plan", [&](Service& s, Http& h, Tokens& tok) {
         // Z is neither memory X nor the offered Y, so the plan cannot tell an edited download
         // from one that never came.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         handed_out(h, tok);
         return json::array({entry("a", Z)});  // y arrived and was edited, or never arrived
       }, "conflict+pull"},
      {"a feed hand-out is no base", [&](Service& s, Http& h, Tokens& tok) {
         // The same holds for a hash offered through the feed.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         return json::array({entry("a", Z)});
       }, "conflict+pull"},
      {"any version handed out since shows its download arrived", [&](Service& s, Http& h, Tokens& tok) {
         // Both Y and Z were offered; reporting Y makes Y memory, so remote Z over it is a remote
         // edit.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         s.put_document(kEmail, "a", "z");
         read_feed(h, tok);
         return json::array({entry("a", Y)});  // y came down, z never did
       }, "pull"},
      {"reporting the old content drops what was handed out", [&](Service& s, Http& h, Tokens& tok) {
         // handed_out reports X, which matches memory, and that clears the earlier offer of Y. Its
         // pull then offers only Z, so Y is later neither memory nor offered.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         s.put_document(kEmail, "a", "z");
         handed_out(h, tok);  // shows y never arrived
         return json::array({entry("a", Y)});
       }, "conflict+pull"},
      {"older versions in the feed are not handed out", [&](Service& s, Http& h, Tokens& tok) {
         // The feed lists y after z already replaced it, so only Z is offered and Y is taken as a
         // hand edit.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         s.put_document(kEmail, "a", "z");
         read_feed(h, tok);
         return json::array({entry("a", Y)});  // y put back by hand
       }, "conflict+pull"},
      {"a hand-out beyond the bound reads as an edit", [&](Service& s, Http& h, Tokens& tok) {
         // After kOfferedPerPath newer versions have each been offered, the case expects Y to be
         // no longer offered.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         for (size_t i = 0; i < kOfferedPerPath; ++i) {
           s.put_document(kEmail, "a", "later " + std::to_string(i));
           read_feed(h, tok);
         }
         return json::array({entry("a", Y)});
       }, "conflict+pull"},
      {"memory survives token refresh", [&](Service& s, Http& h, Tokens& tok) {
         // A refreshed access token keeps the same client and so its memory X.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         tok.access = h.body_of(h.post("/api/v1/auth/refresh", {{"refresh", tok.refresh}}))["access"];
         return json::array({entry("a", X)});
       }, "pull"},
      {"memory is per client", [&](Service& s, Http& h, Tokens& tok) {
         // A second login is a new client with no memory, so X versus Y is undecidable.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         tok = s.login(kEmail);  // another computer of the same account
         return json::array({entry("a", X)});
       }, "conflict+pull"},
      {"deleted entry the client was in step with", [&](Service& s, Http& h, Tokens& tok) {
         // Remote still equals memory X, so the deletion is left for the client to propagate.
         in_step_on_x(s, h, tok);
         return json::array({entry("a", X, true)});
       }, "none"},
      {"deleted entry with an unseen remote edit", [&](Service& s, Http& h, Tokens& tok) {
         // Remote Y is not memory, so the document comes back.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         return json::array({entry("a", X, true)});
       }, "pull"},
      {"deleted entry with a remote edit only handed out", [&](Service& s, Http& h, Tokens& tok) {
         // Reporting X matches memory and drops the feed's offer of Y, so remote Y is still
         // unseen.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         return json::array({entry("a", X, true)});
       }, "pull"},
      {"deleted entry of a download that arrived", [&](Service& s, Http& h, Tokens& tok) {
         // Y was offered; reporting it makes Y memory, equal to remote.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         return json::array({entry("a", Y, true)});
       }, "none"},
      {"remote deletion of a download that arrived", [&](Service& s, Http& h, Tokens& tok) {
         // Y and Z were offered before the deletion. Reporting Y makes it memory, and with the
         // tombstone for "a" that means an unchanged file is deleted locally.
         in_step_on_x(s, h, tok);
         s.put_document(kEmail, "a", "y");
         read_feed(h, tok);
         s.put_document(kEmail, "a", "z");
         read_feed(h, tok);
         s.delete_document(kEmail, "a");
         return json::array({entry("a", Y)});
       }, "delete_local"},
  };
  // A fresh service per case keeps memory and offers from leaking between rows; the trace names
  // the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service;
    service.start();
    service.add_account(kEmail, kPassword);
    Http http(service);
    Tokens tokens = service.login(kEmail);
    // Setup may replace the tokens (refresh, second login), so the final plan uses whatever it
    // left.
    json entries = c.setup(service, http, tokens);
    json plan = http.plan(entries, tokens.access);
    EXPECT_EQ(decision(plan, "a"), c.expected) << plan.dump();
  }
}

// b has two versions and the client reports a third hash without memory; "new" is unknown;
// dir/a.txt is unlisted.
TEST_F(SyncTest, PlanItemsCarryWhatTheClientNeeds) {
  Tokens tok = service.login(kEmail);
  std::string a = service.put_document(kEmail, "dir/a.txt", "alpha");
  service.put_document(kEmail, "b", "bee");
  service.put_document(kEmail, "b", "bee2");
  json plan = this->plan(json::array({entry("b", sha256_hex("local b")), entry("new", X)}), tok.access);

  ASSERT_EQ(plan["conflict"].size(), 1u);
  EXPECT_EQ(plan["conflict"][0], (json{{"path", "b"}, {"local_sha", sha256_hex("local b")},
                                       {"remote_sha", sha256_hex("bee2")}}));
  EXPECT_EQ(plan["push"], json::array({"new"}));
  // Listed paths first, in the client's order, then the documents it did not list.
  ASSERT_EQ(plan["pull"].size(), 2u);
  EXPECT_EQ(plan["pull"][0]["path"], "b");
  const json& item = plan["pull"][1];
  EXPECT_EQ(item["path"], "dir/a.txt");
  EXPECT_EQ(item["doc_id"], a);
  EXPECT_EQ(item["sha256"], sha256_hex("alpha"));
  // The size comes from the stored bytes: "alpha" is 5.
  EXPECT_EQ(item["size"], 5);
  auto got = get(local_target(item["get_url"]));
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "alpha");
  // Neither listed path matches its remote, so nothing counts.
  EXPECT_EQ(plan["up_to_date"], 0);

  // Repeated paths count once; malformed requests are refused.
  EXPECT_EQ(this->plan(json::array({entry("b", sha256_hex("bee2")), entry("b", sha256_hex("bee2"))}),
                       tok.access)["up_to_date"], 1);
  // Each body fails the fast reader and then the full reader: for example entries not a list, an
  // entry without sha256, deleted given as a number, or text after the object.
  for (const char* bad : {"{\"entries\":5}", "{}", "{\"entries\":[{\"path\":1,\"sha256\":\"\"}]}",
                          "{\"entries\":[{\"path\":\"a\"}]}", "not json",
                          R"({"entries":[{"path":"b","sha256":"","deleted":1}]})",
                          R"({"entries":[{"path":"b","sha256":"","size":-1}]})",
                          R"({"entries":[{"path":"b","sha256":"","size":1.5}]})",
                          R"({"entries":[{"path":"b","sha256":null}]})", "[]",
                          R"({"entries":[]} {})"}) {
    auto r = client().Post("/api/v1/sync/plan", bearer(tok.access), bad, "application/json");
    EXPECT_EQ(r->status, 400) << bad;
  }
  // Bodies in other shapes than the usual one read by the same rule: keys in any order,
  // unknown ones ignored, a key given twice taken from its last place.
  const std::string bee2 = sha256_hex("bee2");
  // The fast reader refuses unknown keys and repeated keys, so these bodies go through the parsed
  // tree. A repeated key there keeps its last value, and each body leaves b up to date.
  for (const std::string& body :
       {R"({"entries":[{"size":4,"sha256":")" + bee2 + R"(","path":"b"}]})",
        R"({"v":1,"entries":[{"path":"b","sha256":")" + bee2 + R"(","mtime":7,"deleted":false}]})",
        R"({"entries":[{"path":"b","sha256":"x","sha256":")" + bee2 + R"("}]})",
        R"({"entries":[],"entries":[{"path":"b","sha256":")" + bee2 + R"("}]})"}) {
    auto r = client().Post("/api/v1/sync/plan", bearer(tok.access), body, "application/json");
    ASSERT_EQ(r->status, 200) << body;
    EXPECT_EQ(json::parse(r->body)["up_to_date"], 1) << body;
  }
}

// Five events for this account: a twice, b then its deletion, and c's upload. Bob's edit lands in
// another account's feed.
TEST_F(SyncTest, FeedPagesThroughEventsWithCursors) {
  Tokens tok = service.login(kEmail);
  std::string id = service.put_document(kEmail, "a", "v1");
  service.put_document(kEmail, "a", "v2");
  service.put_document(kEmail, "b", "b1");
  service.delete_document(kEmail, "b");
  upload(tok.access, "c", "c1");
  // Another account's events never show.
  service.add_account("bob@example.test", "pw");
  service.put_document("bob@example.test", "secret", "s");

  std::vector<json> items;
  std::vector<bool> more;
  std::optional<std::string> cursor;
  for (int page = 0; page < 10; ++page) {
    std::string target = "/api/v1/sync/changes?limit=2";
    // Cursors look like "c:N" and are sent escaped.
    if (cursor) target += "&since=" + httplib::detail::encode_query_param(*cursor);
    auto r = get(target, tok.access);
    ASSERT_EQ(r->status, 200) << r->body;
    json reply = body_of(r);
    for (const json& c : reply["changes"]) items.push_back(c);
    more.push_back(reply["has_more"]);
    ASSERT_TRUE(reply["cursor"].is_string());
    cursor = reply["cursor"];
    if (!reply["has_more"]) break;
  }
  // With limit 2 the pages hold 2, 2 and 1 events. has_more turns false only once the last event
  // has been read.
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> paths;
  for (const json& i : items) paths.push_back(i["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a", "b", "b", "c"}));
  EXPECT_EQ(items[0]["doc_id"], id);
  EXPECT_EQ(items[1]["sha256"], sha256_hex("v2"));
  // A deletion carries a null hash and no download URL.
  EXPECT_EQ(items[3]["deleted"], true);
  EXPECT_TRUE(items[3]["sha256"].is_null());
  EXPECT_FALSE(items[3].contains("get_url"));
  // Each live event's URL fetches the version it announced, even after later edits.
  EXPECT_EQ(get(local_target(items[0]["get_url"]))->body, "v1");
  EXPECT_EQ(get(local_target(items[4]["get_url"]))->body, "c1");

  // Caught up: an empty page that keeps the cursor; a new edit appears after it.
  json caught = body_of(get("/api/v1/sync/changes?limit=2&since=" +
                                httplib::detail::encode_query_param(*cursor), tok.access));
  // No event after the cursor: upper_bound lands at the end and the cursor stays at since.
  EXPECT_TRUE(caught["changes"].empty());
  EXPECT_EQ(caught["cursor"], *cursor);
  EXPECT_FALSE(caught["has_more"]);
  service.put_document(kEmail, "d", "d1");
  // 500 is under the 1000 cap, so the page holds every newer event.
  json next = body_of(get("/api/v1/sync/changes?limit=500&since=" +
                              httplib::detail::encode_query_param(*cursor), tok.access));
  ASSERT_EQ(next["changes"].size(), 1u);
  EXPECT_EQ(next["changes"][0]["path"], "d");
}

// Two versions; a page of one returns the first event and a cursor at its seq.
TEST_F(SyncTest, FeedQueryIsFormDecodedAndCheckedStrictly) {
  Tokens tok = service.login(kEmail);
  service.put_document(kEmail, "a", "1");
  service.put_document(kEmail, "a", "2");
  json first = body_of(get("/api/v1/sync/changes?limit=1", tok.access));
  std::string cursor = first["cursor"];
  // The colon in "c:" is what needs escaping in a query.
  ASSERT_TRUE(cursor.find(':') != std::string::npos) << "the cursor needs escaping in a query";
  // The client writes ":" as %3A; a raw ":" means the same.
  std::string encoded = httplib::detail::encode_query_param(cursor);
  ASSERT_NE(encoded, cursor);
  // Either form decodes to the same cursor and yields only the second event.
  for (const std::string& since : {encoded, cursor}) {
    json page = body_of(get("/api/v1/sync/changes?limit=500&since=" + since, tok.access));
    ASSERT_EQ(page["changes"].size(), 1u) << since;
    EXPECT_EQ(page["changes"][0]["sha256"], sha256_hex("2"));
  }
  // No limit at all still answers a page.
  EXPECT_EQ(get("/api/v1/sync/changes", tok.access)->status, 200);
  // 0 is refused explicitly. abc and -1 fail from_chars. An empty or bogus since lacks "c:".
  // "c%3A+1" decodes to "c: 1", and its space fails parse_uint.
  for (const char* bad : {"?limit=0", "?limit=abc", "?limit=-1", "?limit=5&since=", "?limit=5&since=bogus",
                          "?limit=5&since=c%3Ax", "?limit=5&since=c%3A+1"}) {
    auto r = get(std::string("/api/v1/sync/changes") + bad, tok.access);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

// The helper uploads, stores and completes; the returned document id is reused below.
TEST_F(SyncTest, UploadCompleteAndDeleteFollowTheDocumentsLife) {
  Tokens tok = service.login(kEmail);
  std::string id = upload(tok.access, "notes/a.md", "first", "text/markdown");
  EXPECT_EQ(service.document_content(kEmail, "notes/a.md"), "first");
  // A new upload of the same path is a new version of the same document.
  EXPECT_EQ(upload(tok.access, "notes/a.md", "second", "text/markdown"), id);
  // Same path, same document: two versions, the newest being "second" (6 bytes).
  auto docs = service.documents(kEmail);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].versions, 2u);
  EXPECT_EQ(docs[0].sha256, sha256_hex("second"));
  EXPECT_EQ(docs[0].size, 6u);

  // Complete with nothing stored since the upload URL: 409; unknown ids: 404.
  json u = body_of(post("/api/v1/sync/upload-url",
                        {{"mime", "text/plain"}, {"path", "notes/a.md"}, {"size", 3}}, tok.access));
  // A new upload URL for the same path reuses the document, but nothing has been stored at its new
  // key yet, so complete is refused.
  EXPECT_EQ(u["doc_id"], id);
  EXPECT_EQ(client().Post(("/api/v1/documents/" + id + "/complete").c_str(), bearer(tok.access),
                          "", "application/json")->status, 409);
  EXPECT_EQ(client().Post("/api/v1/documents/nope/complete", bearer(tok.access), "",
                          "application/json")->status, 404);

  // The bucket wants the content type the URL was signed for.
  std::string put_target = local_target(u["put_url"]);
  std::string untyped = raw_exchange(service.port(), "PUT " + put_target +
                                                         " HTTP/1.1\r\nHost: x\r\nConnection: "
                                                         "close\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(untyped.substr(0, 12), "HTTP/1.1 400") << untyped;
  EXPECT_EQ(client().Put(put_target.c_str(), "abc", "image/png")->status, 403);
  EXPECT_EQ(client().Put(put_target.c_str(), "abc", "text/plain")->status, 200);
  // A stored upload becomes a version only once complete runs.
  EXPECT_EQ(service.document_content(kEmail, "notes/a.md"), "second") << "not before complete";

  // A second delete finds the document no longer live; an unknown id is not found.
  EXPECT_EQ(del("/api/v1/documents/" + id, tok.access)->status, 204);
  EXPECT_EQ(del("/api/v1/documents/" + id, tok.access)->status, 404);
  EXPECT_EQ(del("/api/v1/documents/unknown", tok.access)->status, 404);
  EXPECT_FALSE(service.document_content(kEmail, "notes/a.md"));
  // After a deletion the path starts a new document; the tombstone stays in the history.
  std::string again = upload(tok.access, "notes/a.md", "third");
  EXPECT_NE(again, id);
  docs = service.documents(kEmail);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs[0].deleted);
  EXPECT_EQ(docs[1].doc_id, again);

  // Missing mime, missing path, empty path and a negative size.
  for (const json& bad : {json{{"path", "p"}, {"size", 1}}, json{{"mime", "t"}, {"size", 1}},
                          json{{"mime", "t"}, {"path", ""}, {"size", 1}},
                          json{{"mime", "t"}, {"path", "p"}, {"size", -1}}}) {
    EXPECT_EQ(post("/api/v1/sync/upload-url", bad, tok.access)->status, 400) << bad.dump();
  }
}

TEST_F(SyncTest, PresignedUrlsAreCheckedForKeyMethodAndExpiry) {
  Tokens tok = service.login(kEmail);
  service.put_document(kEmail, "a", "content of a");
  service.put_document(kEmail, "b", "content of b");
  // With no entries both documents are pulled in path order, so index 0 is a.
  json plan = this->plan(json::array(), tok.access);
  std::string get_a = local_target(plan["pull"][0]["get_url"]);
  std::string get_b = local_target(plan["pull"][1]["get_url"]);
  auto ok = get(get_a);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "content of a");
  EXPECT_EQ(ok->get_header_value("Content-Length"), "12");
  EXPECT_TRUE(ok->get_header_value("Authorization").empty());

  // Puts b's signature on a's query.
  auto with_sig_of = [](const std::string& target, const std::string& other) {
    return target.substr(0, target.find("&sig=")) + other.substr(other.find("&sig="));
  };
  // Alters the signature's last character and, below, the first digit of expires.
  std::string flipped = get_a;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string later = get_a;
  size_t e = later.find("expires=") + 8;
  later[e] = later[e] == '9' ? '8' : '9';
  json u = body_of(post("/api/v1/sync/upload-url",
                        {{"mime", "text/plain"}, {"path", "a"}, {"size", 1}}, tok.access));
  std::string put_url = local_target(u["put_url"]);
  // Tampered signature, changed expiry, another key's signature, no query, no signature, and a PUT
  // URL used for GET are all forbidden.
  for (const std::string& bad :
       {flipped, later, with_sig_of(get_a, get_b), get_a.substr(0, get_a.find('?')),
        get_a.substr(0, get_a.find("&sig=")), put_url}) {
    EXPECT_EQ(get(bad)->status, 403) << bad;
  }
  // Wrong methods on a GET URL.
  EXPECT_EQ(client().Put(get_a.c_str(), "x", "text/plain")->status, 403);
  EXPECT_EQ(client().Delete(get_a.c_str())->status, 403);
  EXPECT_EQ(client().Post(get_a.c_str(), "x", "text/plain")->status, 403);

  // A negative lifetime makes newly signed URLs already expired, and the refusal says so.
  service.set_presign_ttl(std::chrono::seconds(-5));
  json expired = this->plan(json::array(), tok.access);
  auto late = get(local_target(expired["pull"][0]["get_url"]));
  EXPECT_EQ(late->status, 403);
  EXPECT_NE(late->body.find("expired"), std::string::npos) << late->body;
}

// An empty document is a document like any other: stored from an empty upload and served
// with length 0. Read raw, so that a reply without a length shows as such instead of as a
// client's timeout.
TEST_F(SyncTest, AnEmptyDocumentIsStoredAndServedWithLengthZero) {
  // One empty document is seeded directly and one is uploaded through the routes.
  Tokens tok = service.login(kEmail);
  service.put_document(kEmail, "seeded.txt", "");
  upload(tok.access, "uploaded.bin", "", "application/octet-stream");
  EXPECT_EQ(service.document_content(kEmail, "uploaded.bin"), "");
  EXPECT_EQ(service.document_sha(kEmail, "uploaded.bin"), sha256_hex(""));

  // Both are unlisted, so both are pulled, each with the hash of empty content.
  json plan = this->plan(json::array(), tok.access);
  ASSERT_EQ(plan["pull"].size(), 2u) << plan.dump();
  for (const json& item : plan["pull"]) {
    EXPECT_EQ(item["sha256"], sha256_hex("")) << item["path"];
    std::string target = local_target(item["get_url"]);
    std::string reply = raw_exchange(
        service.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    // The head must end the reply: a length of 0 with no body bytes after it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << "nothing after the head: " << reply;
    // Over a kept-alive connection too: the next request is answered after it.
    httplib::Client keep = client();
    auto first = keep.Get(target.c_str());
    ASSERT_TRUE(first) << httplib::to_string(first.error());
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "");
    auto second = keep.Get(target.c_str());
    ASSERT_TRUE(second) << httplib::to_string(second.error());
    EXPECT_EQ(second->status, 200);
  }
}

}  // namespace
}  // namespace norv::dev::testing
