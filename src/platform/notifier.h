#pragma once
/// A file-system change notifier on inotify that watches folder trees recursively, folders
/// created later included. The only place that talks to inotify.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norv::notify {

/// One change as the notifier saw it.
struct Event {
  /// inotify mask bits of the change (for logs and tests; consumers need not look at it).
  uint32_t kind = 0;
  /// The paths concerned: usually one; a rename inside the watched tree carries the old and
  /// the new path; an overflow of the kernel queue carries none (anything may have changed).
  std::vector<std::filesystem::path> paths;
};

/// A problem while watching. `folder` is set when one folder of the tree could not be
/// watched (for example the system's watch limit was reached); the rest stays watched.
struct Failure {
  std::optional<std::filesystem::path> folder;
  std::string text;
};

using Item = std::variant<Event, Failure>;

class Notifier {
 public:
  /// Called on the notifier's own thread (and, for folders found while a watch is being
  /// added, on the caller's) with every event and failure. Must not block.
  using Handler = std::function<void(Item)>;
  /// Called once when the notifier stops delivering, on its own thread.
  using EndHandler = std::function<void()>;

  /// Opens inotify and starts the reading thread. Throws Error with the system's text.
  Notifier(Handler handler, EndHandler on_end = {});
  /// Stops all watching and waits for the reading thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Watches `folder` and every folder below it, now and as they are created or moved in.
  /// Files and folders found inside folders that appear later are reported as created, so
  /// nothing written before their watch existed goes unseen. Throws Error with the system's
  /// text when `folder` itself cannot be watched; a subfolder that cannot be watched is
  /// reported to the handler as a `Failure`.
  void watch_recursive(const std::filesystem::path& folder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::notify
