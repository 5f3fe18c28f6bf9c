#pragma once
/// From a gathered request to the bytes of its reply, through cpp-httplib: the glue between
/// the serving loop, which only frames requests, and the library, which parses them, routes
/// every method and target to the one handler and writes the reply. Nothing here touches the
/// network: the library reads from the gathered bytes and writes to memory, so nothing it does
/// can wait on a client.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http_server.h"
#include "platform/http_server_connection.h"

namespace norv::http_server {

class Responder {
 public:
  explicit Responder(const Options& options);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  /// The handler of the following `answer` calls; set before the first of them.
  void set_handler(const Handler& handler);

  /// Takes the request `conn` has gathered, has it answered (by the handler, or by the server
  /// itself when it cannot be parsed or framed) and leaves the reply in `conn.reply`;
  /// `conn.close_after_reply` then says whether the connection must close after it, as it must
  /// after a request that could not be framed, after the last request one connection may
  /// carry, and when `closing`. Callable from several threads: handler calls never overlap.
  void answer(Conn& conn, bool closing);

  /// The whole text of a reply of the server's own, with no body, that closes the connection:
  /// `status` with its reason phrase and `Options::own_reply_headers`.
  std::string own_reply(uint16_t status) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::http_server
