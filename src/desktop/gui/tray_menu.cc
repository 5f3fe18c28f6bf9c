/*
 * Draws the tray icon once into a cached 32 × 32 RGBA array and turns sync snapshots and login
 * states into menu texts for MenuHandler. The event loop calls on_event again and again: each call
 * rewrites the status line and tooltip only when the composed line changed, rereads the login
 * state on every fifteenth call, then drains the queued menu activations through handle. Service
 * failures are swallowed, and a quit is reported through the returned outcome.
 */
#include "desktop/gui/tray_menu.h"

#include <algorithm>
#include <cmath>

namespace norv::tray {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb TOP{0x1E, 0x6E, 0xEA};
constexpr Rgb BOTTOM{0x15, 0x52, 0xC4};

// Linear blend from TOP at row 0 to BOTTOM at row 31, each channel rounded; row 15 gives t = 15/31
// ≈ 0.484 and red 30 + (21 − 30) × 0.484 ≈ 25.6, so 26.
Rgb row_colour(int y) {
  double t = y / 31.0;
  return {std::round(TOP.r + (BOTTOM.r - TOP.r) * t), std::round(TOP.g + (BOTTOM.g - TOP.g) * t),
          std::round(TOP.b + (BOTTOM.b - TOP.b) * t)};
}

// Coverage of the rounded square (radius 4) at a pixel, smoothed over one pixel.
double square_alpha(int x, int y) {
  constexpr double R = 4.0;
  // Only the 4 × 4 corner blocks get an arc centre; every other pixel is opaque. Pixel (0, 0) lies
  // about 4.95 from centre (4, 4), so 4 − 4.95 + 0.5 clamps to 0, while (2, 0), about 3.81 away,
  // gets 0.69.
  double cx = x < 4 ? R : (x >= 28 ? 32 - R : -1);
  double cy = y < 4 ? R : (y >= 28 ? 32 - R : -1);
  if (cx < 0 || cy < 0) return 1.0;
  double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
  return std::clamp(R - d + 0.5, 0.0, 1.0);
}

bool in_slit_rows(int y) { return y >= 15 && y <= 21; }

// How white the cloud glyph makes a pixel, 0 to 1.
double glyph(int x, int y) {
  double g = 0;
  if (y >= 15 && y <= 20 && x >= 10 && x <= 22) g = 1;                     // base
  if (y == 21 && x >= 10 && x <= 22) g = 0.5;                               // its soft bottom edge
  if (y >= 14 && y <= 15 && x >= 10 && x <= 15) g = (x == 10 && y == 14) ? 0.5 : 1;  // small lobe
  if (y >= 12 && y <= 14 && x >= 14 && x <= 22) {                           // large lobe
    bool corner = y == 12 && (x == 14 || x == 22);
    g = std::max(g, corner ? 0.5 : 1.0);
  }
  // The slit is cut last, after all lobes: column 16 is cleared over rows 15–21 and its two
  // neighbours halved, so (15, 21) falls from 0.5 to 0.25.
  if (in_slit_rows(y)) {
    if (x == 16) g = 0;
    if (x == 15 || x == 17) g *= 0.5;
  }
  return g;
}

std::array<std::uint8_t, TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4> draw_icon() {
  std::array<std::uint8_t, TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4> px{};
  auto is_slit = [](int x, int y) { return x == 16 && in_slit_rows(y); };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      Rgb c = row_colour(y);
      double g = glyph(x, y);
      // A glyph pixel moves toward white in proportion to its coverage: g = 0.5 lands halfway
      // between the row colour and 255.
      if (g > 0) {
        c = {c.r + (255 - c.r) * g, c.g + (255 - c.g) * g, c.b + (255 - c.b) * g};
      } else if (!is_slit(x, y)) {
        // Uncovered pixels other than the slit are darkened to 85 % when any pixel of their 3 × 3
        // block has coverage outside the slit, giving a one-pixel outline; the slit keeps the
        // plain background.
        bool edge = false;
        for (int dy = -1; dy <= 1 && !edge; ++dy) {
          for (int dx = -1; dx <= 1 && !edge; ++dx) {
            int nx = x + dx, ny = y + dy;
            if (nx >= 0 && nx < 32 && ny >= 0 && ny < 32 && glyph(nx, ny) > 0 && !is_slit(nx, ny)) {
              edge = true;
            }
          }
        }
        if (edge) c = {c.r * 0.85, c.g * 0.85, c.b * 0.85};
      }
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(c.r));
      p[1] = static_cast<std::uint8_t>(std::lround(c.g));
      p[2] = static_cast<std::uint8_t>(std::lround(c.b));
      p[3] = static_cast<std::uint8_t>(std::lround(square_alpha(x, y) * 255));
    }
  }
  return px;
}

}  // namespace

const std::array<std::uint8_t, TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4>& tray_icon_rgba() {
  static const auto icon = draw_icon();
  return icon;
}

std::string age_text(std::chrono::seconds elapsed) {
  // Negative spans count as zero; each bucket truncates, so 75 s gives 1 minute and 3599 s gives
  // 59 minutes.
  long long s = std::max<long long>(elapsed.count(), 0);
  if (s < 10) return "только что";
  if (s < 60) return std::to_string(s) + " с назад";
  if (s < 3600) return std::to_string(s / 60) + " мин назад";
  if (s < 86400) return std::to_string(s / 3600) + " ч назад";
  return std::to_string(s / 86400) + " дн назад";
}

