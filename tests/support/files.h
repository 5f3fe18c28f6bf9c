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

/// Sets or clears the immutable attribute of `path` (no entry of an immutable folder can be
/// made, renamed or removed, not even by root). Fails the test when it cannot.
void set_immutable(const std::filesystem::path& path, bool on);

/// Saves `content` at `path` as editors do: written to a new file beside it, which is then
/// renamed onto the name.
void save_through_new_file(const std::filesystem::path& path, const std::string& content);

/// The names of the entries of `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

/// Whether the user can see `rel` (a "/"-joined relative path): no piece of it begins with ".".
bool visible(const std::string& rel);

/// Every regular file below `dir` that holds `content`, by its "/"-joined relative path, sorted.
std::vector<std::string> holding(const std::filesystem::path& dir, const std::string& content);

/// Every entry below `dir`, hidden ones included, by its "/"-joined relative path, sorted.
std::vector<std::string> entries_below(const std::filesystem::path& dir);

/// The entries below `dir` that the user cannot see, by their "/"-joined relative paths, sorted.
std::vector<std::string> hidden_files(const std::filesystem::path& dir);

/// Runs `body` in a child process without root's right to read everything, so that
/// permission bits mean what they say, and expects it to return true. `dir` (a TempDir,
/// directly below the world-searchable temporary folder) and everything in it is handed to
/// that user first when the tests run as root.
void as_unprivileged(const std::filesystem::path& dir, const std::function<bool()>& body);

}  // namespace norv::testing
