#include "drive/drive_commands.h"

#include <iostream>

#include "core/api.h"
#include "core/auth.h"
#include "drive/drive_pass.h"
#include "drive/recovery_code.h"
#include "platform/memory.h"

namespace norv::drive {

namespace {

/// The only time the user sees a new drive's code, so it is shown whether the rest of the pass
/// worked or not.
void show_new_code(const std::optional<std::string>& code) {
  if (!code) return;
  std::cout << "⚠ Новый диск Norv создан. СОХРАНИТЕ recovery-код (без него файлы не "
               "восстановить):\n   "
            << *code << "\n"
            << std::flush;
}

}  // namespace

void drive_sync_cmd(config::Config config) {
  // Chunk-sized buffers come and go for every piece; a fixed threshold keeps them in their own
  // mappings, returned at once, instead of letting them fragment the heap (glibc otherwise
  // raises the threshold after the first free and peak memory creeps up).
  memory::map_large_blocks_apart(1 << 20);
  const auth::Session session = auth::ensure_session(config);
  api::Api client(config.server_url, session.access);
  std::optional<std::string> new_code;
  DriveCounts counts;
  try {
    counts = sync_once(client, config::drive_dir(), new_code);
  } catch (...) {
    show_new_code(new_code);
    throw;
  }
  show_new_code(new_code);
  std::cout << "Norv Disk: ↓" << counts.down << " ↑" << counts.up << " =" << counts.same << "\n"
            << std::flush;
}

void drive_code_cmd(const std::optional<std::string>& code) {
  if (code) {
    store_code(*code);
    std::cout << "Recovery-код Norv Disk сохранён в связке ключей.\n" << std::flush;
    return;
  }
  // Read before anything is printed: a store error must not leave half a line on the terminal.
  const bool set = stored_code().has_value();
  std::cout << "Recovery-код: " << (set ? "задан" : "не задан (norv-drive drive-code <код>)")
            << "\n"
            << std::flush;
}

}  // namespace norv::drive
