#pragma once
/// Records of the service's JSON replies, read by one strict rule (see `core/json_read.h`):
/// object or array form, unknown keys skipped, known keys at most once, strict types,
/// and the line and column of the first problem in the message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv::api {

struct UploadUrl {
  std::string doc_id;
  std::string put_url;
  std::string s3_key;
};

struct PullItem {
  std::string path;
  std::string doc_id;
  std::string get_url;
  std::optional<std::string> sha256;
  uint64_t size = 0;
};

struct Conflict {
  std::string path;
  std::string local_sha;
  std::string remote_sha;
};

struct SyncPlan {
  std::vector<PullItem> pull;
  std::vector<std::string> push;
  std::vector<std::string> delete_local;
  std::vector<Conflict> conflict;
  uint64_t up_to_date = 0;
};

struct ChangeItem {
  std::string path;
  std::string doc_id;
  std::optional<std::string> sha256;
  bool deleted = false;
  std::optional<std::string> get_url;
};

struct Changes {
  std::vector<ChangeItem> changes;
  std::optional<std::string> cursor;
  bool has_more = false;
};

struct DeviceOut {
  std::string id;
  std::string name;
  bool online = false;
};

struct KeyOut {
  bool exists = false;
  std::string salt;
  std::string verifier;
  uint32_t iterations = 0;
};

struct FolderOut {
  uint64_t version = 0;
  std::string manifest_b64;
};

struct CheckOut {
  std::vector<std::string> missing;
};

/// Each parses one JSON text (only whitespace may follow the value) or throws `Error` with
/// the reader's message, for example
/// "missing field `doc_id` at line 1 column 2".
UploadUrl parse_upload_url(std::string_view json);
SyncPlan parse_sync_plan(std::string_view json);
Changes parse_changes(std::string_view json);
DeviceOut parse_device_out(std::string_view json);
KeyOut parse_key_out(std::string_view json);
FolderOut parse_folder_out(std::string_view json);
CheckOut parse_check_out(std::string_view json);

}  // namespace norv::api
