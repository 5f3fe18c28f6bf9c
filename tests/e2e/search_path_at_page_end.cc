// Preloaded into the tray by a test: the default icon theme's search path is handed out as a
// list whose closing null is the last word before an unreadable page, so that a reader that
// goes on past the end of the list faults at once instead of only when the heap happens to
// end there.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

extern "C" {

typedef struct _GtkIconTheme GtkIconTheme;
using GetSearchPath = void (*)(GtkIconTheme*, char***, int*);
using Strfreev = void (*)(char**);
using Free = void (*)(void*);

namespace {

struct Region {
  void* base = nullptr;
  size_t size = 0;
  char** list = nullptr;
};
// The program loads the toolkit privately, behind its own library, so the real calls are
// looked up in the toolkit's libraries themselves, which are loaded by the time they are asked
// for.
void* real_call(const char* library, const char* name) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  return lib ? dlsym(lib, name) : nullptr;
}

// The lists handed out and not yet freed; the tray asks for few at a time.
Region g_regions[32];

/// The region that handed out `list`; for none, a free one (none when all are taken).
Region* region_of(char** list) {
  for (Region& r : g_regions) {
    if (r.list == list) return &r;
  }
  return nullptr;
}

}  // namespace

void g_strfreev(char** list);

void gtk_icon_theme_get_search_path(GtkIconTheme* theme, char*** path, int* n_elements) {
  static auto real = reinterpret_cast<GetSearchPath>(real_call("libgtk-3.so.0", "gtk_icon_theme_get_search_path"));
  char** got = nullptr;
  int count = 0;
  real(theme, &got, &count);
  if (n_elements) *n_elements = count;
  if (!path) {
    g_strfreev(got);
    return;
  }
  Region* slot = region_of(nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(char*);
  const size_t readable = (bytes + page - 1) / page * page;
  void* base = slot ? mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : MAP_FAILED;
  if (base == MAP_FAILED) {
    *path = got;
    return;
  }
  mprotect(static_cast<char*>(base) + readable, page, PROT_NONE);
  char** list = reinterpret_cast<char**>(static_cast<char*>(base) + readable - bytes);
  std::memcpy(list, got, bytes);
  // The strings now belong to the new list; only the old array goes.
  reinterpret_cast<Free>(real_call("libglib-2.0.so.0", "g_free"))(got);
  *slot = Region{base, readable + page, list};
  *path = list;
}

void g_strfreev(char** list) {
  static auto real = reinterpret_cast<Strfreev>(real_call("libglib-2.0.so.0", "g_strfreev"));
  Region* ours = list ? region_of(list) : nullptr;
  if (!ours) {
    real(list);
    return;
  }
  static auto free_one = reinterpret_cast<Free>(real_call("libglib-2.0.so.0", "g_free"));
  for (char** p = list; *p; ++p) free_one(*p);
  munmap(ours->base, ours->size);
  *ours = Region{};
}

}  // extern "C"
