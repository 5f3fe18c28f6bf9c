/*
 * Pins the exact status text, the printed kind names, and the error make_sync_root throws: a
 * single message naming the current kind.
 */
#include "desktop/osshell.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace norv::osshell {
namespace {

TEST(OsShell, StatusIsTwoLinesWithoutAFinalLineFeed) {
  EXPECT_EQ(status(),
            "ОС: Linux — доступен FUSE (нужен пакет fuse3).\n"
            "Статус: каркас готов, нативная реализация — фаза D-10.L (libfuse3).");
}

TEST(OsShell, KindsPrintTheirNames) {
  EXPECT_EQ(name(ShellKind::WindowsCloudFiles), "WindowsCloudFiles");
  EXPECT_EQ(name(ShellKind::LinuxFuse), "LinuxFuse");
  EXPECT_EQ(name(ShellKind::Unsupported), "Unsupported");
}

TEST(OsShell, MakingASyncRootFailsWithOneMessageNamingTheKind) {
  try {
    make_sync_root();
    // Reached only if no exception was thrown; an exception of any type other than Error escapes
    // and fails the test too.
    FAIL() << "a sync root was made";
  } catch (const Error& e) {
    EXPECT_EQ(e.messages().size(), 1u);
    EXPECT_EQ(e.message(),
              "OS-shell (LinuxFuse) ещё не реализован в этой сборке — см. docs/PLAN-OS-SHELL.md. "
              "Пока используйте обычный режим `norv-drive run` (полное зеркало папки).");
  }
}

}  // namespace
}  // namespace norv::osshell
