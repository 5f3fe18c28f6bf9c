// The two command words of the encrypted drive: `drive-code` and `drive-sync`.
#include <iostream>

#include "app/commands.h"
#include "core/api.h"
#include "core/auth.h"
#include "drive/drive_pass.h"
#include "drive/recovery_code.h"

namespace norv::drive {

void drive_sync_cmd(config::Config config) {
  const auth::Session session = auth::ensure_session(config);
  api::Api client(config.server_url, session.access);
  std::optional<std::string> new_code;
  DriveCounts counts = sync_once(client, config::drive_dir(), new_code);
  if (new_code)
    std::cout << "⚠ Новый диск Norv создан. СОХРАНИТЕ recovery-код (без него файлы не "
                 "восстановить):\n   "
              << *new_code << "\n";
  std::cout << "Norv Disk: ↓" << counts.down << " ↑" << counts.up << " =" << counts.same << "\n"
            << std::flush;
}

void drive_code_cmd(const std::optional<std::string>& code) {
  if (code) {
    store_code(*code);
    std::cout << "Recovery-код Norv Disk сохранён в связке ключей.\n" << std::flush;
    return;
  }
  std::cout << "Recovery-код: "
            << (stored_code() ? "задан" : "не задан (norv-drive drive-code <код>)") << "\n"
            << std::flush;
}

}  // namespace norv::drive
