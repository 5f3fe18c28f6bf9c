#pragma once
/// The fixture of end-to-end tests of the real binary signed in to the development service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/harness.h"

namespace norv::testing {

/// The development service with one account, whose refresh token is in a private keyring,
/// and a temporary user whose runs of `norv-drive` talk to that service.
class SignedIn : public ::testing::Test {
 protected:
  explicit SignedIn(std::string email) : email_(std::move(email)) {}
  void SetUp() override {
    service.start();
    service.add_account(email_, "pw");
    user.env["NORV_SERVER_URL"] = service.url();
    keyring.store("refresh_token", service.login(email_).refresh);
  }

  /// `norv-drive args` started so that it stops itself at the stop point `point`.
  std::unique_ptr<Background> start_stopping_at(const std::string& point,
                                                const std::vector<std::string>& args = {"sync"}) const {
    EnvOverrides env = user.env;
    env[process::STOP_POINT_VARIABLE] = point;
    return std::make_unique<Background>(NORV_DRIVE_BIN, args, env);
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;

 private:
  std::string email_;
};

}  // namespace norv::testing
