// The real `norv-drive tray` on a private X server and session bus: its menu read and clicked
// over D-Bus as a desktop shell would (a minimal notifier watcher stands in for the shell),
// against the development service and a private Secret Service.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "sync/run_loop.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* EMAIL = "ivan@example.ru";
constexpr const char* PASSWORD = "correct horse";
constexpr const char* PYTHON = "/usr/bin/python3";
const std::string BUS_TOOL = std::string(NORV_SOURCE_DIR) + "/tests/e2e/tray_test.py";

// Positions of the entries in the menu.
enum Entry { STATUS = 0, LOGIN = 1, SYNC = 3, PAUSE = 4, FOLDER = 6, DASHBOARD = 7, QUIT = 9 };

class TrayE2E : public ::testing::Test {
 protected:
  TrayE2E() {
    dev.start();
    dev.add_account(EMAIL, PASSWORD);
    user.env["NORV_SERVER_URL"] = dev.url();
    user.env["NO_AT_BRIDGE"] = "1";
  }

  void log_in() { keyring.store("refresh_token", dev.login(EMAIL).refresh); }

  /// Starts the watcher and the tray; waits until the tray's item has registered.
  void start_tray(const std::vector<std::string>& watcher_args = {"watcher"}) {
    std::vector<std::string> args{BUS_TOOL};
    args.insert(args.end(), watcher_args.begin(), watcher_args.end());
    watcher = std::make_unique<Background>(PYTHON, args, EnvOverrides{});
    ASSERT_TRUE(watcher->wait_for_output("READY\n", 20s)) << watcher->err();
    tray = std::make_unique<Background>(NORV_DRIVE_BIN, std::vector<std::string>{"tray"}, user.env);
    ASSERT_TRUE(watcher->wait_for_output("ITEM ", 30s)) << "tray stderr: " << tray->err();
    std::istringstream line(watcher->out().substr(watcher->out().find("ITEM ")));
    std::string word;
    line >> word >> bus_name >> item_path;
    json props = bus_json({"props", bus_name, item_path});
    menu_path = props.at("Menu").get<std::string>();
    item_props = props;
  }

  json bus_json(std::vector<std::string> args) {
    args.insert(args.begin(), BUS_TOOL);
    auto r = run_process(PYTHON, args);
    if (r.exit_code != 0) throw std::runtime_error("bus tool failed: " + r.err);
    return json::parse(r.out);
  }

  json layout() { return bus_json({"layout", bus_name, menu_path}); }
  std::string label(Entry e) { return layout().at(e).at("label").get<std::string>(); }

  void click(Entry e) {
    int id = layout().at(e).at("id").get<int>();
    // The quit item ends the program before its menu can answer the click.
    const char* how = e == QUIT ? "click-last" : "click";
    auto r = run_process(PYTHON, {BUS_TOOL, how, bus_name, menu_path, std::to_string(id)});
    ASSERT_EQ(r.exit_code, 0) << r.err << "\ntray ended: " << tray->exited() << " code "
                              << tray->exit_code() << "\ntray stderr: " << tray->err() << "\ntray stdout: " << tray->out();
  }

  bool label_becomes(Entry e, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return label(e) == text; }, timeout);
  }

  /// The passes that have ended, by the counters line each prints.
  size_t passes() {
    const std::string out = tray->out();
    size_t n = 0;
    for (size_t at = out.find("↓"); at != std::string::npos; at = out.find("↓", at + 1)) ++n;
    return n;
  }

  uint64_t sync_calls() {
    uint64_t n = 0;
    for (const auto& [endpoint, count] : dev.counters())
      if (endpoint.find("/api/v1/sync/") != std::string::npos) n += count;
    return n;
  }

  broker_e2e::PortLock lock;  // the tray's broker takes the fixed port
  PrivateKeyring keyring;
  VirtualDisplay display;
  dev::Service dev;
  UserEnv user;
  std::unique_ptr<Background> watcher;
  std::unique_ptr<Background> tray;
  std::string bus_name, item_path, menu_path;
  json item_props;
};

