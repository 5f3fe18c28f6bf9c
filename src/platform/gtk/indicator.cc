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
constexpr const char* ICON_NAME = "norv-drive-tray";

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

}  // namespace

Indicator::Indicator(Menu& menu, const std::string& tooltip, const Icon& icon) : tooltip_(tooltip) {
  const std::filesystem::path dir = private_dir();
  icon_path_ = dir / (std::string(ICON_NAME) + ".png");
  write_png(icon_path_, icon.rgba, icon.width, icon.height);
  const IndicatorApi& api = load_api();
  GtkMenu* gtk_menu = GTK_MENU(menu.native());
  indicator_ = api.new_with_path("norv-drive", ICON_NAME, CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!indicator_) throw Error("the tray indicator could not be created");
  api.set_status(indicator_, STATUS_ACTIVE);
  api.set_menu(indicator_, gtk_menu);
}

Indicator::~Indicator() {
  if (indicator_) g_object_unref(indicator_);
}

void Indicator::set_tooltip(const std::string& text) { tooltip_ = text; }

}  // namespace norv::gui
