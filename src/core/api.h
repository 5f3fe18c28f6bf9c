#pragma once
/// `Api`: the client of the service's REST interface for document sync, devices and the
/// encrypted drive. One request at a time; nothing is retried.
///
/// Reply rule of every operation: a transport failure is the HTTP client's own error; a 2xx
/// reply is success (operations with a record parse the body, failing under the operation's
/// parse context, e.g. "parsing sync plan"); any other status fails with the operation's
/// template, e.g. "sync/plan 500 Internal Server Error: <reply text>", the text cut at
/// `http::ERROR_BODY_LIMIT`.
///
/// Bounds (core/service_call.h): every service call fails with "<label>: reply larger than
/// <cap>" past its reply cap (`REPLY_LIMIT` for records, `CHUNK_REPLY_LIMIT` for chunks,
/// `SMALL_REPLY_LIMIT` where the reply is not read), a reply whose Content-Length cannot be
/// read included, and with "<label>: no complete reply within <deadline>" past `DEADLINE`.
/// The presigned storage operations have no deadline, only the stall rule of the HTTP client;
/// a download has no cap (documents have any size), the reply to an upload has
/// `SMALL_REPLY_LIMIT` ("S3 PUT: reply larger than 1 MiB").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/http.h"

namespace norv::scan {
struct LocalEntry;
}

namespace norv::api {

/// One entry of the plan request. Views of the caller's texts (a scan's entries), which must
/// outlive the call: a plan of ten thousand files copies none of them.
struct PlanEntry {
  std::string_view path;
  std::string_view sha256;
  uint64_t size = 0;
  bool deleted = false;
};

class Api {
 public:
  /// Removes every trailing "/" from `base`.
  Api(std::string_view base, std::string token);

  const std::string& base() const { return base_; }

  // Presigned storage (no Authorization header).
  /// The body of a presigned GET, decoded from any content coding the reply came in. A reply
  /// that ends before its length, or whose Content-Length cannot be read, fails.
  std::string get_object(const std::string& url);
  /// Streams the body of a presigned GET into `sink`; same errors as `get_object`. Returns
  /// whether only the connection's close ended the body (a reply without any length): a
  /// body cut short then looks whole, and only a hash can tell.
  [[nodiscard]] bool get_object_to(const std::string& url,
                                   const std::function<void(std::string_view)>& sink);
  /// Streams `size` bytes from `source` as the body of a presigned PUT (Content-Length
  /// `size`); `source` fills up to `max` bytes of `buf` and returns how many. An error the
  /// source throws aborts the upload and comes out unchanged; a source that ends early fails
  /// it too. Nothing of the body is kept here beyond libcurl's own buffer.
  void put_object(const std::string& url, uint64_t size, const http::BodySource& source,
                  const std::string& content_type);
  /// The same for bytes already in memory; up to `kSmallBody` bytes go out in the same write
  /// as the request head.
  void put_object(const std::string& url, std::string_view bytes, const std::string& content_type);
  /// Bodies up to this size are cheaper sent from memory with their head than streamed.
  static constexpr uint64_t kSmallBody = 64 * 1024;

  // Document sync.
  SyncPlan plan(const std::vector<PlanEntry>& entries);
  Changes changes(const std::optional<std::string>& since, uint32_t limit);
  UploadUrl upload_url(const std::string& path, uint64_t size, const std::string& content_type);
  void complete(const std::string& doc_id);
  /// 404 counts as success.
  void delete_document(const std::string& doc_id);

  // Devices.
  DeviceOut register_device(const std::optional<std::string>& device_id, const std::string& name,
                            const std::string& pub_key);
  void heartbeat(const std::string& device_id);

  // Encrypted drive.
  KeyOut get_drive_key();
  /// false when the service answers 409 (a key record exists already).
  bool put_drive_key(const std::string& salt, const std::string& verifier, uint32_t iterations);
  /// none when the service answers 404.
  std::optional<FolderOut> get_folder(const std::string& folder_id);
  /// false when the service answers 409 (stale version).
  bool put_folder(const std::string& folder_id, uint64_t version, const std::string& name_enc,
                  const std::string& manifest_b64, uint64_t bytes_total);
  std::string get_chunk(const std::string& chunk_id);
  /// The same handed to `sink` piece by piece as it arrives (each a view valid during the
  /// call), so that a caller can keep the envelope where it wants and look at its bytes
  /// while they are hot. On an error `sink` may have had part of the body.
  void get_chunk(const std::string& chunk_id, const std::function<void(std::string_view)>& sink);
  /// Sends the bytes where they lie: nothing of them is copied here.
  void put_chunk(const std::string& chunk_id, std::string_view bytes);
  CheckOut chunks_missing(const std::vector<std::string>& hashes);

  /// The query of the change feed: "limit=<n>" and, when given, "&since=<cursor>", both in
  /// the WHATWG application/x-www-form-urlencoded form.
  static std::string changes_query(const std::optional<std::string>& since, uint32_t limit);

 private:
  std::string base_;
  std::string token_;
  http::Client client_;
};

}  // namespace norv::api
