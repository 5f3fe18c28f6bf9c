/*
 * Filters file-system notifications by their final path component and turns what is left into
 * `SyncNow` requests. The notifier's handler pushes each item into a shared `WatchQueue`, which
 * drops events whose names match `WATCH_IGNORE` and keeps a run of relevant events as one count.
 * The watcher thread pops items from that queue and sends a request only when none is already
 * queued. `watch_thread` creates the notifier, then starts the recursive watch, then forwards
 * events. A failure in either of the first two steps prints a message and ends the thread.
 */
#include "sync/watcher.h"

#include "platform/ascii.h"

#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/error.h"

namespace norv::watcher {

namespace fs = std::filesystem;

namespace {

/// The last normal component of `p`; none when it ends in a root or "..".
std::optional<std::string> final_name(const fs::path& p) {
  // Holds the latest kept component. Empty, "." and "/" components are skipped, so "/s/a.tmp/."
  // yields "a.tmp" and "/s/a.tmp/" does too.
  std::optional<std::string> last;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  // ".." only matters as the final component: "/s/a.tmp/.." has no name and so counts as relevant.
  if (last && *last == "..") return std::nullopt;
  return last;
}

// True only when `lossy_utf8` returns the text unchanged.
bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

}  // namespace

bool ignored_name(std::string_view name) {
  // Lowercased once for every rule. Rules with `lowercased` false see the original name, so
  // ".~LOCK.report.odt#" is kept while "Thumbs.DB" is ignored.
  const std::string lower = ascii::lower(name);
  for (const IgnoreRule& rule : WATCH_IGNORE) {
    std::string_view subject = rule.lowercased ? std::string_view(lower) : name;
    switch (rule.test) {
      case IgnoreRule::Test::StartsWith:
        if (subject.starts_with(rule.text)) return true;
        break;
      case IgnoreRule::Test::Equals:
        if (subject == rule.text) return true;
        break;
      case IgnoreRule::Test::EndsWith:
        if (subject.ends_with(rule.text)) return true;
        break;
    }
  }
  return false;
}

bool relevant_path(const fs::path& path) {
  auto name = final_name(path);
  // A missing or non-UTF-8 name is never matched against the table, so "bad\xff.tmp" still causes
  // a pass.
  if (!name || !valid_utf8(*name)) return true;
  return !ignored_name(*name);
}

bool relevant(const notify::Event& event) {
  if (event.paths.empty()) return true;
  for (const auto& p : event.paths)
    if (relevant_path(p)) return true;
  return false;
}

void WatchQueue::push(notify::Item item) {
  {
    std::lock_guard lock(mu_);
    if (auto* event = std::get_if<notify::Event>(&item)) {
      if (!relevant(*event)) return;
      // Consecutive relevant events grow the back count. A failure in between starts a new count,
      // so order is kept: three events, a failure, then one event gives [3, failure, 1].
      if (!entries_.empty() && std::holds_alternative<std::size_t>(entries_.back()))
        ++std::get<std::size_t>(entries_.back());
      else
        entries_.emplace_back(std::size_t{1});
    } else {
      entries_.emplace_back(std::get<notify::Failure>(std::move(item)));
    }
  }
  // Notified after the lock is released, so the woken `pop` does not block at once on `mu_`.
  cv_.notify_one();
}

void WatchQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WatchQueue::pop(notify::Item& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !entries_.empty(); });
  // After `close`, the remaining entries are still handed out. False comes only when closed and
  // empty.
  if (entries_.empty()) return false;
  if (auto* count = std::get_if<std::size_t>(&entries_.front())) {
    // Each unit of a count leaves as a pathless event, which `relevant` accepts. A count of 2
    // takes two pops before its entry is removed.
    out = notify::Event{};
    if (--*count == 0) entries_.pop_front();
  } else {
    out = std::get<notify::Failure>(std::move(entries_.front()));
    entries_.pop_front();
  }
  return true;
}

size_t WatchQueue::size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Entry& entry : entries_) {
    const size_t* count = std::get_if<size_t>(&entry);
    // A count entry adds its count and a failure adds 1, so [1000, failure] gives 1001.
    n += count ? *count : 1;
  }
  return n;
}

void forward_events(WatchQueue& queue, engine::SignalSender& tx) {
  // Only the first failure that names a folder is printed. Failures without a folder are never
  // printed.
  bool folder_failure_told = false;
  notify::Item item;
  while (queue.pop(item)) {
    if (auto* failure = std::get_if<notify::Failure>(&item)) {
      // One line is enough: when the watch limit is reached, every further folder fails alike.
      if (failure->folder && !folder_failure_told) {
        folder_failure_told = true;
        std::cerr << "не удалось наблюдать за " << lossy_utf8(failure->folder->native()) << ": "
                  << failure->text << "\n";
      }
      continue;
    }
    // Only relevant events were queued. While a request is queued the pass that takes it will
    // see this change too; asking again would only queue a pass that finds nothing new.
    if (!tx.send_unless_queued(engine::Signal::SyncNow)) return;
  }
}

void watch_thread(fs::path sync_dir, engine::SignalSender tx) {
  // Shared with the handler, which runs on the notifier's thread.
  auto queue = std::make_shared<WatchQueue>();
  std::unique_ptr<notify::Notifier> notifier;
  try {
    // Both callbacks hold the shared queue. Because `notifier` is declared after `queue`, it is
    // destroyed first when this function returns.
    notifier = std::make_unique<notify::Notifier>(
        [queue](notify::Item item) { queue->push(std::move(item)); }, [queue] { queue->close(); });
  } catch (const Error& e) {
    std::cerr << "вотчер не запущен: " << e.message() << "\n";
    // Returning drops `tx`. In the missing-folder test the receiver then sees the channel closed.
    return;
  }
  try {
    notifier->watch_recursive(sync_dir);
  } catch (const Error& e) {
    std::cerr << "не удалось наблюдать за " << lossy_utf8(sync_dir.native()) << ": "
              << e.message() << "\n";
    return;
  }
  // Blocks until the queue is closed and drained, or until a send fails.
  forward_events(*queue, tx);
}

void spawn_watcher(fs::path sync_dir, engine::SignalSender tx) {
  try {
    // `std::thread` throws `std::system_error` when no thread can be started. Detaching means
    // nothing ever joins it.
    std::thread(watch_thread, std::move(sync_dir), std::move(tx)).detach();
  } catch (const std::system_error& e) {
    std::cerr << "вотчер не запущен: " << e.what() << "\n";
  }
}

}  // namespace norv::watcher
