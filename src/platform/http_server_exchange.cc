#include "platform/http_server_exchange.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/http.h"
#include "platform/http_server_socket.h"

namespace norv::http_server {

namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool usable(const Header& h) { return !h.name.empty() && !has_line_break(h.name) && !has_line_break(h.value); }

/// Where the current request of this worker thread stands, so that the error handler can
/// tell a reply of ours from one the library made up.
enum class Stage { Idle, Routed, Handled };
thread_local Stage stage = Stage::Idle;

/// The target of the current request as it arrived, when `adjust_request_line` changed it.
thread_local std::optional<std::string> raw_target;

/// Requests served on one connection before it is closed; the library announces this number
/// in its Keep-Alive header.
constexpr size_t KEEP_ALIVE_MAX = 5;

/// Puts every "?" of the request target after the first into percent form, because the
/// library refuses a target with more than one "?" although such targets are valid. Returns
/// the target as sent when it had to be changed; the handler gets that one.
std::optional<std::string> adjust_request_line(std::string& request) {
  size_t eol = request.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  size_t sp1 = request.find(' ');
  if (sp1 == std::string::npos || sp1 > eol) return std::nullopt;
  size_t sp2 = request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || sp2 > eol) return std::nullopt;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t first = target.find('?');
  if (first == std::string::npos || target.find('?', first + 1) == std::string::npos) return std::nullopt;
  std::string adjusted = target.substr(0, first + 1);
  for (size_t i = first + 1; i < target.size(); ++i) {
    if (target[i] == '?') adjusted += "%3F";
    else adjusted += target[i];
  }
  request.replace(sp1 + 1, target.size(), adjusted);
  return target;
}

/// One gathered request as the library reads it, and the reply as the library writes it.
/// When the interim 100 reply already went out while the body was awaited, the library's own
/// one is left out.
class Exchange : public httplib::Stream {
 public:
  Exchange(int fd, const std::string& request, bool continue_sent, std::string& reply)
      : fd_(fd), request_(request), skip_continue_(continue_sent), reply_(reply) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_.size() - pos_);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::string_view data(ptr, size);
    if (skip_continue_) {
      std::string_view rest = INTERIM_CONTINUE.substr(skipped_);
      size_t n = std::min(data.size(), rest.size());
      if (data.substr(0, n) == rest.substr(0, n)) {
        skipped_ += n;
        data.remove_prefix(n);
        if (skipped_ == INTERIM_CONTINUE.size()) skip_continue_ = false;
      } else {
        // Not the interim reply after all: what was skipped belongs to the reply.
        skip_continue_ = false;
        reply_ += INTERIM_CONTINUE.substr(0, skipped_);
      }
    }
    reply_ += data;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  const std::string& request_;
  size_t pos_ = 0;
  bool skip_continue_;
  size_t skipped_ = 0;
  std::string& reply_;
};

/// The library's server, used only to parse gathered requests, route them and write replies.
class Engine : public httplib::Server {
 public:
  bool process(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
};

/// Puts `reply` into the library's response. The library keeps reply headers in a map sorted
/// by name, which would reorder them; they are therefore handed over as one entry whose value
/// carries the following header lines, so they go out exactly in the given order.
void fill(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.body = reply.body;
  res.headers.clear();
  std::string name, value;
  for (const auto& h : reply.headers) {
    if (!usable(h)) continue;
    if (name.empty()) {
      name = h.name;
      value = h.value;
    } else {
      value += "\r\n" + h.name + ": " + h.value;
    }
  }
  if (!name.empty()) res.headers.emplace(std::move(name), std::move(value));
}

Request convert(const httplib::Request& req) {
  Request out;
  out.method = req.method;
  out.target = req.target;
  for (const auto& [name, value] : req.headers) out.headers.push_back({name, value});
  return out;
}

}  // namespace

struct Responder::Impl {
  Options options;
  Engine engine;
  const Handler* handler = nullptr;
  std::mutex handler_mutex;

