// The real `norv-drive login-gui` on a private X server, typed into with xdotool the way a
// person would, against the development service and a private Secret Service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/gtk/virtual_display.h"
#include "tests/dev_service/service.h"
#include "tests/e2e/broker_test.h"
#include "tests/support/harness.h"

namespace norv::testing {
namespace {

using namespace std::chrono_literals;
using broker_e2e::Background;

constexpr const char* EMAIL = "ivan@example.ru";
constexpr const char* PASSWORD = "correct horse";
const std::string CLOSER = std::string(NORV_SOURCE_DIR) + "/tests/e2e/login_window_test.py";

struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;
  std::array<int, 3> at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return {static_cast<unsigned char>(rgba[i]), static_cast<unsigned char>(rgba[i + 1]),
            static_cast<unsigned char>(rgba[i + 2])};
  }
};

Image decode(const std::filesystem::path& png) {
  Image img;
  auto size = run_process("/usr/bin/identify", {"-format", "%w %h", png.string()});
  if (size.exit_code != 0 || sscanf(size.out.c_str(), "%d %d", &img.width, &img.height) != 2) {
    throw std::runtime_error("cannot read the size of " + png.string() + ": " + size.err);
  }
  auto raw = run_process("/usr/bin/convert", {png.string(), "-depth", "8", "rgba:-"});
  if (raw.exit_code != 0) throw std::runtime_error("cannot decode " + png.string());
  img.rgba = raw.out;
  return img;
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 2) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

/// Pixels of the error text's red inside the card.
int red_pixels(const Image& img) {
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 20; x < std::min(img.width, 380); ++x) {
      auto p = img.at(x, y);
      n += p[0] > 180 && p[1] < 120 && p[2] < 120;
    }
  return n;
}

class LoginWindowE2E : public ::testing::Test {
 protected:
  LoginWindowE2E() {
    dev.start();
    dev.add_account(EMAIL, PASSWORD);
    user.env["NORV_SERVER_URL"] = dev.url();
    user.env["NO_AT_BRIDGE"] = "1";  // no accessibility bus on the private session
  }

  /// Starts the window and waits until its page is drawn; returns the X window id.
  std::string open_window() {
    window = std::make_unique<Background>(NORV_DRIVE_BIN, std::vector<std::string>{"login-gui"}, user.env);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = run_process("/usr/bin/xdotool", {"search", "--name", "^Вход — Norv Drive$"});
      if (found.exit_code == 0 && !found.out.empty()) {
        std::string id = found.out.substr(0, found.out.find('\n'));
        // The window maps before the page paints: wait for the white card on the page.
        if (shows_page(id)) return id;
      }
      if (window->exited()) break;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no login window; stderr: " << window->err();
    return "";
  }

  /// The web view is all white until the page paints, so the page's own background counts too.
  bool shows_page(const std::string& id) {
    try {
      Image img = shot(id);
      return img.width == 400 && near(img.at(25, 270), {255, 255, 255}, 0) &&
             near(img.at(3, 3), {0xee, 0xf2, 0xf7});
    } catch (...) {
      return false;
    }
  }

  Image shot(const std::string& id, const std::filesystem::path& to = {}) {
    std::filesystem::path path = to.empty() ? scratch.path() / "shot.png" : to;
    auto r = run_process("/usr/bin/import", {"-window", id, path.string()});
    if (r.exit_code != 0) throw std::runtime_error("import failed: " + r.err);
    return decode(path);
  }

