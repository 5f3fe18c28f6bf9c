#pragma once
// A running service and a plain HTTP client for its tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/dev_service/service.h"

namespace norv::dev::testing {

using nlohmann::json;

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ann@example.test";
  static constexpr const char* kPassword = "correct horse";

  void SetUp() override {
    service.start();
    service.add_account(kEmail, kPassword);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  /// POSTs a JSON body; `token` empty = no Authorization header.
  httplib::Result post(const std::string& path, const json& body, const std::string& token = "") {
    return client().Post(path.c_str(), token.empty() ? httplib::Headers{} : bearer(token),
                         body.dump(), "application/json");
  }
  httplib::Result put(const std::string& path, const json& body, const std::string& token) {
    return client().Put(path.c_str(), bearer(token), body.dump(), "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& token = "") {
    return client().Get(path.c_str(), token.empty() ? httplib::Headers{} : bearer(token));
  }

  static json body_of(const httplib::Result& r) { return json::parse(r->body); }

  Service service;
};

}  // namespace norv::dev::testing
