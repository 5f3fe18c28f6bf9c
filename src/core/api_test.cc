/*
 * Runs `Api` against local HTTP servers: a recording server that answers through a chosen handler
 * and keeps every request it received, and a raw server that sends fixed bytes. An endpoint table
 * lists each operation with the reply it gets and the method, target, body, content type and
 * result it must produce. The bounds tests reuse that table with a second one, keyed by the same
 * names, that gives each operation's error label and reply cap. Helpers turn a thrown `Error` into
 * its message chain or its one-line text, so every check compares exact wording.
 */
#include "core/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "core/service_call.h"
#include "platform/test_http_server.h"
#include "tests/support/harness.h"

namespace norv::api {
namespace {

using norv::testing::Gate;
using norv::testing::RawServer;
using norv::testing::RecordingServer;
using namespace std::chrono_literals;

/// Answers every request with one status, body and content type.
RecordingServer::Answer reply(int status, std::string body,
                              std::string content_type = "application/json") {
  // Status, body and content type are copied into the closure, so the same answer serves every
  // request until the server is given another one.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  };
}

// Returns the messages of the thrown `Error`, outermost first. A call that throws nothing yields
// the single text "<no error>", which no expected value matches, so the check fails with a
// readable value. Exceptions of other types pass through.
std::vector<std::string> error_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.messages();
  }
  return {"<no error>"};
}

// Joins the chain with ": ", the same text `Error::chain()` gives: {"outer", "inner"} becomes
// "outer: inner".
std::string error_text(const std::function<void()>& f) {
  auto chain = error_chain(f);
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) out += (i ? ": " : "") + chain[i];
  return out;
}

// A presigned PUT of `text`, streamed in pieces of at most 4 bytes.
void put_text(Api& api, const std::string& url, const std::string& text, const std::string& type) {
  // `at` persists across calls of the source. Each call copies from `at`, so "hello bytes" (11
  // bytes) goes out as pieces of 4, 4 and 3 bytes.
  size_t at = 0;
  api.put_object(url, text.size(), [&](char* buf, size_t max) {
    // The piece stays within the buffer, within 4 bytes and within what is left. Once the text is
    // used up, the source returns 0.
    size_t n = std::min({max, size_t{4}, text.size() - at});
    text.copy(buf, n, at);
    at += n;
    return n;
  }, type);
}

TEST(ApiBase, TrailingSlashesAreAllRemoved) {
  EXPECT_EQ(Api("http://h//", "t").base(), "http://h");
  EXPECT_EQ(Api("http://h/api/", "t").base(), "http://h/api");
  EXPECT_EQ(Api("http://h", "t").base(), "http://h");
  // Every trailing slash goes, so "///" leaves an empty base.
  EXPECT_EQ(Api("///", "t").base(), "");

  // The path before the slashes is kept: "/api/" becomes "/api", and the plan request goes to
  // "/api" followed by "/api/v1/sync/plan".
  RecordingServer server(reply(200, "{}"));
  Api api(server.url("/api/"), "t");
  api.plan({});
  EXPECT_EQ(server.last().target, "/api/api/v1/sync/plan");
}

/// One row per operation: how to call it, what the service answers, what must arrive.
struct Call {
  std::string name;
  std::function<std::string(Api&)> call;  // returns the result, shown as text
  std::string reply;
  std::string method;
  std::string target;
  std::string body;          // exact request body
  std::string content_type;  // empty: no Content-Type header
  std::string result;
};

