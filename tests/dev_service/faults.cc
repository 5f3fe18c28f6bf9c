#include "tests/dev_service/faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>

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

void Sleeper::sleep(std::chrono::milliseconds delay, uint64_t ticket) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, delay, [&] { return woken_ || releases_ != ticket; });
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

void truncate_reply(httplib::Response& res, const Bytes& streamed, std::optional<size_t> keep) {
  Bytes full = streamed ? streamed : make_bytes(res.body);
  size_t sent = keep ? std::min(*keep, full->size()) : full->size() / 2;
  size_t declared = std::max(full->size(), sent + 1);
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  res.headers.erase("Content-Type");
  res.body.clear();
  // Returning false after the partial write makes the server drop the connection with the
  // declared length unmet.
  res.set_content_provider(declared, type,
                           [full, sent](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < sent) sink.write(full->data() + offset, sent - offset);
                             return false;
                           });
}

}  // namespace norv::dev
