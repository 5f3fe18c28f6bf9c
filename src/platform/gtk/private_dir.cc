#include "platform/gtk/private_dir.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/dirs.h"

namespace norv::gui {

const std::filesystem::path& private_dir() {
  static std::mutex mutex;
  static std::filesystem::path dir;
  std::lock_guard lock(mutex);
  if (dir.empty()) {
    std::string templ = (dirs::runtime_dir() / "norv-drive-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw Error::os("creating a private folder below " + dirs::runtime_dir().string(), errno);
    dir = templ;  // mkdtemp makes it with mode 0700
  }
  return dir;
}

}  // namespace norv::gui
