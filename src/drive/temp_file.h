#pragma once
/// A file written under a hidden temporary name and put in place under its real name only
/// when complete, so that an interrupted write never leaves a damaged file under that name.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace norv::drive {

/// Temporary names begin with this text; the leading "." keeps them out of uploads.
inline constexpr std::string_view TEMP_PREFIX = ".norv-part-";

class TempFile {
 public:
  /// Creates a new empty file `TEMP_PREFIX` + random hex in `dir` (mode 0666 less the
  /// umask). Throws Error::os.
  explicit TempFile(const std::filesystem::path& dir);
  /// Removes the temporary file unless it was placed.
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  /// Appends all of `bytes`; throws Error::os.
  void write(std::string_view bytes);
  /// Closes the file and renames it to `dir`/`name`. Never replaces or follows an entry of
  /// that name (symbolic links included): an existing one fails with EEXIST. Throws Error::os;
  /// on failure the temporary file is removed.
  void place(const std::string& name);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

/// Removes the temporary files in `dir` (not below it) whose last change is older than `age`:
/// what an interrupted process left behind. Younger ones may belong to a running writer.
/// Never fails.
void remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds age);

}  // namespace norv::drive
