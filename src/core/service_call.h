#pragma once
/// The bounds of every call to the service's own interface (the REST client, the login and
/// refresh, the broker's capability check): a cap on the size of the reply and a deadline for
/// the whole call, so that a service that misbehaves without end costs a bounded amount of
/// memory and time and the caller gets an error that names the call. Transfers through
/// presigned storage URLs have no deadline (documents have any size; the HTTP client's stall
/// rule bounds them) and a download no cap; the reply to an upload, which is not read, has
/// the cap of the replies without a result.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace norv::service_call {

/// Replies of the REST client that are read as records. The largest legitimate ones grow with
/// the account: the sync plan names every file of the tree with a presigned URL (a 300-byte
/// path, a 2 KiB URL with a session token, id, hash and size: 2.5 KiB an entry, so 250 MB for
/// 100,000 files), and the folder record carries the drive's whole manifest (about 80 MB for
/// 100,000 files and 1 TB of chunks). The cap is twice the larger of the two.
inline constexpr uint64_t REPLY_LIMIT = uint64_t{512} << 20;

/// A drive chunk's envelope: a 4 MiB piece sealed with 28 bytes of nonce and tag. Twice that,
/// so that the cap never decides what a chunk may be; a wrong chunk fails its hash check.
inline constexpr uint64_t CHUNK_REPLY_LIMIT = uint64_t{8} << 20;

/// Replies that carry tokens, a verdict or nothing the client reads (login, refresh,
/// capability, the REST calls without a result, storage uploads): a few KiB at most.
inline constexpr uint64_t SMALL_REPLY_LIMIT = uint64_t{1} << 20;

/// Whole-call deadline of the REST client. The slowest legitimate calls: a plan over 100,000
/// entries sends about 15 MB and receives about 100 MB (1 KiB an entry), 11 minutes on a link
/// of 2 Mbit/s down and 0.5 Mbit/s up; the largest such plan (250 MB) fits from 4 Mbit/s
/// down; a 4 MiB chunk goes up in 15 minutes from 40 kbit/s. A call that still makes progress
/// after that is trickling; one that stops making progress fails sooner, by the stall rule.
inline constexpr std::chrono::milliseconds DEADLINE = std::chrono::minutes(15);

/// Whole-call deadline of the login and refresh: a few KiB each way and the service's check
/// of a password. A refresh holds the user's exchange lock, which the broker and the other
/// processes of the user wait for, so it gets far less than the REST calls.
inline constexpr std::chrono::milliseconds TOKEN_DEADLINE = std::chrono::minutes(2);

/// Test hook, not a setting: the environment variable NORV_TEST_CALL_DEADLINE_MS (a positive
/// whole number of milliseconds) replaces every deadline above that is longer, so that tests
/// of the real program can watch a deadline pass. It can only shorten a deadline.
inline constexpr const char* DEADLINE_HOOK = "NORV_TEST_CALL_DEADLINE_MS";

/// `deadline`, or the test hook's value when that is shorter.
std::chrono::milliseconds effective(std::chrono::milliseconds deadline);

/// Sends `request` with the cap `reply_limit` on a 2xx body and the whole-call deadline
/// `deadline` (see `effective`). A bound that is hit fails with one message that names the
/// call, e.g. "sync/plan: reply larger than 512 MiB" or "sync/changes: no complete reply
/// within 15 min"; everything else is as `http::Client::send`.
http::Response send(http::Client& client, http::Request request, const std::string& label,
                    uint64_t reply_limit, std::chrono::milliseconds deadline);

/// The same with the cap alone, for a storage upload: no deadline, since an upload of any
/// size takes as long as the link needs, and the stall rule ends one that stops.
http::Response send_capped(http::Client& client, http::Request request, const std::string& label,
                           uint64_t reply_limit);

/// The same, handing a 2xx body to `sink` piece by piece as `http::Client::send_streaming`
/// does.
http::Response send_streaming(http::Client& client, http::Request request,
                              const std::function<void(std::string_view)>& sink,
                              const std::string& label, uint64_t reply_limit,
                              std::chrono::milliseconds deadline);

}  // namespace norv::service_call
