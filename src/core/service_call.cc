/*
 * Wraps http::Client calls with the reply cap and deadline of service_call.h. Each public function
 * hands its own copy of the request to bounded, which stamps the bounds on it and sends it. A
 * bound that is hit comes back as an Error prefixed with the call's label.
 */
#include "core/service_call.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace norv::service_call {

std::chrono::milliseconds effective(std::chrono::milliseconds deadline) {
  const char* hook = std::getenv(DEADLINE_HOOK);
  if (!hook) return deadline;
  const std::string_view text(hook);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars must consume the whole value and yield a positive number. "500ms", " 500", "0" or
  // an overflowing value leave the deadline unchanged.
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return deadline;
  // With the hook at 500 and a 15-minute deadline the call gets 500 ms, while a hook of an hour
  // still leaves 15 minutes.
  return std::min(deadline, std::chrono::milliseconds(ms));
}

namespace {

template <class Send>
http::Response bounded(http::Request& request, const std::string& label, uint64_t reply_limit,
                       std::optional<std::chrono::milliseconds> deadline, Send send) {
  request.max_reply = reply_limit;
  // Without a deadline, the request's deadline field is left untouched.
  if (deadline) request.deadline = effective(*deadline);
  // Only BoundError is rewritten; other failures pass through as they are.
  try {
    return send(request);
  } catch (const http::BoundError& e) {
    // One message, like the call's status template, so that the short form names the call.
    throw Error(label + ": " + e.message());
  }
}

}  // namespace

http::Response send(http::Client& client, http::Request request, const std::string& label,
                    uint64_t reply_limit, std::chrono::milliseconds deadline) {
  return bounded(request, label, reply_limit, deadline,
                 [&](const http::Request& r) { return client.send(r); });
}

http::Response send_capped(http::Client& client, http::Request request, const std::string& label,
                           uint64_t reply_limit) {
  return bounded(request, label, reply_limit, std::nullopt,
                 [&](const http::Request& r) { return client.send(r); });
}

http::Response send_streaming(http::Client& client, http::Request request,
                              const std::function<void(std::string_view)>& sink,
                              const std::string& label, uint64_t reply_limit,
                              std::chrono::milliseconds deadline) {
  return bounded(request, label, reply_limit, deadline,
                 [&](const http::Request& r) { return client.send_streaming(r, sink); });
}

}  // namespace norv::service_call
