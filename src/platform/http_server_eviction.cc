#include "platform/http_server_eviction.h"

namespace norv::http_server {

Conn* connection_to_give_up(std::span<const std::unique_ptr<Conn>> held) {
  Conn* oldest = nullptr;
  for (const auto& c : held) {
    if (!c || c->phase() != Conn::Phase::Waiting) continue;
    if (!oldest || (c->kept_alive && !oldest->kept_alive) ||
        (c->kept_alive == oldest->kept_alive && c->waiting_since < oldest->waiting_since)) {
      oldest = c.get();
    }
  }
  return oldest;
}

}  // namespace norv::http_server
