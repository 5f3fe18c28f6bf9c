/*
 * Runs one full pass: a session, an API client with its access token, the sync folder and its
 * baseline (which throws if unreadable), then sync_once, whose counters are printed on one line.
 */
#include "sync/sync_cmd.h"

#include <iostream>

#include "core/api.h"
#include "core/auth.h"
#include "sync/full_pass.h"
#include "sync/sync_folder.h"

namespace norv::engine {

void sync_cmd(config::Config config) {
  auth::Session session = auth::ensure_session(config);
  api::Api api(config.server_url, session.access);
  const SyncFolder folder = SyncFolder::open(config);
  baseline::Baseline baseline = folder.load_baseline();
  SyncStats stats = sync_once(api, folder.path(), baseline);
  std::cout << format_stats(stats) << "\n" << std::flush;
}

}  // namespace norv::engine
