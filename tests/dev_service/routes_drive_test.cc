/*
 * Tests the drive, device and capability routes and the checks shared by every authenticated
 * endpoint. The HTTP helpers of the ServiceTest fixture are used together with direct calls on its
 * service object. The direct calls set up state and read it back, bypassing the routes' own
 * checks. DriveTest logs kEmail in during SetUp, so each of its tests starts with a valid access
 * token. Later tests cover bearer handling, malformed JSON, unknown routes and the per-pattern
 * counters.
 */
#include "tests/dev_service/state.h"
#include "tests/dev_service/test_fixture.h"

namespace norv::dev::testing {
namespace {

class DriveTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    token = service.login(kEmail).access;
  }
  std::string token;
};

TEST_F(DriveTest, KeyRecordIsWrittenOnce) {
  EXPECT_EQ(body_of(get("/api/v1/drive/key", token)), (json{{"exists", false}}));
  // The salt and verifier are treated as opaque strings; the service hands back exactly what it
  // was given.
  json record{{"iterations", 200000}, {"salt", "c2FsdA=="}, {"verifier", "dmVyaWZpZXI="}};
  EXPECT_EQ(put("/api/v1/drive/key", record, token)->status, 201);
  json got = body_of(get("/api/v1/drive/key", token));
  EXPECT_EQ(got, (json{{"exists", true}, {"iterations", 200000}, {"salt", "c2FsdA=="},
                       {"verifier", "dmVyaWZpZXI="}}));

  // A second writer (another computer creating the same drive) is told it lost.
  json other{{"iterations", 1}, {"salt", "b3RoZXI="}, {"verifier", "eA=="}};
  EXPECT_EQ(put("/api/v1/drive/key", other, token)->status, 409);
  // The refused second write leaves the first record in place.
  EXPECT_EQ(service.drive_key(kEmail)->salt, "c2FsdA==");

  // The record is cleared first, so each bad body below would be stored if validation let it
  // through.
  service.set_drive_key(kEmail, std::nullopt);
  // The bad bodies are: iterations missing, iterations one above the 32-bit maximum, and a salt
  // that is not a string.
  for (const json& bad : {json{{"salt", "a"}, {"verifier", "b"}},
                          json{{"iterations", 4294967296}, {"salt", "a"}, {"verifier", "b"}},
                          json{{"iterations", 1}, {"salt", 1}, {"verifier", "b"}}}) {
    EXPECT_EQ(put("/api/v1/drive/key", bad, token)->status, 400) << bad.dump();
  }
  EXPECT_FALSE(service.drive_key(kEmail)) << "refused writes store nothing";
}

TEST_F(DriveTest, FolderRecordAcceptsOnlyTheNextVersion) {
  EXPECT_EQ(get("/api/v1/drive/folders/drive", token)->status, 404);
  auto folder = [](uint64_t version, const std::string& manifest) {
    return json{{"bytes_total", 38}, {"manifest_b64", manifest}, {"name_enc", ""},
                {"version", version}};
  };
  // An absent record counts as version 0.
  EXPECT_EQ(put("/api/v1/drive/folders/drive", folder(2, "bad"), token)->status, 409);
  // Version 0 is refused as well, because the only version accepted over an absent record is 1.
  EXPECT_EQ(put("/api/v1/drive/folders/drive", folder(0, "bad"), token)->status, 409);
  EXPECT_EQ(put("/api/v1/drive/folders/drive", folder(1, "m1"), token)->status, 200);
  // A writer that loaded version 0 too comes second and is refused.
  auto stale = put("/api/v1/drive/folders/drive", folder(1, "lost"), token);
  EXPECT_EQ(stale->status, 409);
  // The conflict reply names the version the stale writer must catch up to.
  EXPECT_EQ(body_of(stale)["current_version"], 1);
  EXPECT_EQ(put("/api/v1/drive/folders/drive", folder(2, "m2"), token)->status, 200);
  json got = body_of(get("/api/v1/drive/folders/drive", token));
  EXPECT_EQ(got["version"], 2);
  EXPECT_EQ(got["manifest_b64"], "m2");
  EXPECT_EQ(service.folder(kEmail, "drive")->bytes_total, 38u);

  // A version forced by a test moves the bar.
  service.set_folder_version(kEmail, "drive", 10);
  // After the forced 10, the only accepted version is 11, so 3 loses.
  EXPECT_EQ(put("/api/v1/drive/folders/drive", folder(3, "x"), token)->status, 409);
  EXPECT_EQ(put("/api/v1/drive/folders/drive", folder(11, "m11"), token)->status, 200);
  EXPECT_EQ(service.folder(kEmail, "drive")->manifest_b64, "m11");
  // Folders are independent of each other.
  EXPECT_EQ(put("/api/v1/drive/folders/other", folder(1, "o"), token)->status, 200);

  // A body missing manifest_b64, or missing version, is refused with 400.
  EXPECT_EQ(put("/api/v1/drive/folders/drive", json{{"version", 12}}, token)->status, 400);
  EXPECT_EQ(put("/api/v1/drive/folders/drive", json{{"manifest_b64", ""}}, token)->status, 400);
}

