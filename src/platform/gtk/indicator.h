#pragma once
/// The tray indicator: an icon with a menu in the desktop's notification area, through the
/// application-indicator library found at run time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/menu.h"

typedef struct _GDBusConnection GDBusConnection;

namespace norv::gui {

struct Icon {
  std::vector<std::uint8_t> rgba;  ///< rows from the top, RGBA, alpha not premultiplied
  int width = 0;
  int height = 0;
};

class Indicator {
 public:
  /// Shows `icon` with `menu` (built into widgets here). The icon is written as a PNG into
  /// the process's private folder, because the indicator takes icons by path. Throws Error
  /// when the icon's byte count is not width × height × 4, when the file cannot be written,
  /// or when neither libayatana-appindicator3.so.1 nor libappindicator3.so.1 can be loaded;
  /// the private folder is removed then.
  Indicator(Menu& menu, const std::string& tooltip, const Icon& icon);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  /// Accepted and kept; application indicators show no tooltips.
  void set_tooltip(const std::string& text);
  const std::string& tooltip() const { return tooltip_; }
  /// The PNG file handed to the indicator.
  const std::filesystem::path& icon_path() const { return icon_path_; }

 private:
  // The indicator library can lose its registration with the desktop's notifier watcher:
  // when its bus connection arrives after the watcher's name, it never registers and the icon
  // never shows. While a watcher is on the bus and the library has not reported a
  // registration, the item is registered here, on the same connection and object path.
  static void on_connection_changed(void* indicator, int connected, void* self);
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, void* self);
  static void on_watcher_vanished(GDBusConnection*, const char*, void* self);
  static int on_registration_due(void* self);
  void arm_registration_check();
  void disarm_registration_check();
  void register_item();

  void* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned watch_id_ = 0;
  unsigned check_timer_ = 0;
  bool watcher_present_ = false;
  bool registered_ = false;
  std::string item_path_;
  std::string tooltip_;
  std::filesystem::path icon_path_;
};

}  // namespace norv::gui
