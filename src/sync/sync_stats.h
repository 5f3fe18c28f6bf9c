#pragma once
/// The six counters of a document pass.
#include <cstdint>
#include <string>

namespace norv::engine {

struct SyncStats {
  uint64_t pulled = 0;
  uint64_t pushed = 0;
  uint64_t removed_local = 0;
  uint64_t deleted_remote = 0;
  uint64_t conflicts = 0;
  uint64_t up_to_date = 0;
  bool operator==(const SyncStats&) const = default;
};

/// "↓{} ↑{} ✕{} ⌫{} ⚠{} (={})" with the counters in field order (no newline).
std::string format_stats(const SyncStats& stats);

}  // namespace norv::engine
