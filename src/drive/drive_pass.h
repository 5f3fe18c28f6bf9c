#pragma once
/// One pass of the encrypted drive over its folder, and the two callers of it: the drive step
/// of every background pass and the `drive-sync` command.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"

namespace norv::api {
class Api;
}

namespace norv::drive {

struct DriveCounts {
  uint32_t down = 0;  ///< manifest files written into the drive folder
  uint32_t up = 0;    ///< local files uploaded and added to the manifest
  uint32_t same = 0;  ///< manifest files whose name already had an entry locally
};

/// The most saves of the manifest in one pass; conflicts beyond are left to the next pass.
inline constexpr int SAVE_ATTEMPTS = 4;

/// A manifest name the pass may write: no "/", "\", ".." or NUL anywhere in it, and not
/// beginning with the prefix of the program's temporary files (whose leftovers are swept).
bool download_candidate(std::string_view name);

/// Downloads the manifest files missing in `drive`, uploads the local files missing in the
/// manifest, saves the manifest when it grew and trims the chunk cache. No symbolic link in
/// the folder is followed: whatever stands at a manifest name stays and counts in `same`, and
/// only regular files are uploaded. When this pass creates the drive, `new_code` receives the
/// new recovery code at once (it stays there when the pass fails later). Prints on standard
/// error, per file: "drive: не собрать <name>: <error>" when it cannot be rebuilt, "drive: не
/// записать <name>: <reason>" when a link or a special file holds its name or an entry took
/// the name during the download, "drive: не синхронизируется (имя не в UTF-8): <name>" for a
/// local file whose name is not UTF-8. Errors: the key's, the manifest's, "write <name>",
/// "read <name>", the chunk operations'.
DriveCounts sync_once(api::Api& client, const std::filesystem::path& drive,
                      std::optional<std::string>& new_code);

/// Uploads local changes of the drive folder and downloads missing files, when a recovery
/// code is stored and a session can be had (silently skipped otherwise, except for a locked
/// keyring, printed as "Norv Disk sync: <chain>"). Never throws: a failure is printed as
/// "Norv Disk sync: <message>"; the next pass starts over.
void drive_pass(const config::Config& config);

}  // namespace norv::drive