TEST_F(DriveTest, ChunksAreStoredByTheirHashAndCheckedForPresence) {
  // The explicit length of 23 keeps the leading NUL byte and the trailing 0xff, so the test checks
  // that binary bytes pass unchanged.
  std::string envelope = std::string("\x00\x01nonce+ciphertext+tag\xff", 23);
  std::string id = sha256_hex(envelope);
  std::string absent = sha256_hex("absent");

  json check = body_of(post("/api/v1/drive/chunks/check",
                            {{"hashes", json::array({id, absent, id})}}, token));
  // The id sent twice is reported once, and the order of the request is kept.
  EXPECT_EQ(check["missing"], json::array({id, absent}));
  EXPECT_EQ(get("/api/v1/drive/chunks/" + id, token)->status, 404);

  // Sent as a raw octet-stream PUT, because the chunk body is not JSON.
  auto stored = client().Put(("/api/v1/drive/chunks/" + id).c_str(), bearer(token), envelope,
                             "application/octet-stream");
  EXPECT_EQ(stored->status, 201);
  auto back = get("/api/v1/drive/chunks/" + id, token);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, envelope);
  EXPECT_EQ(back->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(service.chunk(kEmail, id), envelope);

  check = body_of(post("/api/v1/drive/chunks/check", {{"hashes", json::array({absent, id})}},
                       token));
  EXPECT_EQ(check["missing"], json::array({absent}));
  EXPECT_EQ(body_of(post("/api/v1/drive/chunks/check", {{"hashes", json::array()}}, token))
                ["missing"], json::array());

  // Bytes that do not hash to their name, or a name that is no hash, are refused.
  for (const std::string& bad_id : {absent, std::string("not-a-hash"), id.substr(1)}) {
    auto r = client().Put(("/api/v1/drive/chunks/" + bad_id).c_str(), bearer(token), envelope,
                          "application/octet-stream");
    EXPECT_EQ(r->status, 400) << bad_id;
  }
  EXPECT_EQ(post("/api/v1/drive/chunks/check", {{"hashes", json::array({1})}}, token)->status,
            400);

  // Another account sees none of it; test setters bypass the checks.
  service.add_account("bob@example.test", "pw");
  std::string bob = service.login("bob@example.test").access;
  EXPECT_EQ(get("/api/v1/drive/chunks/" + id, bob)->status, 404);
  // store_chunk skips the hash check, so bytes that do not match their name are served as stored.
  service.store_chunk(kEmail, absent, "damaged");
  EXPECT_EQ(get("/api/v1/drive/chunks/" + absent, token)->body, "damaged");
  // The two ids are the real chunk and the one planted under absent's name.
  EXPECT_EQ(service.chunk_ids(kEmail).size(), 2u);
}

TEST_F(DriveTest, DevicesRegisterUpdateAndHeartbeat) {
  // A null device_id registers a new device, like a missing one.
  json body{{"agent_version", "0.1.0"}, {"arch", "x64"}, {"device_id", nullptr},
            {"name", "laptop"},         {"os", "linux"}, {"pub_key", "cHVi"}};
  json first = body_of(post("/api/v1/drive/devices", body, token));
  ASSERT_TRUE(first["id"].is_string());
  EXPECT_EQ(first["name"], "laptop");
  EXPECT_EQ(first["online"], true);
  std::string id = first["id"];

  body["device_id"] = id;
  body["name"] = "renamed";
  json again = body_of(post("/api/v1/drive/devices", body, token));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["name"], "renamed");

  // An id the service never issued is not adopted; a fresh id is made instead.
  body["device_id"] = "dev-never-issued";
  json fresh = body_of(post("/api/v1/drive/devices", body, token));
  EXPECT_NE(fresh["id"], id);
  EXPECT_NE(fresh["id"], "dev-never-issued");

  auto before = service.devices(kEmail);
  EXPECT_EQ(client().Post(("/api/v1/drive/devices/" + id + "/heartbeat").c_str(), bearer(token),
                          "", "application/json")->status, 204);
  EXPECT_EQ(client().Post("/api/v1/drive/devices/dev-unknown/heartbeat", bearer(token), "",
                          "application/json")->status, 404);
  auto devices = service.devices(kEmail);
  // Two devices: the one first registered and then renamed, and the fresh one.
  ASSERT_EQ(devices.size(), 2u);
  const DeviceInfo& d = devices[0].id == id ? devices[0] : devices[1];
  EXPECT_EQ(d.name, "renamed");
  EXPECT_EQ(d.pub_key, "cHVi");
  // Two registrations, the first and the rename, and one heartbeat; the unknown-device heartbeat
  // changed nothing.
  EXPECT_EQ(d.registrations, 2u);
  EXPECT_EQ(d.heartbeats, 1u);
  const DeviceInfo& old = before[0].id == id ? before[0] : before[1];
  // GE rather than GT because the clock may not advance between the calls.
  EXPECT_GE(d.last_seen, old.last_seen);

  EXPECT_EQ(post("/api/v1/drive/devices", {{"device_id", 5}}, token)->status, 400);
}

