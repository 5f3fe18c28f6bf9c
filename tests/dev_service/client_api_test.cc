// The program's own REST client against the service over real HTTP: every call the client
// makes, and the faults as the client sees them.
#include "core/api.h"
#include "base/error.h"
#include "tests/dev_service/state.h"
#include "tests/dev_service/test_fixture.h"

namespace norv::dev::testing {
namespace {

// Builds on `ServiceTest`, which supplies the running `service` and its direct-state helpers.
class ClientApiTest : public ServiceTest {
 protected:
  // The base URL ends in a slash, and the access token comes from logging `kEmail` in directly on
  // the service.
  api::Api make_api() { return api::Api(service.url() + "/", service.login(kEmail).access); }
};

TEST_F(ClientApiTest, DocumentRoundTrip) {
  api::Api client = make_api();
  service.put_document(kEmail, "docs/remote.txt", "from elsewhere");

  // The remote copy differs in hash from the local "mine", so that path is reported both as a
  // conflict and as a pull. "local.txt" is unknown to the service, so it is to be pushed.
  api::SyncPlan plan = client.plan({{"docs/remote.txt", sha256_hex("mine"), 4, false},
                                    {"local.txt", sha256_hex("local"), 5, false}});
  ASSERT_EQ(plan.pull.size(), 1u);
  ASSERT_EQ(plan.conflict.size(), 1u);
  EXPECT_EQ(plan.push, std::vector<std::string>{"local.txt"});
  // The pull entry's URL serves the remote content itself.
  EXPECT_EQ(client.get_object(plan.pull[0].get_url), "from elsewhere");

  // Upload goes in three calls, in this order: reserve an id and a PUT URL, send the bytes, then
  // mark the document complete.
  api::UploadUrl u = client.upload_url("local.txt", 5, "text/plain");
  client.put_object(u.put_url, "local", "text/plain");
  client.complete(u.doc_id);
  EXPECT_EQ(service.document_content(kEmail, "local.txt"), "local");

  // Now in step: the same entries are up to date.
  plan = client.plan({{"docs/remote.txt", sha256_hex("from elsewhere"), 14, false},
                      {"local.txt", sha256_hex("local"), 5, false}});
  // Hashes and sizes now match: 14 is the length of "from elsewhere" and 5 of "local". Both
  // entries count as up to date.
  EXPECT_EQ(plan.up_to_date, 2u);
  EXPECT_TRUE(plan.pull.empty());

  client.delete_document(u.doc_id);
  // A repeated delete of the same id must not throw.
  client.delete_document(u.doc_id);  // 404 counts as done
  EXPECT_FALSE(service.document_content(kEmail, "local.txt"));
}

// Large enough for the client to ask for "100-continue" and for the reply to be streamed.
TEST_F(ClientApiTest, LargeDocumentsTravelWhole) {
  api::Api client = make_api();
  // 6 MiB plus 3 bytes. The pattern i*7 + i/4096 varies between 4096-byte blocks, so a repeated or
  // shifted block would change the hash.
  std::string big(6 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  api::UploadUrl u = client.upload_url("big.bin", big.size(), "application/octet-stream");
  client.put_object(u.put_url, big, "application/octet-stream");
  client.complete(u.doc_id);
  EXPECT_EQ(service.document_sha(kEmail, "big.bin"), sha256_hex(big));
  const LoggedRequest put = service.requests().at(1);  // a copy: requests() returns a temporary
  EXPECT_EQ(put.method, "PUT");
  // `body_size` records the full length, while the logged `body` keeps only a part.
  EXPECT_EQ(put.body_size, big.size());
  EXPECT_LT(put.body.size(), big.size()) << "bulk bodies are logged in part";

  api::Api other = make_api();  // another computer of the account
  // An empty entry list knows no local files, so every remote document comes back as a pull.
  api::SyncPlan plan = other.plan({});
  ASSERT_EQ(plan.pull.size(), 1u);
  EXPECT_EQ(plan.pull[0].size, big.size());
  // A mismatch here reports no contents of the two 6 MiB strings.
  EXPECT_TRUE(other.get_object(plan.pull[0].get_url) == big);
}

TEST_F(ClientApiTest, ChangeFeedPagesWithTheClientsCursorEncoding) {
  api::Api client = make_api();
  for (int i = 0; i < 5; ++i) service.put_document(kEmail, "f" + std::to_string(i), "v");
  std::optional<std::string> cursor;
  std::vector<std::string> paths;
  // With a limit of 2, five changes take three pages (2, 2, 1). The guard stops the loop at 10
  // pages if `has_more` never clears.
  for (int guard = 0; guard < 10; ++guard) {
    api::Changes page = client.changes(cursor, 2);
    for (const auto& c : page.changes) paths.push_back(c.path);
    cursor = page.cursor;
    if (!page.has_more) break;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  // The final cursor points past every change, so asking again returns nothing.
  EXPECT_TRUE(client.changes(cursor, 500).changes.empty());
  service.delete_document(kEmail, "f2");
  // A deletion made after the cursor appears as one change marked deleted.
  api::Changes tail = client.changes(cursor, 500);
  ASSERT_EQ(tail.changes.size(), 1u);
  EXPECT_TRUE(tail.changes[0].deleted);
  // The request went out form-encoded and was understood.
  auto log = service.requests();
  EXPECT_NE(log.back().target.find("since=c%3A"), std::string::npos) << log.back().target;
}

TEST_F(ClientApiTest, DevicesAndDrive) {
  api::Api client = make_api();
  // No id registers a new device. Passing that id back returns the same device rather than a new
  // one.
  api::DeviceOut d = client.register_device(std::nullopt, "laptop", "cHVi");
  EXPECT_EQ(client.register_device(d.id, "laptop", "cHVi").id, d.id);
  client.heartbeat(d.id);
  EXPECT_EQ(service.devices(kEmail).at(0).heartbeats, 1u);

  EXPECT_FALSE(client.get_drive_key().exists);
  // The first key is stored. A second with another salt gets a conflict, and the stored salt stays
  // the first.
  EXPECT_TRUE(client.put_drive_key("c2FsdA==", "dg==", 200000));
  EXPECT_FALSE(client.put_drive_key("b3RoZXI=", "dg==", 200000)) << "409 reads as false";
  EXPECT_EQ(client.get_drive_key().salt, "c2FsdA==");

  EXPECT_FALSE(client.get_folder("drive"));
  // Version 1 is accepted once. A second put at version 1 is stale and leaves the first manifest
  // in place.
  EXPECT_TRUE(client.put_folder("drive", 1, "", "bTE=", 0));
  EXPECT_FALSE(client.put_folder("drive", 1, "", "bTI=", 0)) << "stale version reads as false";
  EXPECT_EQ(client.get_folder("drive")->manifest_b64, "bTE=");

  std::string envelope(100, '\x7f');
  // The chunk id is the SHA-256 of its bytes. It is listed as missing until `put_chunk` stores it.
  std::string id = sha256_hex(envelope);
  EXPECT_EQ(client.chunks_missing({id}).missing, std::vector<std::string>{id});
  client.put_chunk(id, envelope);
  EXPECT_TRUE(client.chunks_missing({id}).missing.empty());
  EXPECT_EQ(client.get_chunk(id), envelope);
}

TEST_F(ClientApiTest, FaultsReachTheClientAsErrors) {
  api::Api client = make_api();
  service.put_document(kEmail, "a", std::string(10000, 'a'));

  // One POST to the plan path fails. The client's message combines the endpoint, the status line
  // and the reply body.
  service.add_fault(Fault::status_reply("POST", "/api/v1/sync/plan", 500, "boom"));
  try {
    client.plan({});
    ADD_FAILURE() << "a 500 must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "sync/plan 500 Internal Server Error: boom");
  }

  // The 500 rule was used up by the failed call, so this plan succeeds and lists document "a".
  std::string url = client.plan({}).pull.at(0).get_url;
  // The 10000-byte body is cut off after 100 bytes, and the next fault closes the connection. Each
  // rule is consumed by the request it breaks.
  service.add_fault(Fault::truncated("GET", "/_storage/", 100));
  EXPECT_THROW(client.get_object(url), Error);
  service.add_fault(Fault::closed("GET", "/_storage/"));
  EXPECT_THROW(client.get_object(url), Error);
  EXPECT_EQ(client.get_object(url), std::string(10000, 'a')) << "the rules are spent";
}

}  // namespace
}  // namespace norv::dev::testing
