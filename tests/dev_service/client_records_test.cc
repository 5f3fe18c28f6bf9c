// The service's replies read with the client's own strict record rule, so that a reply the
// client would refuse is caught here rather than in an end-to-end run.
#include "core/records.h"
#include "tests/dev_service/state.h"
#include "tests/dev_service/test_fixture.h"

namespace norv::dev::testing {
namespace {

using ClientRecordsTest = ServiceTest;

// The replies are fetched over raw HTTP and read by the client's own parse functions, not by its
// `Api` calls.
TEST_F(ClientRecordsTest, SyncRepliesReadAsTheClientsRecords) {
  std::string token = service.login(kEmail).access;
  std::string id = service.put_document(kEmail, "a", "remote a");
  service.put_document(kEmail, "b", "remote b");
  // "gone" is created and then deleted, so the change feed holds four changes: a, b, the creation
  // of gone, and its deletion.
  service.put_document(kEmail, "gone", "g");
  service.delete_document(kEmail, "gone");

  // "b" is sent with the hash of "local b" (7 bytes) against the remote "remote b", which gives a
  // conflict. "new" is unknown, so it is pushed. "a" is absent from the entries, so it is pulled.
  json entries = json::array({json{{"deleted", false}, {"path", "b"},
                                   {"sha256", sha256_hex("local b")}, {"size", 7}},
                              json{{"deleted", false}, {"path", "new"},
                                   {"sha256", sha256_hex("n")}, {"size", 1}}});
  api::SyncPlan plan = api::parse_sync_plan(post("/api/v1/sync/plan", {{"entries", entries}},
                                                 token)->body);
  ASSERT_EQ(plan.pull.size(), 2u);
  // The conflicting "b" is pulled too, so "a" is the second pull. 8 is the length of "remote a".
  EXPECT_EQ(plan.pull[1].doc_id, id);
  EXPECT_EQ(plan.pull[1].sha256, sha256_hex("remote a"));
  EXPECT_EQ(plan.pull[1].size, 8u);
  ASSERT_EQ(plan.conflict.size(), 1u);
  EXPECT_EQ(plan.conflict[0].remote_sha, sha256_hex("remote b"));
  EXPECT_EQ(plan.push, std::vector<std::string>{"new"});

  // A limit of 500 fits all four changes on one page, so `has_more` is false while a cursor is
  // still given.
  api::Changes page = api::parse_changes(get("/api/v1/sync/changes?limit=500", token)->body);
  ASSERT_EQ(page.changes.size(), 4u);
  EXPECT_TRUE(page.cursor);
  EXPECT_FALSE(page.has_more);
  EXPECT_TRUE(page.changes[3].deleted);
  // A deleted change carries neither a hash nor a download URL.
  EXPECT_FALSE(page.changes[3].sha256);
  EXPECT_FALSE(page.changes[3].get_url);
  EXPECT_TRUE(page.changes[0].get_url);

  api::UploadUrl u = api::parse_upload_url(
      post("/api/v1/sync/upload-url", {{"mime", "text/plain"}, {"path", "new"}, {"size", 1}},
           token)->body);
  EXPECT_FALSE(u.doc_id.empty());
  // The upload URL contains the storage key it writes to.
  EXPECT_NE(u.put_url.find(u.s3_key), std::string::npos);
}

TEST_F(ClientRecordsTest, DeviceAndDriveRepliesReadAsTheClientsRecords) {
  std::string token = service.login(kEmail).access;
  // A null `device_id` registers a new device, which the reply marks online.
  api::DeviceOut device = api::parse_device_out(
      post("/api/v1/drive/devices",
           {{"agent_version", "0.1.0"}, {"arch", "x64"}, {"device_id", nullptr}, {"name", "pc"},
            {"os", "linux"}, {"pub_key", "k"}},
           token)->body);
  EXPECT_FALSE(device.id.empty());
  EXPECT_TRUE(device.online);

  // No key has been stored yet, so `exists` is false.
  EXPECT_FALSE(api::parse_key_out(get("/api/v1/drive/key", token)->body).exists);
  put("/api/v1/drive/key", {{"iterations", 200000}, {"salt", "c2FsdA=="}, {"verifier", "dg=="}},
      token);
  api::KeyOut key = api::parse_key_out(get("/api/v1/drive/key", token)->body);
  EXPECT_TRUE(key.exists);
  EXPECT_EQ(key.iterations, 200000u);
  EXPECT_EQ(key.salt, "c2FsdA==");

  put("/api/v1/drive/folders/drive",
      {{"bytes_total", 0}, {"manifest_b64", "bWFu"}, {"name_enc", ""}, {"version", 1}}, token);
  api::FolderOut folder = api::parse_folder_out(get("/api/v1/drive/folders/drive", token)->body);
  EXPECT_EQ(folder.version, 1u);
  EXPECT_EQ(folder.manifest_b64, "bWFu");

  // A hash that was never stored as a chunk comes back as missing.
  api::CheckOut check = api::parse_check_out(
      post("/api/v1/drive/chunks/check", {{"hashes", json::array({sha256_hex("c")})}}, token)
          ->body);
  EXPECT_EQ(check.missing, std::vector<std::string>{sha256_hex("c")});
}

}  // namespace
}  // namespace norv::dev::testing
