/*
 * Turns the service's JSON replies into the records of records.h. Each private read_ function
 * builds a default record and hands json::read_record the record's name and a table of keys. Each
 * key says whether it is required and carries a setter that converts its value strictly. The
 * public parse_ functions run one such reader over a whole text through json::parse_with. Readers
 * of nested records are passed to json::as_list, so one bad list item fails the whole reply.
 * Fields left out keep the defaults of records.h.
 */
#include "core/records.h"

#include "core/json_read.h"

namespace norv::api {

namespace {

using json::Field;
using json::Value;

// All three keys are required. The table's order is also the element order of the array form, so
// ["d","u","k"] gives doc_id d, put_url u and s3_key k. Reordering entries changes what array
// replies mean. A missing key is reported as the first required one in this order.
UploadUrl read_upload_url(const Value& v) {
  UploadUrl r;
  json::read_record(v, "struct UploadUrl",
                    {{"doc_id", true, [&](const Value& x) { r.doc_id = json::as_string(x); }},
                     {"put_url", true, [&](const Value& x) { r.put_url = json::as_string(x); }},
                     {"s3_key", true, [&](const Value& x) { r.s3_key = json::as_string(x); }}});
  return r;
}

// Only sha256 and size may be missing. sha256 takes null as none, while size refuses null,
// fractions and negatives, and stays 0 when absent.
PullItem read_pull_item(const Value& v) {
  PullItem r;
  json::read_record(
      v, "struct PullItem",
      {{"path", true, [&](const Value& x) { r.path = json::as_string(x); }},
       {"doc_id", true, [&](const Value& x) { r.doc_id = json::as_string(x); }},
       {"get_url", true, [&](const Value& x) { r.get_url = json::as_string(x); }},
       {"sha256", false, [&](const Value& x) { r.sha256 = json::as_optional_string(x); }},
       {"size", false, [&](const Value& x) { r.size = json::as_u64(x); }}});
  return r;
}

Conflict read_conflict(const Value& v) {
  Conflict r;
  json::read_record(
      v, "struct Conflict",
      {{"path", true, [&](const Value& x) { r.path = json::as_string(x); }},
       {"local_sha", true, [&](const Value& x) { r.local_sha = json::as_string(x); }},
       {"remote_sha", true, [&](const Value& x) { r.remote_sha = json::as_string(x); }}});
  return r;
}

// Every key is optional, so "{}" and "[]" both give an empty plan. Items of pull and conflict go
// through their own readers, whose errors name PullItem or Conflict.
SyncPlan read_sync_plan(const Value& v) {
  SyncPlan r;
  json::read_record(
      v, "struct SyncPlan",
      {{"pull", false, [&](const Value& x) { r.pull = json::as_list(x, read_pull_item); }},
       {"push", false, [&](const Value& x) { r.push = json::as_string_list(x); }},
       {"delete_local", false,
        [&](const Value& x) { r.delete_local = json::as_string_list(x); }},
       {"conflict", false, [&](const Value& x) { r.conflict = json::as_list(x, read_conflict); }},
       {"up_to_date", false, [&](const Value& x) { r.up_to_date = json::as_u64(x); }}});
  return r;
}

ChangeItem read_change_item(const Value& v) {
  ChangeItem r;
  json::read_record(
      v, "struct ChangeItem",
      {{"path", true, [&](const Value& x) { r.path = json::as_string(x); }},
       {"doc_id", true, [&](const Value& x) { r.doc_id = json::as_string(x); }},
       {"sha256", false, [&](const Value& x) { r.sha256 = json::as_optional_string(x); }},
       {"deleted", false, [&](const Value& x) { r.deleted = json::as_bool(x); }},
       {"get_url", false, [&](const Value& x) { r.get_url = json::as_optional_string(x); }}});
  return r;
}

// A null cursor and an absent cursor both give none, while "" stays an empty string, so the two
// cases remain distinct.
Changes read_changes(const Value& v) {
  Changes r;
  json::read_record(
      v, "struct Changes",
      {{"changes", false, [&](const Value& x) { r.changes = json::as_list(x, read_change_item); }},
       {"cursor", false, [&](const Value& x) { r.cursor = json::as_optional_string(x); }},
       {"has_more", false, [&](const Value& x) { r.has_more = json::as_bool(x); }}});
  return r;
}

DeviceOut read_device_out(const Value& v) {
  DeviceOut r;
  json::read_record(v, "struct DeviceOut",
                    {{"id", true, [&](const Value& x) { r.id = json::as_string(x); }},
                     {"name", false, [&](const Value& x) { r.name = json::as_string(x); }},
                     {"online", false, [&](const Value& x) { r.online = json::as_bool(x); }}});
  return r;
}

// Only exists is required. iterations is read as u32, so 4294967295 passes and 4294967296 fails
// instead of wrapping.
KeyOut read_key_out(const Value& v) {
  KeyOut r;
  json::read_record(
      v, "struct KeyOut",
      {{"exists", true, [&](const Value& x) { r.exists = json::as_bool(x); }},
       {"salt", false, [&](const Value& x) { r.salt = json::as_string(x); }},
       {"verifier", false, [&](const Value& x) { r.verifier = json::as_string(x); }},
       {"iterations", false, [&](const Value& x) { r.iterations = json::as_u32(x); }}});
  return r;
}

FolderOut read_folder_out(const Value& v) {
  FolderOut r;
  json::read_record(
      v, "struct FolderOut",
      {{"version", true, [&](const Value& x) { r.version = json::as_u64(x); }},
       {"manifest_b64", false, [&](const Value& x) { r.manifest_b64 = json::as_string(x); }}});
  return r;
}

CheckOut read_check_out(const Value& v) {
  CheckOut r;
  json::read_record(
      v, "struct CheckOut",
      {{"missing", false, [&](const Value& x) { r.missing = json::as_string_list(x); }}});
  return r;
}

}  // namespace

// Only whitespace may follow the value, so "{} {}" fails with trailing characters.
UploadUrl parse_upload_url(std::string_view text) { return json::parse_with(text, read_upload_url); }
SyncPlan parse_sync_plan(std::string_view text) { return json::parse_with(text, read_sync_plan); }
Changes parse_changes(std::string_view text) { return json::parse_with(text, read_changes); }
DeviceOut parse_device_out(std::string_view text) { return json::parse_with(text, read_device_out); }
KeyOut parse_key_out(std::string_view text) { return json::parse_with(text, read_key_out); }
FolderOut parse_folder_out(std::string_view text) { return json::parse_with(text, read_folder_out); }
CheckOut parse_check_out(std::string_view text) { return json::parse_with(text, read_check_out); }

}  // namespace norv::api
