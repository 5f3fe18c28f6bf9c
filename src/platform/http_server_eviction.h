#pragma once
/// Which connection the HTTP server gives up when a new one arrives at its connection cap.
#include <memory>
#include <span>

#include "platform/http_server_connection.h"

namespace norv::http_server {

/// The connection of `held` to give up for a new one, or null when none may go: one that
/// waits for its first or next request, a kept-alive one first (its client expects a reused
/// connection to be closed under it), then the one that has waited longest.
Conn* connection_to_give_up(std::span<const std::unique_ptr<Conn>> held);

}  // namespace norv::http_server
