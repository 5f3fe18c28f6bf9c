// Command words whose handlers are not part of this build yet. Each fails with a clear error;
// a handler moves out of this file when its module is built.
#include "app/commands.h"
#include "core/error.h"

namespace {
[[noreturn]] void not_built(const char* word) {
  throw norv::Error(std::string("the command `") + word + "` is not available in this build yet");
}
}  // namespace

