#pragma once
/// How many connections the HTTP server keeps open, and which one it gives up for a new one.
///
/// Descriptors belong to the whole process. Besides the server's connections it needs them to
/// handle a request (the credential store's bus connection and GLib's wakeups, an HTTPS
/// connection, a child's pipes) and for its other work (a sync pass's connections and files,
/// the file watcher); GLib ends the process when it cannot get one. Clients decide how many
/// connections they open, so the server bounds them: it never keeps more open than the
/// descriptor limit leaves after a reserve for everything else, and at that cap a new
/// connection takes the place of one that only waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/http_server_connection.h"

namespace norv::http_server {

/// Descriptors left to the rest of the process. `run` and `tray` hold at most about 24 at
/// once with a document pass and a drive pass under way (standard streams, GLib's wakeups,
/// the bus connection, the watcher, the passes' connections and files); handling one request
/// adds a few.
inline constexpr size_t DESCRIPTOR_RESERVE = 32;
/// Connections kept however high the limit; each may buffer a request of about 128 KiB.
inline constexpr size_t MAX_CONNECTIONS = 256;
/// Descriptors that handling one request may need, given back to the process when accepting
/// finds it has none left.
inline constexpr size_t REQUEST_DESCRIPTORS = 8;

/// The process's descriptor limit (its soft limit) as it is now.
uint64_t descriptor_limit();

/// The connection cap of a process that may hold `limit` descriptors: the limit less
/// `DESCRIPTOR_RESERVE`, at most `MAX_CONNECTIONS`. Where the limit hardly covers the reserve
/// the server still keeps one connection; more would take what handling its request needs.
size_t connection_cap(uint64_t limit);

/// The connection of `owned` to give up for a new one, or null when none may go.
///
/// First one that waits for its next request on a kept-alive connection, the one that has
/// waited longest: its client expects a reused connection to be closed under it. Then one
/// whose request has not arrived whole, whether nothing or part of it has come, again the one
/// that has waited longest: it had the most time. A connection whose reply is being sent is
/// never given up, nor one with bytes in its socket that the server has not read yet: they may
/// complete a request. A connection whose request arrived whole is with the workers and not
/// among `owned`.
Conn* connection_to_give_up(std::span<const std::unique_ptr<Conn>> owned);

}  // namespace norv::http_server