// Each row's name is also its key in `bound_table`. The rows cover both plan shapes, a device with
// and without an id (null versus a string with an escaped quote), a UTF-8 path, and chunk bodies
// with NUL and 0xFF bytes that must pass unchanged.
std::vector<Call> endpoint_table() {
  return {
      {"plan",
       [](Api& a) {
         // The second entry is a deletion with an empty hash. Its body still carries "sha256":""
         // and "size":0, with keys in ascending order like the first.
         auto p = a.plan({{"a/b.txt", "h1", 5, false}, {"gone", "", 0, true}});
         // "?" stands for an empty push list, which can never equal the expected "a/b.txt".
         return p.push.empty() ? std::string("?") : p.push[0];
       },
       R"({"push":["a/b.txt"]})", "POST", "/api/v1/sync/plan",
       R"({"entries":[{"deleted":false,"path":"a/b.txt","sha256":"h1","size":5},)"
       R"({"deleted":true,"path":"gone","sha256":"","size":0}]})",
       "application/json", "a/b.txt"},
      {"plan of an empty scan", [](Api& a) { return std::to_string(a.plan({}).pull.size()); },
       "{}", "POST", "/api/v1/sync/plan", R"({"entries":[]})", "application/json", "0"},
      {"changes",
       [](Api& a) { return a.changes(std::nullopt, 500).cursor.value_or("none"); },
       R"({"cursor":"c2","has_more":true})", "GET", "/api/v1/sync/changes?limit=500", "", "",
       "c2"},
      {"upload_url",
       [](Api& a) { return a.upload_url("dir/ф.txt", 12, "text/plain").put_url; },
       R"({"doc_id":"d","put_url":"https://s3/x?sig","s3_key":"k"})", "POST",
       "/api/v1/sync/upload-url", "{\"mime\":\"text/plain\",\"path\":\"dir/\xD1\x84.txt\",\"size\":12}",
       "application/json", "https://s3/x?sig"},
      {"complete", [](Api& a) { a.complete("doc-1"); return std::string("ok"); }, "", "POST",
       "/api/v1/documents/doc-1/complete", "", "", "ok"},
      {"delete_document", [](Api& a) { a.delete_document("doc-1"); return std::string("ok"); },
       "", "DELETE", "/api/v1/documents/doc-1", "", "", "ok"},
      {"register_device new",
       [](Api& a) { return a.register_device(std::nullopt, "Box", "pk").id; },
       R"({"id":"dev-9","name":"Box","online":true})", "POST", "/api/v1/drive/devices",
       R"({"agent_version":"0.1.0","arch":"x64","device_id":null,"name":"Box","os":"linux","pub_key":"pk"})",
       "application/json", "dev-9"},
      {"register_device known",
       [](Api& a) { return a.register_device("dev-9", "Box \"2\"", "pk").id; },
       R"({"id":"dev-9"})", "POST", "/api/v1/drive/devices",
       R"({"agent_version":"0.1.0","arch":"x64","device_id":"dev-9","name":"Box \"2\"","os":"linux","pub_key":"pk"})",
       "application/json", "dev-9"},
      {"heartbeat", [](Api& a) { a.heartbeat("dev-9"); return std::string("ok"); }, "", "POST",
       "/api/v1/drive/devices/dev-9/heartbeat", "", "", "ok"},
      {"get_drive_key",
       [](Api& a) {
         // Salt and iteration count together show that both a string field and a number field of
         // the reply were parsed.
         auto k = a.get_drive_key();
         return k.salt + "/" + std::to_string(k.iterations);
       },
       R"({"exists":true,"salt":"c2E=","verifier":"dg==","iterations":600000})", "GET",
       "/api/v1/drive/key", "", "", "c2E=/600000"},
      {"put_drive_key",
       [](Api& a) { return std::to_string(a.put_drive_key("c2E=", "dg==", 600000)); }, "", "PUT",
       "/api/v1/drive/key", R"({"iterations":600000,"salt":"c2E=","verifier":"dg=="})",
       "application/json", "1"},
      {"get_folder",
       [](Api& a) { return std::to_string(a.get_folder("drive")->version); },
       R"({"version":4,"manifest_b64":"bQ=="})", "GET", "/api/v1/drive/folders/drive", "", "",
       "4"},
      {"put_folder",
       [](Api& a) { return std::to_string(a.put_folder("drive", 5, "", "bQ==", 38)); }, "",
       "PUT", "/api/v1/drive/folders/drive",
       R"({"bytes_total":38,"manifest_b64":"bQ==","name_enc":"","version":5})",
       "application/json", "1"},
      {"get_chunk", [](Api& a) { return a.get_chunk("ab12"); }, std::string("\0\xFFz", 3), "GET",
       "/api/v1/drive/chunks/ab12", "", "", std::string("\0\xFFz", 3)},
      {"get_chunk piece by piece",
       [](Api& a) {
         // The pieces the sink receives, appended in order, must equal the whole body, whatever
         // sizes they came in.
         std::string envelope;
         a.get_chunk("ab12", [&](std::string_view piece) { envelope.append(piece); });
         return envelope;
       },
       std::string("\0\xFFz", 3), "GET", "/api/v1/drive/chunks/ab12", "", "",
       std::string("\0\xFFz", 3)},
      {"put_chunk",
       [](Api& a) { a.put_chunk("ab12", std::string("\0\x01", 2)); return std::string("ok"); },
       "", "PUT", "/api/v1/drive/chunks/ab12", std::string("\0\x01", 2),
       "application/octet-stream", "ok"},
      {"chunks_missing",
       [](Api& a) { return a.chunks_missing({"h2", "h1"}).missing.at(0); },
       R"({"missing":["h1"]})", "POST", "/api/v1/drive/chunks/check", R"({"hashes":["h2","h1"]})",
       "application/json", "h1"},
  };
}

