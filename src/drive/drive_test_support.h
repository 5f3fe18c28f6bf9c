#pragma once
// Test-only helpers for the drive's unit tests: a running development service with one
// account and a client signed in to it.
#include <cerrno>
#include <memory>
#include <string>

#include "core/api.h"
#include "drive/envelope.h"
#include "platform/disk.h"
#include "tests/dev_service/service.h"

namespace norv::drive::testing {

inline const std::string kEmail = "drive@example.test";

struct ServiceClient {
  dev::Service service;
  std::unique_ptr<api::Api> api;

  ServiceClient() {
    service.start();
    service.add_account(kEmail, "secret");
    api = std::make_unique<api::Api>(service.url(), service.login(kEmail).access);
  }
  ~ServiceClient() { service.stop(); }

  /// Requests of `method` whose path starts with `prefix`, as the service logged them.
  size_t count(const std::string& method, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : service.requests())
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    return n;
  }
};

/// A rule that answers the next `count` matching requests with `status` and `body`.
inline dev::Fault fault(std::string method, std::string path_prefix, int status,
                        std::string body = "", int count = 1) {
  dev::Fault f;
  f.method = std::move(method);
  f.path_prefix = std::move(path_prefix);
  f.status = status;
  f.body = std::move(body);
  f.count = count;
  return f;
}

inline Key fixed_key(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 13 + i);
  return k;
}

/// Disk calls whose folder reads fail every other time, as a damaged folder can: each such
/// error is one entry the listing reports as an error.
class FlakyListing : public disk::Calls {
 public:
  int failed = 0;
  bool readdir(disk::Listing& listing, disk::Listed& out) override {
    if ((fail_next_ = !fail_next_)) {
      ++failed;
      errno = EIO;
      return false;
    }
    return disk::Calls::readdir(listing, out);
  }

 private:
  bool fail_next_ = false;
};

}  // namespace norv::drive::testing