TEST_F(DriveTest, CapabilityFollowsTheAccountsSettings) {
  auto ask = [&](const std::string& product) {
    return post("/api/ai/capability", {{"product", product}}, token);
  };
  json open = body_of(ask("office"));
  EXPECT_EQ(open["product"], "office");
  EXPECT_EQ(open["allowed"], true);

  // Restricting the account to a set makes products outside it report allowed false, with status
  // still 200.
  service.set_allowed_products(kEmail, {"ai writer"});
  EXPECT_EQ(body_of(ask("ai writer"))["allowed"], true);
  EXPECT_EQ(body_of(ask("office"))["allowed"], false);
  service.allow_all_products(kEmail);
  EXPECT_EQ(body_of(ask("office"))["allowed"], true);

  // A request without a token gives 401, and a missing product field gives 400.
  EXPECT_EQ(post("/api/ai/capability", {{"product", "office"}})->status, 401);
  EXPECT_EQ(post("/api/ai/capability", json::object(), token)->status, 400);
}

// Every endpoint but the two auth ones wants a valid bearer access token.
TEST_F(ServiceTest, EveryEndpointWantsAValidAccessToken) {
  struct Endpoint {
    const char* method;
    const char* path;
  } endpoints[] = {
      {"POST", "/api/v1/sync/plan"},         {"GET", "/api/v1/sync/changes?limit=5"},
      {"POST", "/api/v1/sync/upload-url"},   {"POST", "/api/v1/documents/x/complete"},
      {"DELETE", "/api/v1/documents/x"},     {"POST", "/api/v1/drive/devices"},
      {"POST", "/api/v1/drive/devices/x/heartbeat"},
      {"GET", "/api/v1/drive/key"},          {"PUT", "/api/v1/drive/key"},
      {"GET", "/api/v1/drive/folders/drive"}, {"PUT", "/api/v1/drive/folders/drive"},
      {"GET", "/api/v1/drive/chunks/x"},     {"PUT", "/api/v1/drive/chunks/x"},
      {"POST", "/api/v1/drive/chunks/check"}, {"POST", "/api/ai/capability"},
  };
  // The refresh token from this login is used below to show it is not accepted as an access token.
  Tokens t = service.login(kEmail);
  // None, an invented token, another scheme, an empty token, a refresh token.
  for (const std::string& auth : {std::string(), std::string("Bearer at-invented"),
                                  std::string("Basic YTpi"), std::string("Bearer "),
                                  "Bearer " + t.refresh}) {
    for (const Endpoint& e : endpoints) {
      httplib::Request req;
      req.method = e.method;
      req.path = e.path;
      if (!auth.empty()) req.set_header("Authorization", auth);
      req.body = "{}";
      req.set_header("Content-Type", "application/json");
      auto r = client().send(req);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << e.method << " " << e.path << " with '" << auth << "'";
    }
  }
  // The scheme is matched without regard to case.
  httplib::Headers lower{{"Authorization", "bearer " + t.access}};
  EXPECT_EQ(client().Get("/api/v1/drive/key", lower)->status, 200);
}

TEST_F(ServiceTest, MalformedBodiesAndUnknownRoutes) {
  std::string token = service.login(kEmail).access;
  for (const char* path : {"/api/v1/sync/plan", "/api/v1/sync/upload-url", "/api/v1/drive/devices",
                           "/api/v1/drive/chunks/check", "/api/ai/capability",
                           "/api/v1/auth/login", "/api/v1/auth/refresh"}) {
    // Truncated JSON gives 400 with "malformed JSON" in the text, on the two auth routes as well.
    auto r = client().Post(path, bearer(token), "{\"truncated\":", "application/json");
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_NE(r->body.find("malformed JSON"), std::string::npos) << r->body;
  }
  EXPECT_EQ(client().Put("/api/v1/drive/key", bearer(token), "[1,2", "application/json")->status,
            400);
  for (const char* path : {"/", "/api/v1/nope", "/api/v1/sync/plan/extra", "/api/v1/documents/"}) {
    EXPECT_EQ(get(path, token)->status, 404) << path;
  }
  // A known path under another method gives 404, not a method-not-allowed status.
  EXPECT_EQ(get("/api/v1/sync/plan", token)->status, 404) << "a known path with another method";
  // Counters name endpoints by their pattern.
  EXPECT_EQ(service.count("POST /api/v1/sync/plan"), 1u);
  EXPECT_EQ(service.count("POST /api/v1/sync/upload-url"), 1u);
  EXPECT_EQ(service.count("GET /api/v1/nope"), 1u) << "unrouted requests count by their path";
}

}  // namespace
}  // namespace norv::dev::testing