// Each row gets a fresh server that answers 200 with the row's reply. The base is given with a
// trailing slash, which the constructor drops. Exactly one request must arrive, since nothing is
// retried. It must carry the bearer token, chunk transfers included; only presigned storage calls
// go without it.
TEST(ApiEndpoints, EveryOperationSendsItsRequestWithTheBearer) {
  for (const auto& c : endpoint_table()) {
    SCOPED_TRACE(c.name);
    // Every reply is labelled application/octet-stream, so record parsing must not depend on the
    // content type of the reply.
    RecordingServer server(reply(200, c.reply, "application/octet-stream"));
    Api api(server.url() + "/", "access-tok");
    EXPECT_EQ(c.call(api), c.result);
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_TRUE(got[0].body == c.body) << got[0].body;
    EXPECT_EQ(got[0].header("Content-Type"), c.content_type);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer access-tok");
  }
}

// Ids are percent-encoded as a single path segment. "/" becomes %2F, a bare ".." becomes %2E%2E so
// it cannot climb a level, "?" and "#" are encoded so they open no query or fragment, and Cyrillic
// text is encoded as its UTF-8 bytes.
TEST(ApiEndpoints, IdsStayOneSegment) {
  // `{"version":1}` satisfies get_folder's parse; the other three operations do not read the
  // reply.
  RecordingServer server(reply(200, R"({"version":1})"));
  Api api(server.url(), "t");
  api.complete("a/../b");
  EXPECT_EQ(server.last().target, "/api/v1/documents/a%2F..%2Fb/complete");
  api.delete_document("..");
  EXPECT_EQ(server.last().target, "/api/v1/documents/%2E%2E");
  api.heartbeat("x?y#z");
  EXPECT_EQ(server.last().target, "/api/v1/drive/devices/x%3Fy%23z/heartbeat");
  api.get_folder("дом");
  EXPECT_EQ(server.last().target, "/api/v1/drive/folders/%D0%B4%D0%BE%D0%BC");
}

// Space becomes "+"; "/", "&", "=" and "+" are escaped. Of the punctuation, only "*-._" stay
// literal, while "~!'()" become %7E %21 %27 %28 %29. An empty cursor still sends "since=", and the
// largest uint32 limit is written in full.
TEST(ApiChanges, QueryIsFormEncoded) {
  struct Case {
    std::optional<std::string> since;
    uint32_t limit;
    std::string query;
  } cases[] = {
      {std::nullopt, 500, "limit=500"},
      {"a b/c", 500, "limit=500&since=a+b%2Fc"},
      {"x&y=z+w", 500, "limit=500&since=x%26y%3Dz%2Bw"},
      {"ключ", 7, "limit=7&since=%D0%BA%D0%BB%D1%8E%D1%87"},
      {"", 500, "limit=500&since="},
      {"*-._~!'()", 4294967295u, "limit=4294967295&since=*-._%7E%21%27%28%29"},
  };
  RecordingServer server(reply(200, "{}"));
  Api api(server.url(), "t");
  for (const auto& c : cases) {
    // Each case checks both the static builder and the target the server receives, so the query
    // goes out without being encoded a second time.
    EXPECT_EQ(Api::changes_query(c.since, c.limit), c.query);
    api.changes(c.since, c.limit);
    EXPECT_EQ(server.last().target, "/api/v1/sync/changes?" + c.query);
  }
}

