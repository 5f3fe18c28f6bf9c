// The entry point of the GUI library: the one symbol the executable looks up.
#include "desktop/gui/gui_library.h"

#include "desktop/gui/login_window.h"
#include "desktop/gui/tray.h"

extern "C" __attribute__((visibility("default"))) const norv::gui_library::Library*
norv_gui_library_v1() {
  static const norv::gui_library::Library library{
      norv::gui_library::layout_tag(),
      &norv::tray::tray_cmd,
      &norv::login_gui::run_login_window,
  };
  return &library;
}
