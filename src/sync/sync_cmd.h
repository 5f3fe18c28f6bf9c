#pragma once
/// The `sync` command.
#include "core/config.h"

namespace norv::engine {

/// One full document pass and its counter line: a session, the sync folder (made when
/// missing) and its baseline, `sync_once`, then "↓{} ↑{} ✕{} ⌫{} ⚠{} (={})". The first failing
/// step's error is thrown; nothing else is printed.
void sync_cmd(config::Config config);

}  // namespace norv::engine
