#include <iostream>
#include <system_error>

#include "app/commands.h"
#include "core/api.h"
#include "core/auth.h"
#include "sync/baseline.h"
#include "sync/full_pass.h"

namespace norv::engine {

void sync_cmd(config::Config config) {
  auth::Session session = auth::ensure_session(config);
  api::Api api(config.server_url, session.access);
  std::error_code ec;
  const bool existed = std::filesystem::exists(config.sync_dir, ec);
  std::filesystem::path root = config.ensure_sync_dir();
  baseline::Baseline baseline = baseline::Baseline::load(root);
  if (!existed) baseline.hold_deletions();
  SyncStats stats = sync_once(api, root, baseline);
  std::cout << format_stats(stats) << "\n" << std::flush;
}

}  // namespace norv::engine
