/*
 * Renders the counters as one line; for example, pulled 3, pushed 1, the rest 0 and 10 up to date
 * gives "↓3 ↑1 ✕0 ⌫0 ⚠0 (=10)".
 */
#include "sync/sync_stats.h"

namespace norv::engine {

std::string format_stats(const SyncStats& s) {
  using std::to_string;
  return "↓" + to_string(s.pulled) + " ↑" + to_string(s.pushed) + " ✕" + to_string(s.removed_local) +
         " ⌫" + to_string(s.deleted_remote) + " ⚠" + to_string(s.conflicts) + " (=" +
         to_string(s.up_to_date) + ")";
}

}  // namespace norv::engine
