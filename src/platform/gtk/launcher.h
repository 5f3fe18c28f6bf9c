#pragma once
/// Opening folders and URLs with the user's default application.
#include <string>

namespace norv::gui {

/// Opens `target` (a local path or a URL) with the default application: runs xdg-open and
/// waits for it, or asks GIO when xdg-open is not on PATH. Returns when the launcher has
/// finished; throws Error when it fails or exits with a code other than 0.
void open_default(const std::string& target);

}  // namespace norv::gui