TEST_F(TrayE2E, MenuHasTheTenEntriesAndTheStatusLineFollowsThePasses) {
  log_in();
  ASSERT_NO_FATAL_FAILURE(start_tray());
  json menu = layout();
  ASSERT_EQ(menu.size(), 10u) << menu.dump();
  struct Want {
    std::string label, type;
    bool enabled;
  };
  const std::vector<Want> want = {
      {"", "standard", false},  // the status line, checked below
      {"Выйти из аккаунта", "standard", true},
      {"", "separator", true},
      {"Синхронизировать сейчас", "standard", true},
      {"Пауза", "standard", true},
      {"", "separator", true},
      {"Открыть папку", "standard", true},
      {"Кабинет в браузере", "standard", true},
      {"", "separator", true},
      {"Выход", "standard", true},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    if (i != STATUS) {
      EXPECT_EQ(menu[i]["label"], want[i].label) << i;
    }
    EXPECT_EQ(menu[i]["type"], want[i].type) << i;
    if (want[i].type != "separator") {
      EXPECT_EQ(menu[i]["enabled"], want[i].enabled) << i;
    }
    EXPECT_EQ(menu[i]["toggle-type"], i == PAUSE ? "checkmark" : "") << i;
  }
  EXPECT_EQ(menu[PAUSE]["toggle-state"], 0);

  // The first full pass reaches the service and the line says so.
  EXPECT_TRUE(label_becomes(STATUS, "✓ В синхроне · только что")) << label(STATUS);
  EXPECT_GE(dev.count("POST /api/v1/sync/plan"), 1u);
  EXPECT_EQ(item_props["Status"], "Active");
  // No banner of its own, only the broker's and the passes' lines.
  EXPECT_EQ(tray->out().find("Norv Drive синхронизирует"), std::string::npos);
  EXPECT_NE(tray->out().find("↓0 ↑0 ✕0 ⌫0 ⚠0 (=0)\n"), std::string::npos) << tray->out();
}

// A registration the watcher never took (the indicator library can also drop it, when its bus
// connection comes after the watcher's name) is made again: the icon and its menu still appear.
// On the refusal the library falls back to a status icon, which scans the icon theme's search
// path; the list ends at an unreadable page here, so a scan that misses the icon folder and
// reads on past the list's end ends the tray every time rather than now and then.
TEST_F(TrayE2E, ALostRegistrationIsMadeAgain) {
  log_in();
  user.env["LD_PRELOAD"] = NORV_SEARCH_PATH_AT_PAGE_END;
  // A sanitized tray wants its runtime first among the preloaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (asan) user.env["ASAN_OPTIONS"] = std::string(asan) + ":verify_asan_link_order=0";
  start_tray({"watcher", "refuse-first"});
  const std::string& out = watcher->out();
  const auto refused = out.find("REFUSED ");
  ASSERT_NE(refused, std::string::npos) << out;
  EXPECT_LT(refused, out.find("ITEM ")) << out;
  std::istringstream first(out.substr(refused));
  std::string word, refused_name, refused_path;
  first >> word >> refused_name >> refused_path;
  EXPECT_EQ(refused_name, bus_name);
  EXPECT_EQ(refused_path, item_path);
  ASSERT_EQ(layout().size(), 10u);
  EXPECT_TRUE(label_becomes(STATUS, "✓ В синхроне · только что")) << label(STATUS);
}

