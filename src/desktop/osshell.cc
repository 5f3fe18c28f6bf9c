/*
 * Reports the FUSE-based integration this build would use and refuses to make a sync root;
 * osshell_cmd routes a sub-word either to printing the status or to a message on standard error
 * followed by an exit with code 1 or 2.
 */
#include "desktop/osshell.h"

#include <iostream>

#include "base/error.h"
#include "platform/process.h"

namespace norv::osshell {

std::string_view name(ShellKind kind) {
  switch (kind) {
    case ShellKind::WindowsCloudFiles: return "WindowsCloudFiles";
    case ShellKind::LinuxFuse: return "LinuxFuse";
    // Falls through to the shared return, which also covers values outside the enum.
    case ShellKind::Unsupported: break;
  }
  return "Unsupported";
}

std::string status() {
  return "ОС: Linux — доступен FUSE (нужен пакет fuse3).\n"
         "Статус: каркас готов, нативная реализация — фаза D-10.L (libfuse3).";
}

SyncRoot make_sync_root() {
  throw Error("OS-shell (" + std::string(name(CURRENT_KIND)) +
              ") ещё не реализован в этой сборке — см. docs/PLAN-OS-SHELL.md. Пока используйте "
              "обычный режим `norv-drive run` (полное зеркало папки).");
}

void osshell_cmd(const std::optional<std::string>& sub_word) {
  if (!sub_word || *sub_word == "status") {
    std::cout << status() << "\n";
    return;
  }
  if (*sub_word == "register") {
    try {
      make_sync_root();
    } catch (const Error& e) {
      std::cerr << e.message() << "\n";
    }
    // The exit follows whether or not an Error was caught.
    process::exit_now(1);
  }
  if (*sub_word == "connect") {
    std::cerr << "osshell connect доступен только в сборке `NORV_OSSHELL` на Windows.\n";
    process::exit_now(1);
  }
  std::cerr << "osshell: неизвестно «" << lossy_utf8(*sub_word) << "» (status|register|connect)\n";
  process::exit_now(2);
}

}  // namespace norv::osshell
