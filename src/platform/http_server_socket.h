#pragma once
/// The socket calls of the HTTP server: its listening socket, the two addresses of a
/// connection, and what the serving loop does on a connection without ever waiting.
#include <cstdint>
#include <string>
#include <string_view>

namespace norv::http_server {

/// A non-blocking listening socket on `host`:`port` (port 0: any free port); `bound` gets the
/// port. Exclusive: a second one on the same address fails. Throws `Error` with the system's
/// text.
int open_listener(const std::string& host, uint16_t port, uint16_t& bound);

/// The address of this end (`peer` false) or the other end of connection `fd`; `ip` and
/// `port` stay as they are when it cannot be told.
void address_of(int fd, bool peer, std::string& ip, int& port);

/// Sends `data` if the socket takes all of it at once, never raising SIGPIPE. For the short
/// texts the serving loop writes outside a reply (the interim 100, the 408), which an empty
/// socket buffer always takes.
bool send_now(int fd, std::string_view data);

/// Whether bytes have arrived on `fd` that nobody has read yet.
bool bytes_waiting(int fd);

/// Makes closing `fd` reset the connection at once, so that the system does not go on trying
/// to deliver what is left of a reply.
void reset_on_close(int fd);

}  // namespace norv::http_server
