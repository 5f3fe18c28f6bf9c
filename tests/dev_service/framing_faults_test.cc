// Faults in how a reply is framed and encoded, seen on the wire: a body ended only by the
// connection closing, under no Content-Length or one that says anything at all, and a body
// sent gzip-compressed.
#include <zlib.h>

#include <optional>
#include <string>

#include "tests/dev_service/test_fixture.h"

namespace norv::dev::testing {
namespace {

constexpr const char* kContent = "0123456789abcdefghijklmnopqrstuvwxyz";

class FramingFaultTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service.put_document(kEmail, "x.txt", kContent);
    token = service.login(kEmail).access;
  }

  /// The raw reply to a GET of the document's presigned URL, until the service closes.
  std::string storage_exchange() {
    const json p = plan(json::array(), token);
    const std::string target = local_target(p["pull"][0]["get_url"]);
    return raw_exchange(service.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  std::string token;
};

struct Reply {
  std::string head;
  std::string body;
};

Reply split(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

/// Every value of the header `name` in a reply head, in order.
std::vector<std::string> header_values(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  const std::string key = "\r\n" + name + ": ";
  for (size_t at = head.find(key); at != std::string::npos; at = head.find(key, at + 1)) {
    const size_t from = at + key.size();
    out.push_back(head.substr(from, head.find("\r\n", from) - from));
  }
  return out;
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(4096, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The declared text goes out exactly as given, alone: the server adds no length of its own,
// so a client has nothing else to go by. Only the bytes kept are sent before the close.
TEST_F(FramingFaultTest, AnUnframedReplyCarriesOnlyTheLengthTextItWasGiven) {
  struct Case {
    std::optional<std::string> content_length;
    std::optional<size_t> keep;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, 12, "0123456789ab"},
      {std::nullopt, std::nullopt, kContent},
      {"12abc", 12, "0123456789ab"},
      {"99999999999999999999", 12, "0123456789ab"},
      {"18446744073709551616", 5, "01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_length.value_or("<none>"));
    service.add_fault(Fault::unframed("GET", "/_storage/", c.content_length, c.keep));
    const Reply r = split(storage_exchange());
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << r.head;
    EXPECT_EQ(header_values(r.head, "Content-Length"),
              c.content_length ? std::vector<std::string>{*c.content_length}
                               : std::vector<std::string>{});
    EXPECT_TRUE(header_values(r.head, "Transfer-Encoding").empty()) << r.head;
    EXPECT_EQ(r.body, c.body);
  }
  // Spent: the next reply is framed as usual.
  const Reply whole = split(storage_exchange());
  EXPECT_EQ(header_values(whole.head, "Content-Length"), std::vector<std::string>{"36"});
  EXPECT_EQ(whole.body, kContent);
}

// A service call's reply can be replaced too, as a plan reply "{}" under a length that is
// no number.
TEST_F(FramingFaultTest, AnUnframedFaultMayReplaceTheReply) {
  Fault f = Fault::unframed("POST", "/api/v1/sync/plan", "12abc");
  f.status = 200;
  f.body = "{}";
  service.add_fault(f);
  const std::string body = json{{"entries", json::array()}}.dump();
  const Reply r = split(raw_exchange(
      service.port(), "POST /api/v1/sync/plan HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << r.head;
  EXPECT_EQ(header_values(r.head, "Content-Length"), std::vector<std::string>{"12abc"});
  EXPECT_EQ(r.body, "{}");
}

TEST_F(FramingFaultTest, AGzipFaultSendsTheRealBodyCompressedUnderItsOwnLength) {
  service.add_fault(Fault::gzipped("GET", "/_storage/"));
  const Reply r = split(storage_exchange());
  EXPECT_EQ(header_values(r.head, "Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(header_values(r.head, "Content-Length"),
            std::vector<std::string>{std::to_string(r.body.size())});
  EXPECT_NE(r.body, kContent);
  EXPECT_EQ(gunzip(r.body), kContent);
}

TEST_F(FramingFaultTest, TheControlSurfaceTakesBothFaults) {
  EXPECT_EQ(post("/_control/faults", {{"action", "unframed"},
                                      {"method", "GET"},
                                      {"path_prefix", "/_storage/"},
                                      {"content_length", "12abc"},
                                      {"keep", 12}})
                ->status,
            201);
  EXPECT_EQ(post("/_control/faults", {{"action", "gzip"}, {"path_prefix", "/_storage/"}})->status, 201);
  const json listed = body_of(get("/_control/faults"));
  ASSERT_EQ(listed["faults"].size(), 2u) << listed;
  EXPECT_EQ(listed["faults"][0]["action"], "unframed");
  EXPECT_EQ(listed["faults"][0]["content_length"], "12abc");
  EXPECT_EQ(listed["faults"][0]["keep"], 12);
  EXPECT_EQ(listed["faults"][1]["action"], "gzip");

  const Reply first = split(storage_exchange());
  EXPECT_EQ(header_values(first.head, "Content-Length"), std::vector<std::string>{"12abc"});
  EXPECT_EQ(first.body, "0123456789ab");
  const Reply second = split(storage_exchange());
  EXPECT_EQ(gunzip(second.body), kContent);
}

}  // namespace
}  // namespace norv::dev::testing
