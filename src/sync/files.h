#pragma once
/// Helpers between the service's view of a document (a "/"-separated relative path) and the
/// local file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/api.h"

namespace norv::engine {

/// The local relative path of a service path: split at "/", empty and ".." pieces dropped,
/// so the result never leads out of the folder it is joined to.
std::filesystem::path rel_to_os(std::string_view rel);

/// The content type an upload declares, from the file's extension (ASCII case ignored).
std::string guess_mime(const std::filesystem::path& path);

/// The conflict copy of `path` in the same folder: "name (conflict).ext" for n == 1, and
/// "name (conflict n).ext" for n >= 2 (used when the earlier names are taken).
std::filesystem::path conflict_name(const std::filesystem::path& path, unsigned n = 1);

/// Downloads `url` into `rel` below `root` through a temporary file and a rename; missing
/// parent folders are created. Throws "change feed item without a download URL" when `url`
/// is absent, the storage call's error unchanged, or the system's error when writing fails.
void download_to(api::Api& api, const std::optional<std::string>& url,
                 const std::filesystem::path& root, std::string_view rel);

/// A relative path as shown in messages: invalid UTF-8 replaced, NUL bytes shown as "\0".
std::string shown(std::string_view text);

}  // namespace norv::engine
