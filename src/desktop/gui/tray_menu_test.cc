/*
 * Tests the tray menu logic without a display: table-driven checks of age_text, status_line and
 * tooltip_text, then MenuHandler driven through fakes of its three interfaces, then sample pixels
 * of the drawn icon. The fakes record every call and can be switched to fail or to report a locked
 * keyring. The TrayHandler fixture builds a handler over them, and click queues one activation
 * before a single on_event call, so each click also recomposes the status line.
 */
#include "desktop/gui/tray_menu.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <vector>

namespace norv::tray {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using status::Snapshot;
using status::SyncPhase;

// Fixed reading of the fake clock; snapshots place their successes before or after it.
const Clock::time_point T0 = Clock::time_point() + 1000h;

Snapshot snap(SyncPhase phase, std::optional<Clock::time_point> last_ok = std::nullopt,
              std::optional<std::string> error = std::nullopt) {
  Snapshot s;
  s.phase = phase;
  s.last_ok = last_ok;
  s.last_error = std::move(error);
  return s;
}

TEST(TrayAgeText, BucketEdges) {
  // Each pair sits on a bucket edge; the divisions truncate, so 3599 s is 59 minutes, 86399 s is
  // 23 hours and 200000 s is 2 days, and −5 s clamps to the zero bucket.
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "только что"},         {9, "только что"},       {10, "10 с назад"},
      {59, "59 с назад"},        {60, "1 мин назад"},     {3599, "59 мин назад"},
      {3600, "1 ч назад"},       {86399, "23 ч назад"},   {86400, "1 дн назад"},
      {200000, "2 дн назад"},    {-5, "только что"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(age_text(std::chrono::seconds(s)), text) << s;
}

TEST(TrayStatusLine, ByPhasePauseAndError) {
  struct Case {
    Snapshot snap;
    bool paused;
    std::string line;
    std::string tooltip;
  };
  // Each row checks both texts: paused rows still get the tooltip of their phase, and an empty
  // error differs from a missing one only in the status line.
  const std::vector<Case> cases = {
      {snap(SyncPhase::Idle), false, "Norv Drive · готов", "Norv Drive — синхронизация документов"},
      {snap(SyncPhase::Syncing), false, "↑↓ Синхронизирую…", "Norv Drive — синхронизирую…"},
      {snap(SyncPhase::Syncing), true, "⏸ Пауза", "Norv Drive — синхронизирую…"},
      {snap(SyncPhase::Synced, T0 - 75s), false, "✓ В синхроне · 1 мин назад",
       "Norv Drive — синхронизация документов"},
      // A success stamped after the reading (another clock source) counts as no time at all.
      {snap(SyncPhase::Synced, T0 + 30s), false, "✓ В синхроне · только что",
       "Norv Drive — синхронизация документов"},
      {snap(SyncPhase::Synced), false, "✓ В синхроне · только что",
       "Norv Drive — синхронизация документов"},
      {snap(SyncPhase::Failed, std::nullopt, "Не выполнен вход"), false, "⚠ Не выполнен вход",
       "Norv Drive — проблема: Не выполнен вход"},
      {snap(SyncPhase::Failed, std::nullopt, std::string()), false, "⚠ ", "Norv Drive — проблема: "},
      {snap(SyncPhase::Failed), false, "⚠ ошибка", "Norv Drive — проблема: "},
      {snap(SyncPhase::Failed, std::nullopt, "x"), true, "⏸ Пауза", "Norv Drive — проблема: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.snap, c.paused, T0), c.line);
    EXPECT_EQ(tooltip_text(c.snap), c.tooltip);
  }
}

// --- the handler, with the menu, indicator and services faked ---

struct FakeMenu : MenuPort {
  std::map<ItemId, std::string> texts;
  std::map<ItemId, bool> checked;
  std::deque<ItemId> events;
  // Counts writes to every item together, status and login alike.
  int writes = 0;
  void set_text(ItemId item, const std::string& text) override {
    texts[item] = text;
    ++writes;
  }
  // Uses operator[], so an item never set reads as unchecked.
  bool is_checked(ItemId item) override { return checked[item]; }
  std::optional<ItemId> next_event() override {
    if (events.empty()) return std::nullopt;
    ItemId id = events.front();
    events.pop_front();
    return id;
  }
};

struct FakeIndicator : IndicatorPort {
  std::vector<std::string> tooltips;
  void set_tooltip(const std::string& text) override { tooltips.push_back(text); }
};

enum class Sent { SyncNow, Quit };

struct FakeServices : TrayServices {
  Snapshot snap;
  Clock::time_point clock = T0;
  std::optional<std::string> token;
  bool store_fails = false;  // the store cannot be reached
  bool locked = false;       // the keyring is locked
  bool sends_fail = false;
  bool open_fails = false;
  bool spawn_fails = false;
  int refresh_reads = 0;
  int clears = 0;
  int logins_started = 0;
  std::vector<std::string> opened;
  std::vector<Sent> sent;
  int removals = 0;
  /// `removals` when the Quit went out.
  std::optional<int> removals_at_quit;

  Snapshot snapshot() override { return snap; }
  Clock::time_point now() override { return clock; }
  auth::LoginState login_state() override {
    // Counts the read before failing, so a read that throws still counts.
    ++refresh_reads;
    if (store_fails) throw std::runtime_error("no store");
    if (locked) return auth::LoginState::Locked;
    return token ? auth::LoginState::LoggedIn : auth::LoginState::LoggedOut;
  }
  auth::LoginState log_out() override {
    // Counts before failing; a locked keyring returns Locked and keeps the token.
    ++clears;
    if (store_fails) throw std::runtime_error("no store");
    if (locked) return auth::LoginState::Locked;
    token.reset();
    return auth::LoginState::LoggedOut;
  }
  void start_login_window() override {
    if (spawn_fails) throw std::runtime_error("no exe");
    ++logins_started;
  }
  void open(const std::string& target) override {
    // Records the target before failing, so failed opens are still visible.
    opened.push_back(target);
    if (open_fails) throw std::runtime_error("no launcher");
  }
  void send_sync_now() override {
    if (sends_fail) throw std::runtime_error("closed");
    sent.push_back(Sent::SyncNow);
  }
  void send_quit() override {
    // Notes the removal count before any failure, so the order of removal and quit can be checked
    // even when the send throws.
    removals_at_quit = removals;
    if (sends_fail) throw std::runtime_error("closed");
    sent.push_back(Sent::Quit);
  }
  void remove_own_files() override { ++removals; }
};

// Distinct ids for the seven items; 999 in a later test matches none of them.
const MenuItems ITEMS{1, 2, 4, 5, 7, 8, 10};

struct TrayHandler : ::testing::Test {
  FakeMenu menu;
  FakeIndicator indicator;
  FakeServices services;
  std::unique_ptr<MenuHandler> handler;
  void make(auth::LoginState login) {
    handler = std::make_unique<MenuHandler>(menu, indicator, services, ITEMS, "/home/u/Norv Drive",
                                            login);
  }
  void make(bool logged_in) {
    make(logged_in ? auth::LoginState::LoggedIn : auth::LoginState::LoggedOut);
  }
  bool logged_in() const { return handler->login_state() == auth::LoginState::LoggedIn; }
  /// Calls the handler until its next periodic login check has run (at most one period).
  void until_login_check() {
    // Snapshot of the read count; the loop stops at the first call that moves it, wherever the
    // handler's own call counter stands.
    const int reads = services.refresh_reads;
    for (uint32_t i = 0; i < LOGIN_CHECK_EVERY && services.refresh_reads == reads; ++i)
      handler->on_event();
  }
  HandlerOutcome click(ItemId id) {
    menu.events.push_back(id);
    return handler->on_event();
  }
};

TEST_F(TrayHandler, WritesStatusLineOnlyWhenItChanges) {
  make(true);
  auto out = handler->on_event();
  // now() is T0 here, so the wake time is T0 + HANDLER_PERIOD.
  EXPECT_EQ(out.wake_at, T0 + 200ms);
  EXPECT_FALSE(out.exit_code);
  EXPECT_EQ(menu.texts[ITEMS.status], "Norv Drive · готов");
  ASSERT_EQ(indicator.tooltips.size(), 1u);  // the first call always writes both

  handler->on_event();
  // The unchanged line is not written again; writes counts only the status item so far, since the
  // login state never changed.
  EXPECT_EQ(menu.writes, 1);
  EXPECT_EQ(indicator.tooltips.size(), 1u);

  services.snap = snap(SyncPhase::Synced, T0, std::nullopt);
  services.clock = T0 + 9s;
  handler->on_event();
  EXPECT_EQ(menu.texts[ITEMS.status], "✓ В синхроне · только что");
  // 9.5 s truncates to 9 s, still the zero-age bucket, so no write.
  services.clock = T0 + 9500ms;
  handler->on_event();
  EXPECT_EQ(menu.writes, 2);
  // The age moving into the next bucket is a new text.
  services.clock = T0 + 10s;
  handler->on_event();
  EXPECT_EQ(menu.texts[ITEMS.status], "✓ В синхроне · 10 с назад");
  EXPECT_EQ(menu.writes, 3);
  EXPECT_EQ(indicator.tooltips.back(), "Norv Drive — синхронизация документов");

  services.snap = snap(SyncPhase::Failed, T0, "Не выполнен вход. Запустите: norv-drive login");
  handler->on_event();
  EXPECT_EQ(menu.texts[ITEMS.status], "⚠ Не выполнен вход. Запустите: norv-drive login");
  EXPECT_EQ(indicator.tooltips.back(), "Norv Drive — проблема: Не выполнен вход. Запустите: norv-drive login");
}

TEST_F(TrayHandler, RereadsLoginStateOnEveryFifteenthCall) {
  make(false);
  services.token = "r1";
  for (int i = 1; i <= 14; ++i) handler->on_event();
  // Calls 1–14 read nothing; the first multiple of 15 is call 15.
  EXPECT_EQ(services.refresh_reads, 0);
  // The initial LoggedOut state was never written, as nothing differed from it.
  EXPECT_FALSE(menu.texts.contains(ITEMS.login));
  handler->on_event();  // call 15
  EXPECT_EQ(services.refresh_reads, 1);
  EXPECT_EQ(menu.texts[ITEMS.login], "Выйти из аккаунта");
  EXPECT_TRUE(logged_in());

  // A store that cannot be read counts as logged out, without a message.
  services.store_fails = true;
  // Call 30 reads again; the throwing store maps to LoggedOut, which differs and is written.
  for (int i = 16; i <= 30; ++i) handler->on_event();
  EXPECT_EQ(services.refresh_reads, 2);
  EXPECT_EQ(menu.texts[ITEMS.login], "Войти в Norv ID…");
  EXPECT_FALSE(logged_in());
}

TEST_F(TrayHandler, PauseSilencesSyncItemAndShowsFromNextCall) {
  make(true);
  services.snap = snap(SyncPhase::Syncing, std::nullopt, std::nullopt);
  click(ITEMS.sync);
  ASSERT_EQ(services.sent, std::vector<Sent>{Sent::SyncNow});

  menu.checked[ITEMS.pause] = true;  // the toolkit ticks before the event is queued
  click(ITEMS.pause);
  EXPECT_TRUE(handler->paused());
  EXPECT_EQ(menu.texts[ITEMS.status], "↑↓ Синхронизирую…");  // composed before the events
  handler->on_event();
  // The next call composes the paused line, and since the line changed the tooltip is rewritten
  // with the phase's text.
  EXPECT_EQ(menu.texts[ITEMS.status], "⏸ Пауза");
  EXPECT_EQ(indicator.tooltips.back(), "Norv Drive — синхронизирую…");

  // While the line stays paused, phase changes do not touch the tooltip.
  const size_t tooltips = indicator.tooltips.size();
  services.snap = snap(SyncPhase::Failed, std::nullopt, "boom");
  handler->on_event();
  EXPECT_EQ(indicator.tooltips.size(), tooltips);

  click(ITEMS.sync);
  click(ITEMS.sync);
  // Both sync requests made while paused are dropped.
  EXPECT_EQ(services.sent.size(), 1u);

  menu.checked[ITEMS.pause] = false;
  // This call's line was composed while still paused; the following click composes from the failed
  // snapshot.
  click(ITEMS.pause);
  click(ITEMS.sync);
  EXPECT_EQ(services.sent, (std::vector<Sent>{Sent::SyncNow, Sent::SyncNow}));
  EXPECT_EQ(menu.texts[ITEMS.status], "⚠ boom");
}

TEST_F(TrayHandler, QuitSendsQuitExitsZeroAndStillHandlesTheRestOfTheQueue) {
  make(true);
  menu.events = {ITEMS.quit, ITEMS.folder};
  auto out = handler->on_event();
  // Both queued items run in one call: the quit sets the exit code and the folder open still
  // follows.
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(services.sent, std::vector<Sent>{Sent::Quit});
  EXPECT_EQ(services.opened, std::vector<std::string>{"/home/u/Norv Drive"});
  // Before the Quit: from then on the sync thread may end the process first.
  EXPECT_EQ(services.removals_at_quit, 1);
  EXPECT_EQ(services.removals, 1);
}

TEST_F(TrayHandler, QuitStillExitsWhenTheSyncThreadIsGone) {
  make(true);
  services.sends_fail = true;
  // A failed send is swallowed and leaves no exit code.
  EXPECT_FALSE(click(ITEMS.sync).exit_code);
  // The quit exits even though its send threw, and the files were still removed first.
  EXPECT_EQ(click(ITEMS.quit).exit_code, 0);
  EXPECT_TRUE(services.sent.empty());
  EXPECT_EQ(services.removals, 1);
}

TEST_F(TrayHandler, LoginItemLogsOutAtOnceOrStartsLoginWindows) {
  make(true);
  services.token = "r1";
  click(ITEMS.login);
  EXPECT_EQ(services.clears, 1);
  // The logged-in choice clears the token at once and the item switches to its logged-out text.
  EXPECT_FALSE(services.token);
  EXPECT_EQ(menu.texts[ITEMS.login], "Войти в Norv ID…");
  EXPECT_FALSE(logged_in());

  // Logged out: every choice starts another window; the flag waits for the periodic check.
  click(ITEMS.login);
  click(ITEMS.login);
  // Neither choice changed login_, so each started a window and none logged out again.
  EXPECT_EQ(services.logins_started, 2);
  EXPECT_EQ(services.clears, 1);
  EXPECT_FALSE(logged_in());

  services.spawn_fails = true;
  // A failed spawn is swallowed.
  EXPECT_NO_THROW(click(ITEMS.login));
}

TEST_F(TrayHandler, LogoutErrorIsIgnoredAndItemStillOffersLogin) {
  make(true);
  services.store_fails = true;
  // log_out throws, which the handler treats as logged out.
  EXPECT_NO_THROW(click(ITEMS.login));
  EXPECT_EQ(menu.texts[ITEMS.login], "Войти в Norv ID…");
  EXPECT_FALSE(logged_in());
}

TEST_F(TrayHandler, ALockedKeyringIsShownAsSuchAndNeverAsLoggedOut) {
  services.token = "r1";
  services.locked = true;
  // read_login_state passes Locked through but maps a throwing store to LoggedOut.
  EXPECT_EQ(read_login_state(services), auth::LoginState::Locked);
  services.store_fails = true;
  EXPECT_EQ(read_login_state(services), auth::LoginState::LoggedOut);
  services.store_fails = false;

  // Logged in when the keyring locks: the periodic check shows the locked state.
  make(true);
  // The fake now answers Locked, which differs from LoggedIn and is written.
  until_login_check();
  EXPECT_EQ(menu.texts[ITEMS.login], "Связка ключей заблокирована — разблокировать…");
  EXPECT_EQ(handler->login_state(), auth::LoginState::Locked);

  // Choosing the item while locked reads again (the unlock attempt): no login window, no
  // deletion, and the item follows what the store says.
  const int reads = services.refresh_reads;
  click(ITEMS.login);
  EXPECT_EQ(services.refresh_reads, reads + 1);
  EXPECT_EQ(services.logins_started, 0);
  EXPECT_EQ(services.clears, 0);
  // Still locked, the reread returns Locked again, so nothing is written.
  EXPECT_EQ(handler->login_state(), auth::LoginState::Locked);
  services.locked = false;
  // Unlocked, the reread finds the token and shows the logout text.
  click(ITEMS.login);
  EXPECT_EQ(menu.texts[ITEMS.login], "Выйти из аккаунта");
  EXPECT_TRUE(logged_in());

  // A logout that the locked keyring refuses keeps the token and says why.
  services.locked = true;
  // login_ is LoggedIn, so this calls log_out; the locked fake returns Locked without clearing the
  // token.
  click(ITEMS.login);
  EXPECT_EQ(services.clears, 1);
  EXPECT_EQ(services.token, "r1");
  EXPECT_EQ(menu.texts[ITEMS.login], "Связка ключей заблокирована — разблокировать…");
  EXPECT_EQ(handler->login_state(), auth::LoginState::Locked);
}

TEST_F(TrayHandler, FolderAndDashboardOpenTheirTargetsIgnoringFailures) {
  make(false);
  services.open_fails = true;
  menu.events = {ITEMS.folder, ITEMS.dashboard, 999 /* an item of no interest */};
  auto out = handler->on_event();
  EXPECT_FALSE(out.exit_code);
  // Both opens are attempted in order though each throws; the unknown id does nothing.
  EXPECT_EQ(services.opened,
            (std::vector<std::string>{"/home/u/Norv Drive", "https://norv.example/dashboard/"}));
  EXPECT_TRUE(services.sent.empty());
}

// --- the icon ---

struct Px {
  int r, g, b, a;
};
// Rows of 32 pixels with four bytes each, so (x, y) starts at byte (y × 32 + x) × 4.
Px pixel(int x, int y) {
  const auto& icon = tray_icon_rgba();
  const std::uint8_t* p = &icon[(y * 32 + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, RoundedGradientSquareWithCloudAndSlit) {
  // Corners are transparent, with partial alpha along the arc; the rest is opaque.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(x, y).a, 0);
  int partial = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) partial += pixel(x, y).a > 0 && pixel(x, y).a < 255;
  // Pixels such as (2, 0), about 3.81 from the centre with alpha about 0.69, are partial.
  EXPECT_GE(partial, 3);
  EXPECT_EQ(pixel(16, 0).a, 255);
  // Column 4 is outside the corner blocks, so it is opaque from the first row.
  EXPECT_EQ(pixel(4, 0).a, 255);
  EXPECT_EQ(pixel(0, 16).a, 255);

  // Rows are flat, top #1E6EEA, bottom #1552C4, and interpolated between.
  auto p0 = pixel(16, 0), p31 = pixel(16, 31), p15 = pixel(3, 15);
  EXPECT_EQ((std::tuple{p0.r, p0.g, p0.b}), (std::tuple{0x1E, 0x6E, 0xEA}));
  EXPECT_EQ((std::tuple{p31.r, p31.g, p31.b}), (std::tuple{0x15, 0x52, 0xC4}));
  // Column 3 at row 15 is outside every corner and the glyph, so it shows the plain row colour;
  // blue 234 − 38 × 15/31 ≈ 215.6 rounds to 216.
  EXPECT_NEAR(p15.b, 0xEA + (0xC4 - 0xEA) * 15 / 31.0, 1.0);
  EXPECT_NEAR(p15.g, 0x6E + (0x52 - 0x6E) * 15 / 31.0, 1.0);

  // White cloud: base, both lobes; half-bright bottom edge.
  for (auto [x, y] : {std::pair{12, 18}, {20, 18}, {11, 14}, {18, 12}, {21, 13}}) {
    auto p = pixel(x, y);
    EXPECT_EQ((std::tuple{p.r, p.g, p.b}), (std::tuple{255, 255, 255})) << x << "," << y;
  }
  // Row 21 has coverage 0.5, so it lies halfway between the row colour and white.
  auto edge = pixel(12, 21);
  EXPECT_GT(edge.b, pixel(3, 21).b);
  EXPECT_LT(edge.r, 255);

  // The slit: background colour in column 16 from row 15 to 21, softened beside it.
  for (int y = 15; y <= 21; ++y) {
    // Column 3 serves as the plain background of each row.
    auto s = pixel(16, y), bg = pixel(3, y);
    EXPECT_EQ((std::tuple{s.r, s.g, s.b}), (std::tuple{bg.r, bg.g, bg.b})) << y;
  }
  // (15, 18) is beside the slit, so its coverage is halved to 0.5.
  EXPECT_GT(pixel(15, 18).r, pixel(16, 18).r);
  EXPECT_LT(pixel(15, 18).r, 255);

  // A faint darker outline around the glyph.
  auto outline = pixel(9, 18), bg = pixel(3, 18);
  EXPECT_LT(outline.b, bg.b);
  EXPECT_GT(outline.b, bg.b / 2);
  // (8, 18) has no covered neighbour, the base starting two columns away.
  EXPECT_EQ(pixel(8, 18).b, bg.b);  // only one pixel wide
}

}  // namespace
}  // namespace norv::tray
