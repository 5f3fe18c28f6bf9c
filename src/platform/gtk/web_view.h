#pragma once
/// A web view inside a window, showing one page given as text, with a one-way message channel
/// from that page to the native side.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/window.h"

namespace norv::gui {

class WebView {
 public:
  using MessageHandler = std::function<void(const std::string& text)>;

  /// Builds a web view filling `window`, loads `html` (no base address) and takes the keyboard
  /// focus. The page gets a frozen, read-only `window.<channel>` whose `postMessage(x)` hands
  /// `x`, as text, to `on_message` on the loop's thread. The view stays on that page: every
  /// other navigation (links, scripts, dropped links and files, new windows) is refused, and
  /// messages from anything but the page's top frame are dropped.
  /// Throws Error with the layer's own text when the view cannot be built.
  WebView(Window& window, std::string_view html, std::string channel, MessageHandler on_message);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  /// Runs `script` in the page, ignoring its outcome. Before the page has loaded, scripts are
  /// kept and run in order once it has.
  void run_script(std::string script);

  /// Like `run_script`, then hands the script's value as text to `done` (none when the script
  /// failed or its value has no text form).
  void evaluate(std::string script, std::function<void(std::optional<std::string>)> done);

  /// The address of the page now shown.
  std::string uri() const;

  /// True once the given page has loaded.
  bool loaded() const;

  struct Impl;  // public for the toolkit callbacks of its source file

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::gui
