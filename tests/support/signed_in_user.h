#pragma once
/// The fixture of end-to-end tests of one signed-in user: the development service with the
/// user's account, a private keyring that holds the user's session, and a temporary home whose
/// `norv-drive` talks to that service.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sync/baseline.h"
#include "sync/scan.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace norv::testing {

inline constexpr const char* kEmail = "ann@example.test";

/// The first 8 hex digits of the SHA-256 of `content`, as the client's lines show a hash.
inline std::string short_sha(const std::string& content) { return scan::hash_bytes(content).substr(0, 8); }

/// The counter line up to its up-to-date count, which earlier rounds of a test add to.
inline std::string moved(const std::string& line) { return line.substr(0, line.find(" (=")); }

/// Holds every storage download until `end_stalls`, far longer than any test waits.
inline dev::Fault stalled_download() {
  return dev::Fault::stalled("GET", "/_storage/", std::chrono::minutes(3));
}

/// A download from storage has arrived at the service and is not answered yet.
inline bool download_in_stall(const dev::Service& service) {
  return service.awaits_reply("GET", "/_storage/");
}

class SignedInUser : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    user.env["NORV_SERVER_URL"] = service.url();
    keyring.store("refresh_token", service.login(kEmail).refresh);
  }

  RunResult sync() const { return user.run({"sync"}); }
  /// A sync that must succeed; returns its counter line.
  std::string synced() const {
    RunResult r = sync();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::filesystem::path root() const { return user.sync_dir(); }
  std::filesystem::path state() const { return user.data_dir() / "state.json"; }
  baseline::Baseline saved_baseline() const {
    return baseline::Baseline::parse(read_file(state()), root());
  }

  /// `norv-drive args` started so that it stops itself at `point`.
  std::unique_ptr<Background> start_stopping_at(const std::string& point,
                                                const std::vector<std::string>& args = {"sync"}) const {
    EnvOverrides env = user.env;
    env[process::STOP_POINT_VARIABLE] = point;
    return std::make_unique<Background>(NORV_DRIVE_BIN, args, env);
  }
  /// `rel` brought down by a sync, then edited on both sides.
  void conflicting_edits(const std::string& rel, const std::string& mine, const std::string& theirs) {
    service.put_document(kEmail, rel, "base");
    synced();
    write_file(root() / rel, mine);
    service.put_document(kEmail, rel, theirs);
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
};

}  // namespace norv::testing
