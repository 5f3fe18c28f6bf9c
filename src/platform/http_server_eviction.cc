/*
 * Derives the connection cap from the process's soft descriptor limit and picks which connection
 * gives way to a new one. Candidates are all owned connections that are not sending. Kept-alive
 * ones that are between requests rank first, then the others, each group ordered by the longest
 * wait. The first of them with no unread socket bytes is chosen.
 */
#include "platform/http_server_eviction.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/http_server_socket.h"

namespace norv::http_server {

uint64_t descriptor_limit() {
  rlimit limit{};
  // A failed query or an unlimited limit counts as the largest value, which yields
  // MAX_CONNECTIONS.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  return limit.rlim_cur;
}

size_t connection_cap(uint64_t limit) {
  // For example, limit 40 leaves 8, limit 20 leaves 0 and is clamped up to 1, and limit 1024
  // leaves 992 and is clamped down to 256.
  const uint64_t left = limit > DESCRIPTOR_RESERVE ? limit - DESCRIPTOR_RESERVE : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(left, 1, MAX_CONNECTIONS));
}

Conn* connection_to_give_up(std::span<const std::unique_ptr<Conn>> owned) {
  std::vector<Conn*> order;
  for (const auto& c : owned) {
    if (c && c->phase() != Conn::Phase::Sending) order.push_back(c.get());
  }
  const auto between_requests = [](const Conn* c) {
    return c->kept_alive && c->phase() == Conn::Phase::Waiting;
  };
  std::sort(order.begin(), order.end(), [&](const Conn* a, const Conn* b) {
    // The between-requests group sorts first; within a group, the earliest `waiting_since` goes
    // first.
    if (between_requests(a) != between_requests(b)) return between_requests(a);
    return a->waiting_since < b->waiting_since;
  });
  for (Conn* c : order) {
    if (!bytes_waiting(c->fd)) return c;
  }
  return nullptr;
}

}  // namespace norv::http_server