// 404 and 409 count as outcomes only for the operations that name them. The same statuses fail
// every other operation through the status template.
TEST(ApiReplies, SpecialStatuses) {
  RecordingServer server;
  Api api(server.url(), "t");

  // On 404, delete_document counts the document as gone and get_folder returns none, but complete
  // fails.
  server.answer(reply(404, "no such document", "text/plain"));
  EXPECT_NO_THROW(api.delete_document("d"));
  EXPECT_FALSE(api.get_folder("drive").has_value());
  EXPECT_EQ(error_text([&] { api.complete("d"); }), "documents/complete 404 Not Found: no such document");

  server.answer(reply(410, "gone for good", "text/plain"));
  EXPECT_EQ(error_text([&] { api.delete_document("d"); }), "documents DELETE 410 Gone: gone for good");

  // On 409, both key and folder PUTs report false, while get_folder and delete_document fail with
  // the template.
  server.answer(reply(409, "exists"));
  EXPECT_FALSE(api.put_drive_key("s", "v", 1));
  EXPECT_FALSE(api.put_folder("drive", 2, "", "m", 0));
  EXPECT_EQ(error_text([&] { api.get_folder("drive"); }), "folders GET 409 Conflict: exists");
  EXPECT_EQ(error_text([&] { api.delete_document("d"); }), "documents DELETE 409 Conflict: exists");

  // Only 409 is read as a conflict, so 412 falls through to the template for both PUTs.
  server.answer(reply(412, "stale version", "text/plain"));
  EXPECT_EQ(error_text([&] { api.put_folder("drive", 2, "", "m", 0); }),
            "folders PUT 412 Precondition Failed: stale version");
  EXPECT_EQ(error_text([&] { api.put_drive_key("s", "v", 1); }),
            "drive/key PUT 412 Precondition Failed: stale version");

  // A field missing from the reply takes its default: the folder comes back with an empty
  // manifest.
  server.answer(reply(200, R"({"version":3})"));
  auto folder = api.get_folder("drive");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->version, 3u);
  EXPECT_EQ(folder->manifest_b64, "");
}

