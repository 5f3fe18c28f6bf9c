#pragma once
/// `STATUS`: the process-wide record of how background synchronisation is going. One writer
/// (the run loop's pass), one reader (the tray's menu handler).
#include <chrono>
#include <optional>
#include <string>

namespace norv::status {

enum class SyncPhase { Idle = 0, Syncing = 1, Synced = 2, Failed = 3 };

constexpr size_t STATUS_ERROR_MAX_CHARS = 80;

struct Snapshot {
  SyncPhase phase = SyncPhase::Idle;
  std::optional<std::chrono::steady_clock::time_point> last_ok;
  std::optional<std::string> last_error;
};

void mark_syncing();
void record_success();
void record_failure(const std::string& error_text);
Snapshot snapshot();

/// The first line of `text` (without a "\r" before its "\n"), cut to `max_chars` code points.
std::string first_line_cut(const std::string& text, size_t max_chars);

}  // namespace norv::status