  void xdotool(std::vector<std::string> args) {
    auto r = run_process("/usr/bin/xdotool", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void type_login(const std::string& id, const std::string& email, const std::string& password) {
    xdotool({"windowfocus", "--sync", id});
    std::this_thread::sleep_for(300ms);  // the page focuses the e-mail field 60 ms after load
    if (!email.empty()) xdotool({"type", "--delay", "15", email});
    xdotool({"key", "Tab"});
    if (!password.empty()) xdotool({"type", "--delay", "15", password});
    xdotool({"key", "Return"});
  }

  bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  PrivateKeyring keyring;
  gui::testing::VirtualDisplay display;
  dev::Service dev;
  UserEnv user;
  TempDir scratch;
  std::unique_ptr<Background> window;
};

TEST_F(LoginWindowE2E, LooksRightAndACorrectPasswordExitsZeroWithTheTokenStored) {
  std::string id = open_window();
  ASSERT_FALSE(id.empty());

  auto artifacts = std::filesystem::path(NORV_DRIVE_BIN).parent_path() / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  Image img = shot(id, artifacts / "login_window.png");
  EXPECT_EQ(img.width, 400);
  EXPECT_EQ(img.height, 540);
  // Far corners only: the card's shadow reaches most of the margin.
  for (auto [x, y] : {std::pair{3, 3}, {396, 3}}) {
    EXPECT_TRUE(near(img.at(x, y), {0xee, 0xf2, 0xf7})) << "page background at " << x << "," << y;
  }
  for (auto [x, y] : {std::pair{25, 270}, {370, 120}, {370, 400}}) {
    EXPECT_TRUE(near(img.at(x, y), {255, 255, 255}, 0)) << "card at " << x << "," << y;
  }
  EXPECT_EQ(red_pixels(img), 0);

  type_login(id, EMAIL, PASSWORD);
  auto code = window->wait(20s);
  ASSERT_TRUE(code) << "still open; stderr: " << window->err();
  EXPECT_EQ(*code, 0) << window->err();
  auto token = keyring.lookup("refresh_token");
  ASSERT_TRUE(token);
  EXPECT_TRUE(dev.refresh_valid(*token));
  EXPECT_EQ(dev.count("POST /api/v1/auth/login"), 1u);
  EXPECT_EQ(window->out(), "");
  EXPECT_EQ(window->err(), "");
}

TEST_F(LoginWindowE2E, AWrongPasswordShowsTheErrorAndTheWindowStays) {
  std::string id = open_window();
  ASSERT_FALSE(id.empty());
  type_login(id, EMAIL, "wrong password");
  ASSERT_TRUE(wait_until([&] { return dev.count("POST /api/v1/auth/login") == 1; }));
  ASSERT_TRUE(wait_until([&] { return red_pixels(shot(id)) > 30; })) << "no error text appeared";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(window->exited());
  EXPECT_FALSE(keyring.lookup("refresh_token"));
  // Nothing of the failure reaches the terminal.
  EXPECT_EQ(window->err(), "");

  // The user corrects the password (the focus stayed in its field) and tries again.
  xdotool({"key", "ctrl+a"});
  xdotool({"type", "--delay", "15", PASSWORD});
  xdotool({"key", "Return"});
  auto code = window->wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(dev.count("POST /api/v1/auth/login"), 2u);
  EXPECT_TRUE(keyring.lookup("refresh_token"));
}

TEST_F(LoginWindowE2E, EmptyFieldsShowTheHintWithoutCallingTheService) {
  std::string id = open_window();
  ASSERT_FALSE(id.empty());
  xdotool({"windowfocus", "--sync", id});
  std::this_thread::sleep_for(300ms);
  xdotool({"type", "--delay", "15", "   "});
  xdotool({"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return red_pixels(shot(id)) > 30; })) << "no hint appeared";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(dev.count("POST /api/v1/auth/login"), 0u);
  EXPECT_FALSE(window->exited());
}

TEST_F(LoginWindowE2E, ClosingTheWindowExitsWithCodeThree) {
  std::string id = open_window();
  ASSERT_FALSE(id.empty());
  // What the close button of a window manager sends.
  auto r = run_process("/usr/bin/python3", {CLOSER, "close", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto code = window->wait(10s);
  ASSERT_TRUE(code) << "the window did not end the process";
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(dev.count("POST /api/v1/auth/login"), 0u);
  EXPECT_FALSE(keyring.lookup("refresh_token"));
}

TEST_F(LoginWindowE2E, ClosingWhileALoginRunsExitsWithCodeThreeAtOnce) {
  dev.add_fault(dev::Fault::stalled("POST", "/api/v1/auth/login", 20s));
  std::string id = open_window();
  ASSERT_FALSE(id.empty());
  type_login(id, EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return dev.count("POST /api/v1/auth/login") == 1; }));
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_process("/usr/bin/python3", {CLOSER, "close", id}).exit_code, 0);
  auto code = window->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // did not wait for the worker
}

}  // namespace
}  // namespace norv::testing
