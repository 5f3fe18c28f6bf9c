// The real `norv-drive login-gui` on a private X server, typed into with xdotool the way a
// person would, against the development service and a private Secret Service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* EMAIL = "ivan@example.ru";
constexpr const char* PASSWORD = "correct horse";
const std::string CLOSER = std::string(NORV_SOURCE_DIR) + "/tests/support/close_window.py";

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

/// The fields of the page, by a point of their left border, which turns green with the focus.
enum class Field { Email, Password };

bool focused(const Image& img, Field field) {
  return near(img.at(46, field == Field::Email ? 240 : 313), {0x15, 0x7a, 0x57}, 8);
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
    std::string id;
    eventually([&] {
      auto found = run_process("/usr/bin/xdotool", {"search", "--name", "^Вход — Norv Drive$"});
      if (found.exit_code == 0 && !found.out.empty()) {
        id = found.out.substr(0, found.out.find('\n'));
        // The window maps before the page paints: wait for the page and its white card.
        if (shows_page(id)) return true;
      }
      id.clear();
      return window->exited();
    }, 30s, 100ms);
    if (id.empty()) ADD_FAILURE() << "no login window; stderr: " << window->err();
    return id;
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

  /// Gives the window the keyboard and waits until the page has put it into the e-mail field
  /// (the page focuses it shortly after it loads).
  void focus_email(const std::string& id) {
    xdotool({"windowfocus", "--sync", id});
    ASSERT_TRUE(eventually([&] { return focused(shot(id), Field::Email); }, 15s))
        << "the e-mail field never had the focus";
  }

  void type_login(const std::string& id, const std::string& email, const std::string& password) {
    focus_email(id);
    if (!email.empty()) xdotool({"type", "--delay", "15", email});
    xdotool({"key", "Tab"});
    if (!password.empty()) xdotool({"type", "--delay", "15", password});
    xdotool({"key", "Return"});
  }

  PrivateKeyring keyring;
  VirtualDisplay display;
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
  ASSERT_TRUE(eventually([&] { return dev.count("POST /api/v1/auth/login") == 1; }));
  // The answer has come back and been shown: the window handled the failure and stayed.
  Image failed;
  ASSERT_TRUE(eventually([&] { return red_pixels(failed = shot(id)) > 30; })) << "no error text appeared";
  EXPECT_TRUE(focused(failed, Field::Password));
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
  focus_email(id);
  xdotool({"type", "--delay", "15", "   "});
  xdotool({"key", "Return"});
  ASSERT_TRUE(eventually([&] { return red_pixels(shot(id)) > 30; })) << "no hint appeared";
  EXPECT_FALSE(window->exited());

  // A real login after the hint: the one request it makes is the only one there ever was.
  xdotool({"key", "ctrl+a"});
  xdotool({"type", "--delay", "15", EMAIL});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "15", PASSWORD});
  xdotool({"key", "Return"});
  auto code = window->wait(20s);
  ASSERT_TRUE(code) << "still open; stderr: " << window->err();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(dev.count("POST /api/v1/auth/login"), 1u);
}

TEST_F(LoginWindowE2E, ClosingTheWindowExitsWithCodeThree) {
  std::string id = open_window();
  ASSERT_FALSE(id.empty());
  // What the close button of a window manager sends.
  auto r = run_process("/usr/bin/python3", {CLOSER, id});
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
  ASSERT_TRUE(eventually([&] { return dev.count("POST /api/v1/auth/login") == 1; }));
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_process("/usr/bin/python3", {CLOSER, id}).exit_code, 0);
  auto code = window->wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // did not wait for the worker
}

}  // namespace
}  // namespace norv::testing