// Every operation, service or storage, fails a 500 with a single message: label, status, phrase
// and the reply text. The 20000-byte text is under the 64 KiB cut, so it shows whole.
TEST(ApiReplies, FailingStatusesUseTheTemplateWithTheWholeText) {
  RecordingServer server;
  Api api(server.url(), "t");
  struct Case {
    std::function<void()> call;
    std::string label;
  } cases[] = {
      {[&] { api.plan({}); }, "sync/plan"},
      {[&] { api.changes(std::nullopt, 500); }, "sync/changes"},
      {[&] { api.upload_url("p", 1, "text/plain"); }, "sync/upload-url"},
      {[&] { api.register_device(std::nullopt, "n", "k"); }, "drive/devices"},
      {[&] { api.heartbeat("d"); }, "drive heartbeat"},
      {[&] { api.get_drive_key(); }, "drive/key GET"},
      {[&] { api.get_chunk("c"); }, "chunks GET"},
      {[&] { api.put_chunk("c", "x"); }, "chunks PUT"},
      {[&] { api.chunks_missing({}); }, "chunks/check"},
      {[&] { api.get_object(server.url("/obj?sig=1")); }, "S3 GET"},
      {[&] { put_text(api, server.url("/obj?sig=1"), "x", "text/plain"); }, "S3 PUT"},
      {[&] { api.put_object(server.url("/obj?sig=1"), std::string_view("x"), "text/plain"); }, "S3 PUT"},
  };
  const std::string long_text(20000, 'e');
  server.answer(reply(500, long_text, "text/plain"));
  for (const auto& c : cases) {
    auto chain = error_chain(c.call);
    // Exactly one message: a status failure has no parse context above it.
    ASSERT_EQ(chain.size(), 1u) << c.label;
    EXPECT_EQ(chain[0], c.label + " 500 Internal Server Error: " + long_text) << c.label;
  }

  // A status with no known phrase is named "<unknown status code>".
  server.answer(reply(599, "odd", "text/plain"));
  EXPECT_EQ(error_text([&] { api.get_chunk("c"); }), "chunks GET 599 <unknown status code>: odd");

  // Invalid UTF-8 in an error reply is shown with U+FFFD, whatever charset is named.
  server.answer(reply(502, "a\xFF\xFE" "b", "text/plain; charset=latin1"));
  // Each invalid byte becomes its own U+FFFD (EF BF BD), so "\xFF\xFE" gives two replacement
  // characters between "a" and "b".
  EXPECT_EQ(error_text([&] { api.plan({}); }),
            "sync/plan 502 Bad Gateway: a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// A 302 is not followed. The failure names the redirect, and the server sees one request, never
// one to "/elsewhere".
TEST(ApiReplies, RedirectsAndOtherNonSuccessFail) {
  RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/sync/changes") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      res.set_content("moved", "text/plain");
    } else {
      res.set_content("{}", "application/json");
    }
  });
  Api api(server.url(), "t");
  EXPECT_EQ(error_text([&] { api.changes(std::nullopt, 500); }), "sync/changes 302 Found: moved");
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(ApiReplies, RecordRepliesFailUnderTheirParseContext) {
  RecordingServer server;
  Api api(server.url(), "t");

  // An empty object parses as a plan with empty lists, but upload_url needs `doc_id`. Its chain
  // has the parse context outermost and the parser's own message innermost.
  server.answer(reply(200, "{}"));
  EXPECT_TRUE(api.plan({}).pull.empty());
  auto chain = error_chain([&] { api.upload_url("p", 1, "text/plain"); });
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.front(), "parsing upload url");
  EXPECT_EQ(chain.back(), "missing field `doc_id` at line 1 column 2");

  // 201 counts as success, so its HTML body reaches each parser and fails under that operation's
  // parse context.
  server.answer(reply(201, "<html>oops</html>", "text/html"));
  EXPECT_EQ(error_chain([&] { api.changes(std::nullopt, 500); }).front(), "parsing changes");
  EXPECT_EQ(error_chain([&] { api.register_device(std::nullopt, "n", "k"); }).front(),
            "parsing device registration");
  EXPECT_EQ(error_chain([&] { api.get_folder("drive"); }).front(), "parsing folder");
  EXPECT_EQ(error_chain([&] { api.chunks_missing({"a"}); }).front(), "parsing chunk check");

  // 204 has nothing to parse; operations without a record do not care.
  server.answer([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  chain = error_chain([&] { api.get_drive_key(); });
  EXPECT_EQ(chain.front(), "parsing drive key");
  EXPECT_NE(chain.back().find("unexpected end of input"), std::string::npos) << chain.back();
  EXPECT_NO_THROW(api.complete("d"));
  EXPECT_NO_THROW(api.heartbeat("d"));
  EXPECT_TRUE(api.put_drive_key("s", "v", 1));
}

// Each raw server declares a Content-Length of 40 but carries fewer bytes, so reading the body
// fails.
TEST(ApiReplies, CutBodies) {
  {
    // A record reply cut short: the parse context above the client's read error.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"pull\":[");
    Api api(server.url(), "t");
    // plan rethrows the body error inside `parse_reply`, so the parse context sits above the
    // client's read error.
    auto chain = error_chain([&] { api.plan({}); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "parsing sync plan");
    EXPECT_EQ(chain[1], "error reading the reply body");
  }
  {
    // An error reply whose body cannot be read: the template with an empty text.
    RawServer server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 40\r\n\r\npartial");
    Api api(server.url(), "t");
    // For a failing status, the unreadable body becomes an empty text after the phrase.
    EXPECT_EQ(error_text([&] { api.plan({}); }), "sync/plan 503 Service Unavailable: ");
  }
  {
    // Bytes cut short: the client's own error, no context of the REST client.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nabc");
    Api api(server.url(), "t");
    // get_chunk and get_object throw the body error as it is, with no label or parse context above
    // it.
    auto chain = error_chain([&] { api.get_chunk("c"); });
    EXPECT_EQ(chain.front(), "error reading the reply body");
    chain = error_chain([&] { api.get_object(server.url("/o")); });
    EXPECT_EQ(chain.front(), "error reading the reply body");
  }
}

TEST(ApiReplies, TransportFailureIsTheClientsOwnError) {
  // The server is destroyed at the end of the block, so its port is left with nothing listening
  // and the connection fails.
  int port;
  {
    RecordingServer gone;
    port = gone.port();
  }
  Api api("http://127.0.0.1:" + std::to_string(port), "t");
  auto chain = error_chain([&] { api.plan({}); });
  ASSERT_EQ(chain.size(), 1u);
  // `rfind(..., 0) == 0` checks that the message starts with the client's text; one message means
  // the REST client added no label.
  EXPECT_EQ(chain[0].rfind("Couldn't connect to server", 0), 0u) << chain[0];
}

// Storage calls carry no bearer token even though the Api holds one. Their target goes out exactly
// as given: %20 and %2B are neither decoded nor encoded again.
TEST(ApiPresigned, NoBearerAndBodiesAsGiven) {
  RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") res.set_content(std::string("\x89PNG\0", 5), "image/png");
  });
  Api api(server.url(), "secret-token");

  std::string url = server.url("/bucket/k%20ey?X-Sig=abc%2Bdef&exp=1");
  EXPECT_EQ(api.get_object(url), std::string("\x89PNG\0", 5));
  auto got = server.last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/bucket/k%20ey?X-Sig=abc%2Bdef&exp=1");
  EXPECT_FALSE(got.has_header("Authorization"));

  std::string streamed;
  // This reply has a Content-Length, so its end is known and `get_object_to` returns false.
  EXPECT_FALSE(api.get_object_to(url, [&](std::string_view piece) { streamed.append(piece); }))
      << "a reply of known length taken as one ended by the close";
  EXPECT_EQ(streamed, std::string("\x89PNG\0", 5));
  EXPECT_FALSE(server.last().has_header("Authorization"));

  // Streamed, and sent from memory with the head (small) or streamed from it (large).
  const std::string large(Api::kSmallBody + 1, 'L');
  // Two ways to upload: a source giving 4-byte pieces, and bytes from memory, which go with the
  // head up to `kSmallBody` and are streamed beyond it. The texts are 11 bytes, empty, and one
  // byte past `kSmallBody`. Each must arrive whole with an exact Content-Length and no chunked
  // Transfer-Encoding.
  const std::function<void(const std::string&)> puts[] = {
      [&](const std::string& text) { put_text(api, url, text, "text/markdown"); },
      [&](const std::string& text) { api.put_object(url, std::string_view(text), "text/markdown"); },
  };
  for (const auto& put : puts) {
    for (const std::string& text : {std::string("hello bytes"), std::string(), large}) {
      put(text);
      got = server.last();
      EXPECT_EQ(got.method, "PUT");
      EXPECT_TRUE(got.body == text) << text.size();
      EXPECT_EQ(got.header("Content-Length"), std::to_string(text.size()));
      EXPECT_EQ(got.header("Content-Type"), "text/markdown");
      EXPECT_FALSE(got.has_header("Authorization"));
      EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    }
  }

  // A storage error reply takes the "S3 GET" label on the streaming path too.
  server.answer(reply(403, "SignatureDoesNotMatch", "application/xml"));
  EXPECT_EQ(error_text([&] { (void)api.get_object_to(url, [](std::string_view) {}); }),
            "S3 GET 403 Forbidden: SignatureDoesNotMatch");
}

