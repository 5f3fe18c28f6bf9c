#pragma once
// Test-only: a development service with one signed-in client, a sync folder and its baseline,
// shared by the tests of both document passes.
#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>
#include <ostream>

#include "core/api.h"
#include "sync/baseline.h"
#include "sync/full_pass.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::engine {

inline void PrintTo(const SyncStats& s, std::ostream* os) { *os << format_stats(s); }

namespace testing_support {

inline constexpr const char* kEmail = "ann@example.test";

class PassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    tokens = service.login(kEmail);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    root = dir.path() / "Norv Drive";
    std::filesystem::create_directories(root);
    baseline = baseline::Baseline::load(root);
  }
  /// One full pass with a fresh client, as the run loop makes one per pass.
  SyncStats full() {
    api::Api api(service.url(), tokens.access);
    return sync_once(api, root, baseline);
  }

  dev::Service service;
  dev::Tokens tokens;
  norv::testing::TempDir dir, data;
  std::filesystem::path root;
  baseline::Baseline baseline;
};

}  // namespace testing_support
}  // namespace norv::engine
