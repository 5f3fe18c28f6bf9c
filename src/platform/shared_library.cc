#include "platform/shared_library.h"

#include <dlfcn.h>

#include "base/error.h"

namespace norv::shared_library {

void* open(const std::filesystem::path& path) {
  if (!path.is_absolute()) throw Error("not an absolute path: " + path.string());
  // RTLD_LOCAL: the library's symbols stay its own and cannot stand in for the program's.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = dlerror();
    throw Error(text ? text : "the dynamic loader gave no reason");
  }
  return library;
}

void* find_symbol(void* library, const std::string& name) {
  dlerror();
  return dlsym(library, name.c_str());
}

}  // namespace norv::shared_library
