#include "platform/gtk/indicator.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include "base/error.h"
#include "platform/gtk/png.h"
#include "platform/gtk/private_dir.h"

namespace norv::gui {

namespace {

// The few calls of the indicator library, with its enums as ints; both libraries share them.
struct IndicatorApi {
  void* (*new_with_path)(const char* id, const char* icon_name, int category, const char* path);
  void (*set_status)(void* self, int status);
  void (*set_menu)(void* self, GtkMenu* menu);
};
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;
constexpr const char* INDICATOR_ID = "norv-drive";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// How long the library has to register before the item is registered from here.
constexpr unsigned REGISTRATION_GRACE_MS = 3000;

// The object path the indicator library exports its item at: its fixed prefix and the id with
// every character other than a letter or digit replaced by '_'.
std::string item_path_for(const char* id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (const char* c = id; *c; ++c) path += g_ascii_isalnum(*c) ? *c : '_';
  return path;
}

const IndicatorApi& load_api() {
  static IndicatorApi api{};
  static bool loaded = false;
  if (loaded) return api;
  void* lib = nullptr;
  std::string errors;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    if (!errors.empty()) errors += "; ";
    errors += dlerror();
  }
  if (!lib) throw Error("no application indicator library could be loaded: " + errors);
  api.new_with_path = reinterpret_cast<decltype(api.new_with_path)>(dlsym(lib, "app_indicator_new_with_path"));
  api.set_status = reinterpret_cast<decltype(api.set_status)>(dlsym(lib, "app_indicator_set_status"));
  api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
  if (!api.new_with_path || !api.set_status || !api.set_menu) {
    throw Error("the application indicator library lacks the calls it needs");
  }
  loaded = true;
  return api;
}

// When the watcher refuses the item, the library falls back to a status icon and looks for the
// icon folder, as it resolves it, in the default theme's search path; where the folder is
// missing, that scan reads on past the end of the list, which can run off the heap. With the
// folder already there the scan stops at it.
void put_on_icon_search_path(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
  if (ec) resolved = dir;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = resolved == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, resolved.c_str());
}

}  // namespace

Indicator::Indicator(Menu& menu, const std::string& tooltip, const Icon& icon) : tooltip_(tooltip) {
  const std::filesystem::path dir = private_dir();
  icon_path_ = dir / ICON_FILE;
  const IndicatorApi* loaded = nullptr;
  try {
    write_png(icon_path_, icon.rgba, icon.width, icon.height);
    loaded = &load_api();
  } catch (...) {
    // The process ends with this error: the icon's folder must not outlive it.
    remove_private_dir();
    throw;
  }
  const IndicatorApi& api = *loaded;
  GtkMenu* gtk_menu = GTK_MENU(menu.native());
  // The session bus is connected before the library asks for it, so that its connection is
  // most likely ready before the watcher's name is seen; the watch below covers the rest.
  // Without a session bus the library shows nothing either; the tray still runs.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  item_path_ = item_path_for(INDICATOR_ID);
  put_on_icon_search_path(dir);
  indicator_ = api.new_with_path(INDICATOR_ID, ICON_NAME, CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!indicator_) {
    if (bus_) g_object_unref(bus_);
    remove_private_dir();
    throw Error("the tray indicator could not be created");
  }
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
  api.set_status(indicator_, STATUS_ACTIVE);
  api.set_menu(indicator_, gtk_menu);
  if (bus_) {
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        reinterpret_cast<GBusNameAppearedCallback>(on_watcher_appeared),
        reinterpret_cast<GBusNameVanishedCallback>(on_watcher_vanished), this, nullptr);
  }
}

Indicator::~Indicator() {
  disarm_registration_check();
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (bus_) g_object_unref(bus_);
}

void Indicator::on_connection_changed(void*, int connected, void* self) {
  auto* me = static_cast<Indicator*>(self);
  me->registered_ = connected != 0;
  if (me->registered_) me->disarm_registration_check();
}

void Indicator::on_watcher_appeared(GDBusConnection*, const char*, const char*, void* self) {
  auto* me = static_cast<Indicator*>(self);
  me->watcher_present_ = true;
  if (!me->registered_) me->arm_registration_check();
}

void Indicator::on_watcher_vanished(GDBusConnection*, const char*, void* self) {
  auto* me = static_cast<Indicator*>(self);
  me->watcher_present_ = false;
  me->registered_ = false;
  me->disarm_registration_check();
}

void Indicator::arm_registration_check() {
  disarm_registration_check();
  check_timer_ = g_timeout_add(REGISTRATION_GRACE_MS, reinterpret_cast<GSourceFunc>(on_registration_due), this);
}

void Indicator::disarm_registration_check() {
  if (check_timer_) g_source_remove(check_timer_);
  check_timer_ = 0;
}

int Indicator::on_registration_due(void* self) {
  auto* me = static_cast<Indicator*>(self);
  me->check_timer_ = 0;
  if (me->watcher_present_ && !me->registered_) me->register_item();
  return G_SOURCE_REMOVE;
}

void Indicator::register_item() {
  // The same call the library makes: the watcher takes the sender's name with the path.
  g_dbus_connection_call(bus_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

void Indicator::set_tooltip(const std::string& text) { tooltip_ = text; }

}  // namespace norv::gui
