#pragma once
/// Loading a shared library of the program at run time.
#include <filesystem>
#include <string>

namespace norv::shared_library {

/// Loads the library at `path` with every symbol bound at once (a missing dependency or
/// symbol fails here, not at a later call) and keeps it for the life of the process. `path`
/// must be absolute: nothing is looked up on a search path. Throws Error with the dynamic
/// loader's text.
void* open(const std::filesystem::path& path);

/// The address of `name` in a library from `open`; none when it has no such symbol.
void* find_symbol(void* library, const std::string& name);

}  // namespace norv::shared_library