std::string status_line(const status::Snapshot& snapshot, bool paused,
                        std::chrono::steady_clock::time_point now) {
  if (paused) return "⏸ Пауза";
  switch (snapshot.phase) {
    case status::SyncPhase::Idle:
      return "Norv Drive · готов";
    case status::SyncPhase::Syncing:
      return "↑↓ Синхронизирую…";
    case status::SyncPhase::Synced: {
      std::string age = "только что";
      if (snapshot.last_ok) {
        // A success stamped after now counts as zero seconds rather than a negative age; without
        // any stamp the zero-age text is used.
        auto elapsed = now < *snapshot.last_ok
                           ? std::chrono::seconds(0)
                           : std::chrono::duration_cast<std::chrono::seconds>(now - *snapshot.last_ok);
        age = age_text(elapsed);
      }
      return "✓ В синхроне · " + age;
    }
    case status::SyncPhase::Failed:
      return "⚠ " + snapshot.last_error.value_or("ошибка");
  }
  return "Norv Drive · готов";
}

std::string tooltip_text(const status::Snapshot& snapshot) {
  switch (snapshot.phase) {
    case status::SyncPhase::Syncing:
      return "Norv Drive — синхронизирую…";
    case status::SyncPhase::Failed:
      return "Norv Drive — проблема: " + snapshot.last_error.value_or("");
    default:
      return TOOLTIP_IDLE;
  }
}

const char* login_text(auth::LoginState state) {
  switch (state) {
    case auth::LoginState::LoggedIn:
      return LOGGED_IN_TEXT;
    case auth::LoginState::Locked:
      return LOCKED_TEXT;
    case auth::LoginState::LoggedOut:
      break;
  }
  return LOGGED_OUT_TEXT;
}

auth::LoginState read_login_state(TrayServices& services) {
  try {
    return services.login_state();
  } catch (...) {
    return auth::LoginState::LoggedOut;  // silently; a locked keyring is not such a failure
  }
}

MenuHandler::MenuHandler(MenuPort& menu, IndicatorPort& indicator, TrayServices& services,
                         MenuItems items, std::filesystem::path sync_dir, auth::LoginState login)
    : menu_(menu),
      indicator_(indicator),
      services_(services),
      items_(items),
      sync_dir_(std::move(sync_dir)),
      login_(login) {}

void MenuHandler::show_login(auth::LoginState state) {
  if (state == login_) return;
  login_ = state;
  menu_.set_text(items_.login, login_text(login_));
}

HandlerOutcome MenuHandler::on_event() {
  HandlerOutcome outcome{services_.now() + HANDLER_PERIOD, std::nullopt};

  status::Snapshot snapshot;
  try {
    snapshot = services_.snapshot();
  } catch (...) {
    snapshot = {};
  }
  // Composed before the queued events are handled, so a pause chosen during this call shows only
  // on the next one.
  std::string line = status_line(snapshot, paused_, services_.now());
  // cached_status_ starts empty and no composed line is empty, so the first call writes both
  // texts; the tooltip changes only with the line, so a phase change while paused leaves it as it
  // was.
  if (line != cached_status_) {
    menu_.set_text(items_.status, line);
    indicator_.set_tooltip(tooltip_text(snapshot));
    cached_status_ = std::move(line);
  }

  ++calls_;  // unsigned: wraps at 2^32
  // Calls 15, 30, 45 … reread the state; as 2^32 mod 15 is 1, the last call before the wrap and
  // the first after it both check.
  if (calls_ % LOGIN_CHECK_EVERY == 0) show_login(read_login_state(services_));

  while (auto item = menu_.next_event()) handle(*item, outcome);
  return outcome;
}

void MenuHandler::handle(ItemId item, HandlerOutcome& outcome) {
  if (item == items_.login) {
    // A failing log_out shows the logged-out state; a Locked result from log_out shows as locked.
    if (login_ == auth::LoginState::LoggedIn) {
      auth::LoginState after = auth::LoginState::LoggedOut;
      try {
        after = services_.log_out();
      } catch (...) {
        // Any other store failure is ignored: the item offers a login from now on.
      }
      show_login(after);
    } else if (login_ == auth::LoginState::Locked) {
      // Asks the Secret Service to unlock; the item then shows what the store says.
      show_login(read_login_state(services_));
    } else {
      // The periodic check notices a successful login; nothing to wait for here.
      try {
        // login_ stays as it is; only the periodic reread reflects a finished login, so repeated
        // choices each start another window.
        services_.start_login_window();
      } catch (...) {
      }
    }
  } else if (item == items_.sync) {
    if (!paused_) {
      try {
        services_.send_sync_now();
      } catch (...) {
      }
    }
  } else if (item == items_.pause) {
    // Reads the tick the toolkit already set instead of toggling, so the flag follows the menu's
    // own state.
    paused_ = menu_.is_checked(items_.pause);
  } else if (item == items_.folder) {
    try {
      services_.open(sync_dir_.string());
    } catch (...) {
    }
  } else if (item == items_.dashboard) {
    try {
      services_.open(DASHBOARD_URL);
    } catch (...) {
    }
  } else if (item == items_.quit) {
    // Once the run loop has the Quit, the sync thread may end the process before this thread
    // does: the tray's files go first.
    try {
      services_.remove_own_files();
    } catch (...) {
    }
    try {
      services_.send_quit();
    } catch (...) {
    }
    // Set even when the send failed, so the tray can quit after the sync thread is gone; later
    // events in the same queue are still handled.
    outcome.exit_code = 0;
  }
}

}  // namespace norv::tray
