#pragma once
/// A folder of this process's own for the file that another program must read by path: the
/// tray's icon, which the indicator library takes as a name in a folder.
///
/// Each such folder is "norv-drive-" and six random letters or digits, mode 0700, below the
/// user's runtime directory (XDG_RUNTIME_DIR, else the temporary directory), so that no other
/// user can plant or swap its files. Its owner holds an exclusive lock on the folder from
/// before anything is put in it for as long as it uses it, and the kernel lets go of the lock
/// when the owner ends, however it ends. So a folder of that form that holds the icon and
/// nothing else, and whose lock nobody holds, was left by a process that has ended (killed,
/// or ended before it could remove it), and any process of the user may remove it; an empty
/// one may be in the making and stays. The name alone proves nothing: the temporary directory
/// is the user's too, and a folder such as "norv-drive-backup" with the user's documents in it
/// has the same form, so only the icon is ever removed, by its name, and the folder only when
/// that leaves it empty. (A pid in the name would tell less: pids are reused, and a process in
/// another pid namespace sharing the runtime directory would look dead.)
///
/// The GUI library carries this file, and it must hold no copy of the program's state: the
/// calls here go to the system itself, not through platform/disk.
#include <filesystem>
#include <string>

namespace norv::gui {

/// The icon's name as the indicator library takes it, and its file in the private folder: the
/// one file such a folder ever holds.
inline constexpr const char* ICON_NAME = "norv-drive-tray";
inline constexpr const char* ICON_FILE = "norv-drive-tray.png";

class PrivateDir {
 public:
  /// Makes a fresh folder below `parent` and takes its lock. Throws Error ("creating a private
  /// folder below <parent>") when the folder cannot be made.
  static PrivateDir create(const std::filesystem::path& parent);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  /// Lets go of the lock and leaves the folder where it is (see `remove`).
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }

  /// Removes the icon and then the folder, when that leaves it empty, and lets go of its
  /// lock. Never fails: an icon it cannot remove is swept by a later process.
  void remove();

 private:
  PrivateDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;  // the open folder, whose descriptor holds the lock
};

/// Whether `name` has the form of a private folder's name.
bool is_private_dir_name(const std::string& name);

/// Removes below `parent` every private folder of this user's whose lock nobody holds and
/// that holds the icon and nothing else: the icon (a link of its name itself, never what it
/// points to), then the folder. A folder holding anything else is left whole. Never fails.
void sweep_private_dirs(const std::filesystem::path& parent);

/// This process's private folder below the runtime directory, made on first use; the folders
/// that ended processes left there are swept then. Throws what `PrivateDir::create` throws.
std::filesystem::path private_dir();

/// Removes this process's private folder, when it has one, with its icon; a later
/// `private_dir` makes a new one. Never fails.
void remove_private_dir();

}  // namespace norv::gui