// What each operation is called in its errors and the cap on its reply: records, chunks, and
// replies that are not read.
std::map<std::string, std::pair<std::string, std::string>> bound_table() {
  // The caps as the errors print them. Every name here must match a row of `endpoint_table`.
  const std::string record = "512 MiB", chunk = "8 MiB", unread = "1 MiB";
  return {
      {"plan", {"sync/plan", record}},
      {"plan of an empty scan", {"sync/plan", record}},
      {"changes", {"sync/changes", record}},
      {"upload_url", {"sync/upload-url", record}},
      {"complete", {"documents/complete", unread}},
      {"delete_document", {"documents DELETE", unread}},
      {"register_device new", {"drive/devices", record}},
      {"register_device known", {"drive/devices", record}},
      {"heartbeat", {"drive heartbeat", unread}},
      {"get_drive_key", {"drive/key GET", record}},
      {"put_drive_key", {"drive/key PUT", unread}},
      {"get_folder", {"folders GET", record}},
      {"put_folder", {"folders PUT", unread}},
      {"get_chunk", {"chunks GET", chunk}},
      {"get_chunk piece by piece", {"chunks GET", chunk}},
      {"put_chunk", {"chunks PUT", unread}},
      {"chunks_missing", {"chunks/check", record}},
  };
}

