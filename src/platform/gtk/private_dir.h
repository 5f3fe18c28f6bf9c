#pragma once
/// A folder of this process's own for files that other programs must read by path.
#include <filesystem>

namespace norv::gui {

/// A fresh folder with mode 0700 below the user's runtime directory (XDG_RUNTIME_DIR, else
/// the temporary directory), made once per process under an unpredictable name, so that no
/// other user can plant or swap its files. Throws Error when it cannot be made.
const std::filesystem::path& private_dir();

}  // namespace norv::gui
