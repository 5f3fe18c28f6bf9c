#pragma once
// A running service and a plain HTTP client for its tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/dev_service/service.h"

namespace norv::dev::testing {

using nlohmann::json;

inline constexpr const char* kEmail = "ann@example.test";
inline constexpr const char* kPassword = "correct horse";

// Sends one raw HTTP request and returns everything the server sent until it closed.
// `end_sending` shuts our side after the request, so that the server reads its end there.
inline std::string raw_exchange(uint16_t port, const std::string& request,
                                bool end_sending = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  if (end_sending) shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

/// Plain HTTP calls to one service, as a client of it would make them.
class Http {
 public:
  explicit Http(Service& service) : service_(service) {}

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service_.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  /// POSTs a JSON body; `token` empty = no Authorization header.
  httplib::Result post(const std::string& path, const json& body,
                       const std::string& token = "") const {
    return client().Post(path.c_str(), token.empty() ? httplib::Headers{} : bearer(token),
                         body.dump(), "application/json");
  }
  httplib::Result put(const std::string& path, const json& body, const std::string& token) const {
    return client().Put(path.c_str(), bearer(token), body.dump(), "application/json");
  }
  httplib::Result del(const std::string& path, const std::string& token) const {
    return client().Delete(path.c_str(), bearer(token));
  }
  httplib::Result get(const std::string& path, const std::string& token = "") const {
    return client().Get(path.c_str(), token.empty() ? httplib::Headers{} : bearer(token));
  }

  static json body_of(const httplib::Result& r) { return json::parse(r->body); }

  /// The path and query of a URL that the service handed out.
  std::string local_target(const std::string& url) const {
    std::string prefix = service_.url();
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return url.substr(prefix.size());
  }

  /// The whole upload of a client: upload URL, PUT of the bytes, complete. Returns the doc_id.
  std::string upload(const std::string& token, const std::string& path, const std::string& bytes,
                     const std::string& mime = "text/plain") const {
    auto u = post("/api/v1/sync/upload-url",
                  {{"mime", mime}, {"path", path}, {"size", bytes.size()}}, token);
    EXPECT_EQ(u->status, 200) << u->body;
    json reply = body_of(u);
    auto stored = client().Put(local_target(reply["put_url"]).c_str(), bytes, mime.c_str());
    EXPECT_EQ(stored->status, 200) << stored->body;
    std::string id = reply["doc_id"];
    auto done = client().Post(("/api/v1/documents/" + id + "/complete").c_str(), bearer(token),
                              "", "application/json");
    EXPECT_EQ(done->status, 200) << done->body;
    return id;
  }

  /// A plan request; the reply body.
  json plan(const json& entries, const std::string& token) const {
    auto r = post("/api/v1/sync/plan", {{"entries", entries}}, token);
    EXPECT_EQ(r->status, 200) << r->body;
    return body_of(r);
  }

 private:
  Service& service_;
};

class ServiceTest : public ::testing::Test, public Http {
 protected:
  ServiceTest() : Http(service) {}

  void SetUp() override {
    service.start();
    service.add_account(kEmail, kPassword);
  }

  Service service;
};

}  // namespace norv::dev::testing
