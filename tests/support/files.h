#pragma once
/// File-system fixtures the tests set up directly, below the program's own door to the disk:
/// special files, dates, and a user without root's right to read everything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norv::testing {

/// Makes a FIFO at `path`; fails the test when it cannot.
void make_fifo(const std::filesystem::path& path);

/// Sets the modification (and access) time of `path` to `seconds` after the epoch; with
/// `follow` false, of a link itself. Fails the test when it cannot.
void set_mtime(const std::filesystem::path& path, int64_t seconds, bool follow = true);

/// Seconds since the epoch, now.
int64_t now_seconds();

/// The names of the entries in `dir`, sorted.
std::vector<std::string> sorted_names(const std::filesystem::path& dir);

/// Runs `body` in a child process without root's right to read everything, so that
/// permission bits mean what they say, and expects it to return true. `dir` (a TempDir,
/// directly below the world-searchable temporary folder) and everything in it is handed to
/// that user first when the tests run as root.
void as_unprivileged(const std::filesystem::path& dir, const std::function<bool()>& body);

}  // namespace norv::testing