// The tray opens the sync folder like `sync` and `run`: a folder made afresh beside a full
// baseline must not read as "the user deleted everything".
TEST_F(TrayE2E, ARecreatedEmptyFolderSendsNoDeletions) {
  log_in();
  dev.put_document(EMAIL, "a.txt", "a");
  ASSERT_EQ(user.run({"sync"}).out, "↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  std::filesystem::remove_all(user.sync_dir());
  dev.clear_requests();
  ASSERT_NO_FATAL_FAILURE(start_tray());
  ASSERT_TRUE(label_becomes(STATUS, "✓ В синхроне · только что")) << label(STATUS);
  for (const auto& r : dev.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(dev.document_content(EMAIL, "a.txt"), "a");
  EXPECT_EQ(read_file(user.sync_dir() / "a.txt"), "a");
  EXPECT_NE(tray->err().find("папка синхронизации пуста и была создана заново — удаления на сервере "
                             "не отправляются\n"),
            std::string::npos)
      << tray->err();
}

// An error raised inside the GUI library reaches the entry's print whole: the icon's
// private folder cannot be made below a runtime "folder" that is a file.
TEST_F(TrayE2E, AnIconThatCannotBeWrittenEndsTheTrayWithItsError) {
  watcher = std::make_unique<Background>(PYTHON, std::vector<std::string>{BUS_TOOL, "watcher"},
                                         EnvOverrides{});
  ASSERT_TRUE(watcher->wait_for_output("READY\n", 20s)) << watcher->err();
  const std::filesystem::path file = user.home() / "file";
  write_file(file, "x");
  user.env["XDG_RUNTIME_DIR"] = file.string();
  RunResult r = user.run({"tray"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: creating a private folder below " + file.string() +
                              "\n\nCaused by:\n    Not a directory (os error 20)\n"))
      << r.err;
}

TEST_F(TrayE2E, SyncNowPauseAndQuit) {
  log_in();
  ASSERT_NO_FATAL_FAILURE(start_tray());
  ASSERT_TRUE(label_becomes(STATUS, "✓ В синхроне · только что"));

  uint64_t before = sync_calls();
  click(SYNC);
  EXPECT_TRUE(eventually([&] { return passes() == 2; })) << "no pass after the sync item\n" << tray->out();
  EXPECT_GE(dev.count("GET /api/v1/sync/changes"), 1u) << "not an incremental pass";
  EXPECT_GT(sync_calls(), before);

  click(PAUSE);
  EXPECT_TRUE(label_becomes(STATUS, "⏸ Пауза", 5s)) << label(STATUS);
  EXPECT_EQ(layout()[PAUSE]["toggle-state"], 1);

  // While paused the sync item asks for nothing. The menu handles its clicks in order, so once
  // the click that ends the pause shows, the one before it has been handled.
  const uint64_t paused_calls = sync_calls();
  click(SYNC);
  click(PAUSE);
  EXPECT_TRUE(label_becomes(STATUS, "✓ В синхроне · только что", 5s)) << label(STATUS);
  EXPECT_EQ(sync_calls(), paused_calls);

  // A pass the paused click had asked for would start one settle time after that click, so
  // before the settle time of the next one is over, or be merged into its pass; either way
  // the first call after the pause comes too early or a pass too many is printed.
  const size_t logged = dev.requests().size();
  const auto resumed = std::chrono::steady_clock::now();
  click(SYNC);
  ASSERT_TRUE(eventually([&] { return passes() == 3; })) << tray->out();
  const auto log = dev.requests();
  auto first = std::find_if(log.begin() + logged, log.end(), [](const dev::LoggedRequest& r) {
    return r.path.starts_with("/api/v1/sync/");
  });
  ASSERT_NE(first, log.end());
  EXPECT_GE(first->received - resumed, engine::SIGNAL_DEBOUNCE)
      << "a pass began " << std::chrono::duration_cast<std::chrono::milliseconds>(first->received - resumed).count()
      << " ms after the sync item";

  click(QUIT);
  auto code = tray->wait(15s);
  ASSERT_TRUE(code) << "the tray did not end";
  EXPECT_EQ(*code, 0);
}

TEST_F(TrayE2E, LoggedOutOffersLoginAndShowsTheFailure) {
  ASSERT_NO_FATAL_FAILURE(start_tray());
  EXPECT_EQ(label(LOGIN), "Войти в Norv ID…");
  EXPECT_TRUE(label_becomes(STATUS, "⚠ Не выполнен вход. Запустите: norv-drive login"))
      << label(STATUS);
  click(QUIT);
  auto code = tray->wait(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(TrayE2E, LogoutItemDeletesTheStoredTokenAndALoginIsNoticed) {
  log_in();
  ASSERT_NO_FATAL_FAILURE(start_tray());
  ASSERT_EQ(label(LOGIN), "Выйти из аккаунта");
  click(LOGIN);
  EXPECT_TRUE(label_becomes(LOGIN, "Войти в Norv ID…", 5s));
  EXPECT_TRUE(eventually([&] { return !keyring.lookup("refresh_token"); }, 5s));

  // A token stored by someone else (a login window, another process) shows within 15 calls.
  log_in();
  EXPECT_TRUE(label_becomes(LOGIN, "Выйти из аккаунта", 10s));
}

TEST_F(TrayE2E, ALockedKeyringShowsOnTheLoginItemAndNothingIsDeleted) {
  const std::string locked = "Связка ключей заблокирована — разблокировать…";
  log_in();
  const std::optional<std::string> token = keyring.lookup("refresh_token");
  keyring.lock_login();
  ASSERT_NO_FATAL_FAILURE(start_tray());
  EXPECT_EQ(label(LOGIN), locked);
  // The pass fails on the keyring, not as "not logged in", and its line says the keyring is
  // locked.
  EXPECT_TRUE(label_becomes(STATUS, "⚠ связка ключей заблокирована; разблокируйте её и повторите попытку"))
      << label(STATUS);

  // Choosing the item asks for the unlock again (nothing can show a prompt on this bus); it
  // must neither delete the token nor take the user for logged out.
  click(LOGIN);
  keyring.unlock_login();
  EXPECT_TRUE(label_becomes(LOGIN, "Выйти из аккаунта", 10s)) << label(LOGIN);

  // A logout chosen as the keyring locks again: whether the handler still offered the logout
  // or had seen the lock, the item ends up saying so and the token stays.
  keyring.lock_login();
  click(LOGIN);
  EXPECT_TRUE(label_becomes(LOGIN, locked, 10s)) << label(LOGIN);
  keyring.unlock_login();
  EXPECT_EQ(keyring.lookup("refresh_token"), token);
  EXPECT_TRUE(label_becomes(LOGIN, "Выйти из аккаунта", 10s)) << label(LOGIN);
}

TEST_F(TrayE2E, IconIsAPrivatePngOfTheCloudPicture) {
  ASSERT_NO_FATAL_FAILURE(start_tray());
  std::filesystem::path dir = item_props.at("IconThemePath").get<std::string>();
  std::filesystem::path png = dir / (item_props.at("IconName").get<std::string>() + ".png");
  ASSERT_TRUE(std::filesystem::exists(png)) << png;

  // Below the user's runtime folder, in a folder of its own that only the user can enter.
  EXPECT_EQ(dir.parent_path(), std::filesystem::path(*user.env.at("XDG_RUNTIME_DIR")));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto size = run_process("/usr/bin/identify", {"-format", "%w %h", png.string()});
  EXPECT_EQ(size.out, "32 32");
  auto raw = run_process("/usr/bin/convert", {png.string(), "-depth", "8", "rgba:-"});
  ASSERT_EQ(raw.out.size(), 4096u);
  auto px = [&](int x, int y) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.out.data()) + (y * 32 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(16, 16)[3], 255);
  EXPECT_EQ(px(16, 0), (std::array<int, 4>{0x1E, 0x6E, 0xEA, 255}));
  EXPECT_EQ(px(16, 31), (std::array<int, 4>{0x15, 0x52, 0xC4, 255}));
  EXPECT_EQ(px(12, 18), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(20, 13), (std::array<int, 4>{255, 255, 255, 255}));
  auto slit = px(16, 18), background = px(3, 18);
  EXPECT_EQ(slit, background);
}

// The icon's folder in the runtime folder lives exactly as long as its tray: a tray removes
// its own when it quits, and a new start removes those of trays that were killed, but never
// the folder of one that still runs.
TEST_F(TrayE2E, TheIconFolderLivesAsLongAsItsTray) {
  const std::filesystem::path runtime = *user.env.at("XDG_RUNTIME_DIR");
  auto icon_folders = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(runtime))
      if (e.path().filename().string().starts_with("norv-drive-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto icon_in = [](const std::filesystem::path& dir) { return dir / "norv-drive-tray.png"; };
  using Folders = std::vector<std::filesystem::path>;

  ASSERT_NO_FATAL_FAILURE(start_tray());
  const std::filesystem::path killed = item_props.at("IconThemePath").get<std::string>();
  ASSERT_EQ(icon_folders(), Folders{killed});
  ASSERT_TRUE(tray->kill_now());
  ASSERT_TRUE(std::filesystem::exists(icon_in(killed))) << "a killed tray removes nothing";

  // The next start sweeps before it registers its icon.
  ASSERT_NO_FATAL_FAILURE(start_tray());
  const std::filesystem::path first = item_props.at("IconThemePath").get<std::string>();
  EXPECT_NE(first, killed);
  EXPECT_EQ(icon_folders(), Folders{first});

  // A second tray beside it sweeps too (its icon is written after its sweep) and leaves the
  // running tray's folder alone.
  const Folders before = icon_folders();
  Background second(NORV_DRIVE_BIN, {"tray"}, user.env);
  std::filesystem::path other;
  ASSERT_TRUE(eventually([&] {
    for (const auto& dir : icon_folders())
      if (std::find(before.begin(), before.end(), dir) == before.end() &&
          std::filesystem::exists(icon_in(dir)))
        other = dir;
    return !other.empty();
  })) << "second tray: " << second.err();
  EXPECT_TRUE(std::filesystem::exists(icon_in(first)));
  Folders both{first, other};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(icon_folders(), both);

  // Quit removes the tray's own folder and nothing else.
  click(QUIT);
  auto code = tray->wait(15s);
  ASSERT_TRUE(code) << "the tray did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(icon_folders(), Folders{other});
  EXPECT_FALSE(second.exited()) << second.err();
}

}  // namespace
}  // namespace norv::testing
