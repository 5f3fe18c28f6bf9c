#include "tests/dev_service/faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace norv::dev {

void FaultList::add(Fault fault) {
  std::lock_guard lock(mu_);
  if (fault.count > 0) rules_.push_back(std::move(fault));
}

void FaultList::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::vector<Fault> FaultList::pending() const {
  std::lock_guard lock(mu_);
  return rules_;
}

std::optional<Fault> FaultList::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!std::string_view(path).starts_with(it->path_prefix)) continue;
    Fault taken = *it;
    if (--it->count <= 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

uint64_t Sleeper::ticket() {
  std::lock_guard lock(mu_);
  return releases_;
}

bool Sleeper::sleep(std::chrono::milliseconds delay, uint64_t ticket) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, delay, [&] { return woken_ || releases_ != ticket; });
}

bool Sleeper::woken() {
  std::lock_guard lock(mu_);
  return woken_;
}

void Sleeper::release() {
  std::lock_guard lock(mu_);
  ++releases_;
  cv_.notify_all();
}

void Sleeper::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void Sleeper::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

namespace {

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

}  // namespace

int connection_socket(int local_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == peer_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

void close_connection(const httplib::Request& req) {
  // The server library hands handlers no socket, but the request knows both ends' ports; the
  // one descriptor of this process whose local and peer ports are those is the connection.
  int fd = connection_socket(req.local_port, req.remote_port);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void reply_bytes(httplib::Response& res, const Bytes& bytes, const std::string& content_type) {
  // The server takes a provider of length 0 for one of unknown length and calls it until it
  // says it is done, which one that writes nothing never does: the reply would never end.
  if (bytes->empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  Bytes held = bytes;
  res.set_content_provider(held->size(), content_type,
                           [held](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(held->data() + offset, length);
                           });
}

namespace {

/// The reply's whole body and its type, taken out of `res`, which is left without either.
std::pair<Bytes, std::string> take_body(httplib::Response& res, const Bytes& streamed) {
  Bytes full = streamed ? streamed : make_bytes(res.body);
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  res.headers.erase("Content-Type");
  res.body.clear();
  res.content_provider_ = nullptr;
  return {full, type};
}

}  // namespace

void endless_reply(httplib::Response& res, int status, const std::string& body,
                   std::optional<uint64_t> length, Sleeper& sleeper) {
  // Sent a block at a time: one byte per write would measure the server, not the client.
  const std::string unit = body.empty() ? std::string(" ") : body;
  auto block = std::make_shared<std::string>();
  while (block->size() < 64 * 1024) *block += unit;
  res.body.clear();
  res.content_provider_ = nullptr;
  res.headers.erase("Content-Type");
  res.status = status;
  const std::string type = body.starts_with("{") ? "application/json" : "text/plain";
  // Returning false ends the reply by dropping the connection: the client has gone (the write
  // failed) or the service is stopping.
  if (length) {
    res.set_content_provider(
        *length, type, [block, &sleeper](size_t, size_t left, httplib::DataSink& sink) {
          if (sleeper.woken()) return false;
          return sink.write(block->data(), std::min(left, block->size()));
        });
  } else {
    res.set_chunked_content_provider(type, [block, &sleeper](size_t, httplib::DataSink& sink) {
      if (sleeper.woken()) return false;
      return sink.write(block->data(), block->size());
    });
  }
}

void trickle_reply(httplib::Response& res, const Bytes& streamed, size_t rate, Sleeper& sleeper,
                   uint64_t ticket) {
  const auto [full, type] = take_body(res, streamed);
  if (full->empty()) return reply_bytes(res, full, type);  // nothing to trickle
  const size_t step = std::max<size_t>(rate, 1);
  res.set_content_provider(
      full->size(), type,
      [full = full, step, &sleeper, ticket, released = false](size_t offset, size_t left,
                                                       httplib::DataSink& sink) mutable {
        if (sleeper.woken()) return false;
        const size_t n = released ? left : std::min(step, left);
        if (!sink.write(full->data() + offset, n)) return false;
        if (n < left && !released && !sleeper.sleep(std::chrono::seconds(1), ticket)) {
          if (sleeper.woken()) return false;
          released = true;
        }
        return true;
      });
}

void truncate_reply(httplib::Response& res, const Bytes& streamed, std::optional<size_t> keep) {
  auto [full, type] = take_body(res, streamed);
  size_t sent = keep ? std::min(*keep, full->size()) : full->size() / 2;
  size_t declared = std::max(full->size(), sent + 1);
  // Returning false after the partial write makes the server drop the connection with the
  // declared length unmet.
  res.set_content_provider(declared, type,
                           [full, sent](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < sent) sink.write(full->data() + offset, sent - offset);
                             return false;
                           });
}

void unframed_reply(httplib::Response& res, const Bytes& streamed,
                    const std::optional<std::string>& content_length, std::optional<size_t> keep) {
  auto [full, type] = take_body(res, streamed);
  const size_t sent = keep ? std::min(*keep, full->size()) : full->size();
  // A provider without a length makes the server send no Content-Length of its own; returning
  // false once the bytes are out drops the connection, the only end such a body has.
  res.set_content_provider(type, [full, sent](size_t offset, httplib::DataSink& sink) {
    if (offset < sent) sink.write(full->data() + offset, sent - offset);
    return false;
  });
  if (content_length) res.set_header("Content-Length", *content_length);
}

void gzip_reply(httplib::Response& res, const Bytes& streamed) {
  auto [full, type] = take_body(res, streamed);
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, full->size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(full->data()));
  z.avail_in = static_cast<uInt>(full->size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  res.set_content(std::move(out), type);
  res.set_header("Content-Encoding", "gzip");
}

}  // namespace norv::dev
