#pragma once
/// Presigned storage URLs: "<base>/_storage/<key>?expires=<unix seconds>&sig=<hex>", the
/// signature an HMAC-SHA256 under the service's secret over the method, the key and the
/// expiry. A URL is good for exactly one method, until it expires.
#include <cstdint>
#include <string>

#include "tests/dev_service/state.h"

namespace norv::dev {

/// A URL for `method` on `key`, valid for the state's presign lifetime. Needs `st.mu` held.
std::string presign(const State& st, const std::string& method, const std::string& key);

/// Empty when the signature holds for `method` and `key` at `now` (unix seconds); otherwise
/// why it does not.
std::string check_signature(const std::string& secret, const std::string& method,
                            const std::string& key, const std::string& expires,
                            const std::string& sig, int64_t now);

}  // namespace norv::dev
