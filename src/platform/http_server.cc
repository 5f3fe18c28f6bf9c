// The server put together: its listening socket, the serving loop, the workers that answer
// whole requests, and the request's header lookup.
#include "platform/http_server.h"

#include <thread>

#include "platform/ascii.h"
#include "platform/http_server_eviction.h"
#include "platform/http_server_exchange.h"
#include "platform/http_server_loop.h"
#include "platform/http_server_socket.h"

namespace norv::http_server {

// Scans in arrival order and returns the first name that matches; nullopt only when no header has
// that name.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii::iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Counts every header of that name, so a caller can tell a repeated header from a single one.
size_t Request::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += ascii::iequal(h.name, name) ? 1 : 0;
  return n;
}

struct Server::Impl {
  Options options;
  uint16_t port = 0;
  std::unique_ptr<Responder> responder;
  std::unique_ptr<Loop> loop;
  bool served = false;
};

Server::Server(const std::string& host, uint16_t port, Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  // With zero workers no thread would ever take a gathered request, so at least one is kept.
  if (s.options.worker_threads == 0) s.options.worker_threads = 1;
  // Without an explicit cap, it is derived from the descriptor limit as it is now.
  const size_t cap = s.options.max_connections.value_or(connection_cap(descriptor_limit()));
  s.responder = std::make_unique<Responder>(s.options);
  // Writes the bound port into `s.port`, which is how port 0 becomes the real port.
  int listen_fd = open_listener(host, port, s.port);
  s.loop = std::make_unique<Loop>(s.options, listen_fd, cap, s.responder->own_reply(408));
}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }

void Server::serve(const Handler& handler) {
  Impl& s = *impl_;
  // Serves at most once, and never after `stop`.
  if (s.served || s.loop->stopping()) return;
  s.served = true;
  s.responder->set_handler(handler);
  // Each worker takes whole requests until `next_request` gives none, answers each one, then hands
  // the connection back to the loop.
  auto work = [&s] {
    while (auto c = s.loop->next_request()) {
      s.responder->answer(*c, s.loop->stopping());
      s.loop->give_back(std::move(c));
    }
  };
  std::vector<std::thread> workers;
  auto end_workers = [&] {
    s.loop->end_workers();
    for (auto& t : workers) t.join();
  };
  // If starting a thread throws, the workers already started are ended and joined before
  // rethrowing; otherwise a joinable std::thread would be destroyed, which terminates.
  try {
    for (size_t i = 0; i < s.options.worker_threads; ++i) workers.emplace_back(work);
  } catch (...) {
    end_workers();
    throw;
  }
  // Blocks this thread until stopped; only then are the workers ended.
  s.loop->run();
  end_workers();
}

void Server::stop() { impl_->loop->stop(); }

}  // namespace norv::http_server