/// The one message of the error that `f` throws.
std::string only_message(const std::function<void()>& f) {
  auto chain = error_chain(f);
  // Bound errors carry no context above their label, so one message is expected; on a mismatch,
  // the whole text is printed.
  EXPECT_EQ(chain.size(), 1u) << error_text(f);
  return chain.front();
}

// A reply that declares a body past the operation's cap fails on its head alone: the body
// never comes (reading it would find the connection closed, a different error).
TEST(ApiBounds, EveryServiceCallFailsPastItsReplyCapNamingItself) {
  // Declares a 2^40-byte body and never provides any of it, so every cap is passed on the head
  // alone.
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(uint64_t{1} << 40, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  const auto bounds = bound_table();
  Api api(server.url(), "t");
  for (const auto& c : endpoint_table()) {
    SCOPED_TRACE(c.name);
    // A row missing from this table fails here with a message rather than throwing from `at`.
    ASSERT_TRUE(bounds.count(c.name)) << "an operation without its bound in the table";
    const auto& [label, cap] = bounds.at(c.name);
    EXPECT_EQ(only_message([&] { c.call(api); }), label + ": reply larger than " + cap);
  }
}

// A Content-Length that cannot be read is taken for one past every cap: the reply is refused
// on its head, although its body, "{}" padded to the twelve bytes of the digits, would do.
TEST(ApiBounds, EveryServiceCallTakesALengthThatCannotBeReadForOnePastItsCap) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write("{}          ", 12);
      return false;  // ends the body by closing the connection
    });
    // "12abc" is not a number. The failure adds the unreadable value to the same message instead
    // of starting a second one.
    res.set_header("Content-Length", "12abc");
  });
  const auto bounds = bound_table();
  Api api(server.url(), "t");
  for (const auto& c : endpoint_table()) {
    SCOPED_TRACE(c.name);
    const auto& [label, cap] = bounds.at(c.name);
    EXPECT_EQ(only_message([&] { c.call(api); }),
              label + ": reply larger than " + cap + ": its Content-Length \"12abc\" cannot be read");
  }
}

// The reply to an upload is not used and has the cap of replies that are not read; a
// download is a document of any size.
TEST(ApiBounds, TheReplyToAStorageUploadIsCappedAndADownloadIsNot) {
  // 3 MiB, three times the 1 MiB cap of unread replies, shows that downloads have no cap.
  const std::string document(3 << 20, 'd');
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      res.set_content(document, "application/octet-stream");
      return;
    }
    // Twice the cap: a client without one reads it all and succeeds.
    res.set_chunked_content_provider("application/xml", [](size_t offset, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, ' ');
      // A chunked reply with no length, sent in 64 KiB blocks up to 2 MiB, so only counting bytes
      // as they arrive can reach the cap.
      if (offset >= 2 * service_call::SMALL_REPLY_LIMIT) {
        sink.done();
        return true;
      }
      return sink.write(block.data(), block.size());
    });
  });
  Api api(server.url(), "t");
  const std::string url = server.url("/bucket/key?X-Sig=s");
  // Both upload paths, the in-memory body and the streamed one, are held to the same 1 MiB cap.
  EXPECT_EQ(only_message([&] { api.put_object(url, std::string_view("bytes"), "text/plain"); }),
            "S3 PUT: reply larger than 1 MiB");
  EXPECT_EQ(only_message([&] { put_text(api, url, std::string(Api::kSmallBody + 1, 'L'), "text/plain"); }),
            "S3 PUT: reply larger than 1 MiB");
  EXPECT_TRUE(api.get_object(url) == document);
}

