#pragma once
/// A top-level window of the desktop toolkit.
#include <functional>
#include <memory>
#include <string>

namespace norv::gui {

struct WindowSettings {
  std::string title;
  int width = 0;   ///< initial content size, logical pixels
  int height = 0;
  bool resizable = true;
};

/// A decorated, closable top-level window, shown as soon as it is made. The event loop must
/// exist first.
class Window {
 public:
  explicit Window(const WindowSettings& settings);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  /// `on_close` runs on the loop's thread when the user or the window manager asks to close
  /// the window. The window is kept: the callback decides.
  void on_close_request(std::function<void()> on_close);

  /// The GtkWindow, for the other layers of this library.
  void* native() const;

  struct Impl;  // public for the toolkit callbacks of its source file

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::gui
