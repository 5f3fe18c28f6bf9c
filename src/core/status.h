#pragma once
/// `STATUS`: the process-wide record of how background synchronisation is going. One writer
/// (the run loop's pass), one reader (the tray's menu handler).
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace norv::status {

enum class SyncPhase { Idle = 0, Syncing = 1, Synced = 2, Failed = 3 };

constexpr size_t STATUS_ERROR_MAX_CHARS = 80;

struct Status {
  SyncPhase phase = SyncPhase::Idle;
  /// End of the last successful pass; comparable only with other steady_clock readings.
  std::optional<std::chrono::steady_clock::time_point> last_ok;
  /// First line (at most 80 code points) of the last failure; none after a success.
  std::optional<std::string> last_error;
};
using Snapshot = Status;

/// A `Status` behind one mutex with a damaged mark: when an exception escapes while the lock
/// is held, the record may be half-written, so from then on writes are skipped and snapshots
/// report a fresh `Idle` record. The mark is never cleared.
class SharedStatus {
 public:
  void mark_syncing();
  void record_success();
  void record_failure(const std::string& error_text);
  /// All three fields copied under one holding of the lock.
  Status snapshot() const;

  /// Runs `f` on the record while holding the lock; an exception escaping `f` damages the
  /// lock and is rethrown. Skips `f` when the lock is already damaged.
  void update(const std::function<void(Status&)>& f);
  bool damaged() const;

 private:
  mutable std::mutex mutex_;
  mutable bool damaged_ = false;
  Status value_;
};

/// The single instance, created on first use and never destroyed.
SharedStatus& shared();
/// Another name for `shared()`, as the rest of the program calls the record.
extern SharedStatus& STATUS;

void mark_syncing();
void record_success();
void record_failure(const std::string& error_text);
Snapshot snapshot();

/// The first line of `text` (without a "\r" before its "\n"), cut to `max_chars` code points.
std::string first_line_cut(const std::string& text, size_t max_chars);

}  // namespace norv::status