// The cap counts the bytes that come, for a chunked reply without end too; no more than the
// cap is handed on.
TEST(ApiBounds, AnEndlessReplyEndsAtTheCap) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    // This provider never ends the body, so the reply stops only at the client's cap.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, ' ');
      return sink.write(block.data(), block.size());
    });
  });
  Api api(server.url(), "t");
  uint64_t received = 0;
  EXPECT_EQ(only_message([&] {
              api.get_chunk("c", [&](std::string_view piece) { received += piece.size(); });
            }),
            "chunks GET: reply larger than 8 MiB");
  // No more than 8 MiB reached the sink before the failure.
  EXPECT_LE(received, service_call::CHUNK_REPLY_LIMIT);
  // A reply that is not read is still counted against its 1 MiB cap.
  EXPECT_EQ(only_message([&] { api.heartbeat("d"); }),
            "drive heartbeat: reply larger than 1 MiB");
}

// With the deadline shortened by the test hook, every service call that gets no complete
// reply in time fails naming itself; presigned storage transfers are not held to it.
TEST(ApiBounds, EveryServiceCallHasADeadlineAndStorageTransfersHaveNone) {
  // The environment hook cuts the deadline to 200 ms for this test only.
  norv::testing::ScopedEnv hook(norv::testing::EnvOverrides{{service_call::DEADLINE_HOOK, "200"}});
  auto gate = std::make_shared<Gate>();
  RecordingServer server([gate](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/bucket/")) {
      std::this_thread::sleep_for(600ms);  // a slow storage node, three times the deadline
      if (req.method == "GET") res.set_content("document bytes", "application/octet-stream");
      return;
    }
    // Service requests wait at the gate until it opens, so none of them gets a complete reply
    // within 200 ms.
    gate->wait();
    res.set_content("{}", "application/json");
  });
  Gate::Opener opener{gate};
  const auto bounds = bound_table();
  Api api(server.url(), "t");
  for (const auto& c : endpoint_table()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(only_message([&] { c.call(api); }),
              bounds.at(c.name).first + ": no complete reply within 200 ms");
  }
  gate->open();  // frees the server's threads for the storage calls
  const std::string url = server.url("/bucket/key?X-Sig=s");
  // These storage calls finish after 600 ms, past the 200 ms deadline, because they have none.
  EXPECT_EQ(api.get_object(url), "document bytes");
  std::string streamed;
  (void)api.get_object_to(url, [&](std::string_view piece) { streamed.append(piece); });
  EXPECT_EQ(streamed, "document bytes");
  EXPECT_NO_THROW(api.put_object(url, std::string_view("bytes"), "text/plain"));
  EXPECT_NO_THROW(put_text(api, url, std::string(Api::kSmallBody + 1, 'L'), "text/plain"));
}

TEST(ApiBounds, TheHookCanOnlyShortenTheDeadline) {
  using service_call::effective;
  // The hook applies only when its value is usable: "8000" shortens the deadline to 8 s. Each of
  // the other cases, the unset hook included, leaves the real deadline in place.
  const std::chrono::milliseconds real = service_call::DEADLINE;
  struct Case {
    std::optional<std::string> hook;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, real},  {"8000", 8s},  {"99999999999", real},
      {"0", real},           {"-5", real},  {"5s", real},
      {"", real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook.value_or("(unset)"));
    norv::testing::ScopedEnv hook(norv::testing::EnvOverrides{{service_call::DEADLINE_HOOK, c.hook}});
    EXPECT_EQ(effective(real), c.want);
  }
}

// An error reply's text is bounded like its reading, and says so.
TEST(ApiReplies, ALongErrorTextIsCutAndMarked) {
  // A 1 MiB body is cut to `ERROR_BODY_LIMIT` bytes with " [cut at 64 KiB]" appended, for service
  // and storage calls alike.
  RecordingServer server(reply(502, std::string(1 << 20, 'x'), "text/html"));
  Api api(server.url(), "t");
  EXPECT_TRUE(error_text([&] { api.plan({}); }) ==
              "sync/plan 502 Bad Gateway: " + std::string(http::ERROR_BODY_LIMIT, 'x') +
                  " [cut at 64 KiB]");
  EXPECT_TRUE(error_text([&] { api.get_object(server.url("/o?sig")); }) ==
              "S3 GET 502 Bad Gateway: " + std::string(http::ERROR_BODY_LIMIT, 'x') +
                  " [cut at 64 KiB]");
}

}  // namespace
}  // namespace norv::api