  /// Runs the handler for one parsed request; never lets an exception reach the library,
  /// which would put its text into a header.
  void run(const Request& request, httplib::Response& res) {
    Reply reply;
    try {
      std::lock_guard lock(handler_mutex);
      reply = (*handler)(request);
    } catch (...) {
      reply = Reply{500, "", {}};
    }
    fill(res, reply);
  }

  void own_reply(httplib::Response& res) {
    Reply reply;
    reply.status = static_cast<uint16_t>(res.status);
    reply.headers = options.own_reply_headers;
    fill(res, reply);
  }

  void plain(const httplib::Request& req, httplib::Response& res) {
    run(convert(req), res);
    stage = Stage::Handled;
  }

  void with_body(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
    Request request = convert(req);
    bool too_large = false;
    bool ok = false;
    try {
      ok = reader([&](const char* data, size_t n) {
        if (request.body.size() + n > options.max_body) {
          too_large = true;
          return false;
        }
        request.body.append(data, n);
        return true;
      });
    } catch (...) {
      // The library cannot hand some bodies to a plain reader (multipart forms); such a body
      // counts as unread.
      ok = false;
    }
    if (!ok) {
      request.body_too_large = too_large || res.status == 413;
      request.body_incomplete = !request.body_too_large;
      if (request.body_too_large) request.body.clear();
    }
    run(request, res);
    stage = Stage::Handled;
  }

  /// Called by the library for every reply with a status of 400 or more.
  httplib::Server::HandlerResponse on_error(const httplib::Request& req, httplib::Response& res) {
    if (stage == Stage::Routed) {
      // Parsed, but the library found no route for it (a method without a route table, a
      // path its pattern matcher refused): the handler still decides.
      Request request = convert(req);
      request.body_too_large = res.status == 413;
      if (!request.body_too_large) request.body = req.body;
      run(request, res);
    } else if (stage == Stage::Idle) {
      own_reply(res);
    }
    stage = Stage::Idle;
    return httplib::Server::HandlerResponse::Handled;
  }
};

Responder::Responder(const Options& options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto& s = impl_->engine;
  s.set_payload_max_length(options.max_body);
  s.set_keep_alive_max_count(KEEP_ALIVE_MAX);
  s.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count()));

  Impl* impl = impl_.get();
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    stage = Stage::Routed;
    auto& mutable_req = const_cast<httplib::Request&>(req);
    if (raw_target) mutable_req.target = *raw_target;
    // Replies go out exactly as the handler made them: never compressed, never cut to a range.
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->plain(req, res); };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl->with_body(req, res, reader); };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.set_logger([](const httplib::Request&, const httplib::Response&) { stage = Stage::Idle; });
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request& req, httplib::Response& res) { return impl->on_error(req, res); }));
}

Responder::~Responder() = default;

void Responder::set_handler(const Handler& handler) { impl_->handler = &handler; }

void Responder::answer(Conn& conn, bool closing) {
  const bool broken = conn.framer.state() == RequestFramer::State::Broken;
  const std::optional<uint16_t> refusal = conn.framer.refusal();
  std::string request = conn.framer.take();
  ++conn.served;
  if (refusal) {
    conn.reply = own_reply(*refusal);
    conn.close_after_reply = true;
    return;
  }
  raw_target = adjust_request_line(request);
  stage = Stage::Idle;
  Exchange stream(conn.fd, request, conn.continue_sent, conn.reply);
  const bool last = broken || closing || conn.served >= KEEP_ALIVE_MAX;
  bool closed = false;
  bool ok = false;
  try {
    ok = impl_->engine.process(stream, last, closed);
  } catch (...) {
    ok = false;
  }
  raw_target.reset();
  conn.close_after_reply = !ok || closed || last;
}

std::string Responder::own_reply(uint16_t status) const {
  std::string text = "HTTP/1.1 " + http::status_text(status) + "\r\n";
  for (const auto& h : impl_->options.own_reply_headers) {
    if (usable(h)) text += h.name + ": " + h.value + "\r\n";
  }
  return text + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace norv::http_server
