#pragma once
/// The file watcher: turns changes in the sync folder into `SyncNow` requests for the run
/// loop. It keeps at most one request queued at a time; the loop's wait and drain merge
/// bursts into one pass.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <variant>

#include "platform/notifier.h"
#include "sync/signal_channel.h"

namespace norv::watcher {

/// One line of the rule for file names that cause no pass.
struct IgnoreRule {
  enum class Test { StartsWith, Equals, EndsWith };
  Test test;
  std::string_view text;
  bool lowercased;  ///< compared with the ASCII-lowercased name, else with the name as it is
};

inline constexpr IgnoreRule WATCH_IGNORE[] = {
    {IgnoreRule::Test::StartsWith, "~$", false},
    {IgnoreRule::Test::StartsWith, "._", false},
    {IgnoreRule::Test::StartsWith, ".~lock.", false},
    {IgnoreRule::Test::StartsWith, "~wrl", true},
    {IgnoreRule::Test::StartsWith, "~wrd", true},
    {IgnoreRule::Test::Equals, ".ds_store", true},
    {IgnoreRule::Test::Equals, "thumbs.db", true},
    {IgnoreRule::Test::Equals, "desktop.ini", true},
    {IgnoreRule::Test::EndsWith, "~", true},
    {IgnoreRule::Test::EndsWith, ".swp", true},
    {IgnoreRule::Test::EndsWith, ".swo", true},
    {IgnoreRule::Test::EndsWith, ".swx", true},
    {IgnoreRule::Test::EndsWith, ".tmp", true},
    {IgnoreRule::Test::EndsWith, ".crdownload", true},
    {IgnoreRule::Test::EndsWith, ".part", true},
};

/// Whether a final file name matches a line of `WATCH_IGNORE` (editor locks, temporary and
/// partial downloads, desktop metadata). Only A to Z are lowercased.
bool ignored_name(std::string_view name);

/// A path causes a pass unless its final name is valid UTF-8 and ignored; a path without a
/// final name (a root, "..") always does. Parent folders are not looked at.
bool relevant_path(const std::filesystem::path& path);

/// An event without paths is relevant; otherwise at least one of its paths must be.
bool relevant(const notify::Event& event);

/// The unbounded queue from the notifier's handler to the watcher thread, so the handler
/// never waits while the watcher blocks on a full `Signal` channel.
///
/// While the watcher waits on a channel full of other signals during a long pass (the first
/// pull of a large folder) the backlog can reach tens of thousands of events, so the queue
/// keeps only what the watcher acts on: events that are not relevant are dropped on the way
/// in, and a run of relevant events is kept as its count and handed out as that many events
/// without paths (each still relevant). Failures are kept as they came, in order with the
/// events.
class WatchQueue {
 public:
  void push(notify::Item item);
  /// The notifier will deliver nothing more; `pop` reports that once the queue is empty.
  void close();
  /// Waits for the next item; false when closed and empty.
  bool pop(notify::Item& out);
  /// Items not taken yet (events that are not relevant were never kept).
  size_t size() const;

 private:
  /// A number of relevant events, or one failure.
  using Entry = std::variant<std::size_t, notify::Failure>;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  bool closed_ = false;
};

/// The watcher thread's forwarding: a `SyncNow` for each relevant event that finds none
/// queued (a queued one stands for it), until the queue closes or a send fails because the
/// run loop has ended. A folder that could not be watched is printed once (the first such
/// failure); other notifier failures are dropped.
void forward_events(WatchQueue& queue, engine::SignalSender& tx);

/// The watcher thread's body: creates the notifier, watches `sync_dir` recursively (relative
/// to the working directory when relative) and forwards events. Start-up failures are printed
/// ("вотчер не запущен: {}", "не удалось наблюдать за {}: {}") and end it. Returning drops `tx`.
void watch_thread(std::filesystem::path sync_dir, engine::SignalSender tx);

/// Starts `watch_thread` on a detached thread and returns at once. When no thread can be
/// started this is printed like a notifier that cannot start, and `tx` is dropped.
void spawn_watcher(std::filesystem::path sync_dir, engine::SignalSender tx);

}  // namespace norv::watcher
