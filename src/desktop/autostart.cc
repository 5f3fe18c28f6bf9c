#include "desktop/autostart.h"

#include <iostream>

#include "base/error.h"
#include "platform/dirs.h"
#include "platform/disk.h"
#include "platform/process.h"

namespace norv::autostart {

namespace fs = std::filesystem;

namespace imp {

fs::path desktop_path() {
  auto base = dirs::config_home();
  if (!base) throw Error("no base dirs");
  return *base / "autostart" / "norv-drive.desktop";
}

std::string quote_exec_arg(std::string_view program) {
  // Two layers of escaping: the Exec rules for a quoted argument (backslash before `"`, "`",
  // "$" and "\"), then the string-value rules, which double every backslash again.
  std::string out = "\"";
  for (char c : program) {
    switch (c) {
      case '\\': out += "\\\\\\\\"; break;
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += "\"";
  return out;
}

std::string entry_content(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Norv Drive\n"
         "Exec=" + quote_exec_arg(program) + " run\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace imp

namespace {

void enable() {
  const std::string program = lossy_utf8(process::current_exe().string());
  const fs::path path = imp::desktop_path();
  with_context("creating " + lossy_utf8(path.parent_path().string()),
               [&] { disk::create_folders(path.parent_path()); });
  const std::string content = imp::entry_content(program);
  // What an interrupted enable left beside the entry (never another program's file: only
  // names of this program's temporary form go).
  disk::remove_stale_temp_files(path.parent_path());
  with_context("writing " + lossy_utf8(path.string()), [&] { disk::replace_file(path, content); });
  std::cout << "Автозапуск включён.\n";
}

void disable() {
  const fs::path path = imp::desktop_path();
  // Only the entry goes: a folder at its name is no entry of ours, and stays.
  if (disk::exists(path))
    with_context("removing " + lossy_utf8(path.string()), [&] { disk::remove_file(path); });
  std::cout << "Автозапуск отключён.\n";
}

void status() {
  const fs::path path = imp::desktop_path();
  std::cout << "Автозапуск: " << (disk::exists(path) ? "включён" : "отключён") << "\n";
}

}  // namespace

void autostart_cmd(const std::optional<std::string>& action) {
  if (!action || *action == "status") return status();
  if (*action == "enable") return enable();
  if (*action == "disable") return disable();
  std::cerr << "Неизвестное действие: " << lossy_utf8(*action) << "\n"
            << "norv-drive autostart <enable|disable|status>\n";
  process::exit_now(2);
}

}  // namespace norv::autostart
