// Device registration against the development service, with the session in a private
// Secret Service and "config.json" in a temporary configuration folder.
#include "sync/background.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/disk.h"
#include "tests/dev_service/service.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/harness.h"

namespace norv::background {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kEmail = "ann@example.test";

class RegisterDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    ::setenv("XDG_CONFIG_HOME", conf.path().c_str(), 1);
    config = config::Config::defaults();
    config.server_url = service.url();
    config.device_name = "Рабочий ноутбук";
  }

  // Puts a refresh token for the account into the private keyring. Without it,
  // `register_device_once` finds no session and returns at once, as the first test shows.
  void log_in() { keyring.store("refresh_token", service.login(kEmail).refresh); }
  // Where `config.save()` writes, under the XDG_CONFIG_HOME set in SetUp.
  fs::path config_file() const { return conf.path() / "norvdrive" / "config.json"; }
  json saved() const { return json::parse(read_file(config_file())); }

  struct Output {
    std::string out, err;
  };
  // Both captures start before the call and end after it, so each test sees exactly what one
  // registration printed, and nothing from other calls.
  Output register_once() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    register_device_once(config);
    return {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  }

  // Keeps only the device registration requests from the service's log, so login and other
  // requests do not count.
  std::vector<dev::LoggedRequest> registrations() {
    std::vector<dev::LoggedRequest> out;
    for (auto& r : service.requests())
      if (r.path == "/api/v1/drive/devices") out.push_back(r);
    return out;
  }

  testing::PrivateKeyring keyring;
  dev::Service service;
  TempDir conf;
  config::Config config;
};

// No session means no request, no file and no generated public value. The value is made only once
// a session is found.
TEST_F(RegisterDevice, WithoutASessionNothingIsSentOrSaidOrSaved) {
  Output o = register_once();
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(config.device_pub.has_value());
}

TEST_F(RegisterDevice, AFirstRegistrationMakesAndSavesThePublicValueAndTheId) {
  log_in();
  config.device_pub = "";  // present but empty counts as missing
  Output o = register_once();
  EXPECT_EQ(o.err, "");

  ASSERT_TRUE(config.device_pub && config.device_id);
  // 32 bytes in padded Base64 make 11 groups of 4 characters, that is 44; `decode_strict` must
  // give back exactly 32 bytes.
  EXPECT_EQ(config.device_pub->size(), 44u);
  EXPECT_EQ(base64::decode_strict(*config.device_pub).size(), 32u);
  EXPECT_EQ(o.out, "Устройство зарегистрировано в Norv Disk: Рабочий ноутбук (" + *config.device_id +
                       ")\n");

  auto sent = registrations();
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared as one dumped string. nlohmann::json keeps object keys sorted, so
  // the expected keys stand in alphabetical order. A first registration sends `device_id` as null.
  EXPECT_EQ(sent[0].body, json({{"agent_version", "0.1.0"},
                                {"arch", "x64"},
                                {"device_id", nullptr},
                                {"name", "Рабочий ноутбук"},
                                {"os", "linux"},
                                {"pub_key", *config.device_pub}})
                              .dump());
  json file = saved();
  EXPECT_EQ(file["device_pub"], *config.device_pub);
  EXPECT_EQ(file["device_id"], *config.device_id);
  auto devices = service.devices(kEmail);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, *config.device_id);
  EXPECT_EQ(devices[0].pub_key, *config.device_pub);
}

// A second registration with the values from the first. Overwriting the file with other text shows
// whether anything is saved: neither value is new, so the file must stay as it is.
TEST_F(RegisterDevice, AKnownIdAndValueAreSentAsTheyAreAndNothingIsRewritten) {
  log_in();
  register_once();
  const std::string pub = *config.device_pub, id = *config.device_id;
  write_file(config_file(), "left alone");  // a save would replace this

  Output o = register_once();
  EXPECT_EQ(o.out, "Устройство зарегистрировано в Norv Disk: Рабочий ноутбук (" + id + ")\n");
  EXPECT_EQ(read_file(config_file()), "left alone");
  auto sent = registrations();
  ASSERT_EQ(sent.size(), 2u);
  json body = json::parse(sent[1].body);
  EXPECT_EQ(body["device_id"], id);
  EXPECT_EQ(body["pub_key"], pub);
  EXPECT_EQ(config.device_pub, pub);
}

TEST_F(RegisterDevice, AFailedRegistrationIsPrintedAndKeepsTheSavedPublicValue) {
  log_in();
  config.device_id = "old-id";
  // One injected 503 with a body; the printed line carries the status and the body after
  // "drive/devices".
  service.add_fault({.method = "POST", .path_prefix = "/api/v1/drive/devices", .count = 1,
                     .action = dev::FaultAction::Status, .status = 503, .body = "maintenance",
                     .delay = {}, .keep = {}});
  Output o = register_once();
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "регистрация устройства: drive/devices 503 Service Unavailable: maintenance\n");
  EXPECT_EQ(config.device_id, "old-id");
  // The public value was saved before the request, so the file holds it. The failed reply changes
  // neither the id in memory nor the saved one.
  json file = saved();
  EXPECT_EQ(file["device_pub"], *config.device_pub);
  EXPECT_EQ(file["device_id"], "old-id");
}

TEST_F(RegisterDevice, AFailedSaveOfTheNewIdIsPrintedAndTheLineStillFollows) {
  log_in();
  // A public value is given, so no save comes before the request; the only save is the id's, which
  // the folder below makes fail.
  config.device_pub = "cHJlc2V0IHZhbHVlIG9mIHRoaXJ0eS10d28gYnl0ZXM=";
  fs::create_directories(config_file());  // a folder where the file should go: saving fails
  Output o = register_once();
  ASSERT_TRUE(config.device_id.has_value());
  EXPECT_TRUE(o.err.starts_with("сохранение device_id: ")) << o.err;
  EXPECT_EQ(o.out, "Устройство зарегистрировано в Norv Disk: Рабочий ноутбук (" + *config.device_id +
                       ")\n");
  EXPECT_EQ(json::parse(registrations().at(0).body)["pub_key"], *config.device_pub);
}

// Without a public value, its save is the first step. That save fails on the folder, so no request
// is sent, but the generated value stays in `config`.
TEST_F(RegisterDevice, AFailedSaveOfANewPublicValueStopsBeforeAnyRequest) {
  log_in();
  fs::create_directories(config_file());
  Output o = register_once();
  EXPECT_TRUE(o.err.starts_with("device pub: ")) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(config.device_pub->size(), 44u);  // kept in memory
}

TEST_F(RegisterDevice, AConfigJsonThatCannotBeWrittenStaysAsItWasAndTheNextStartSavesIt) {
  log_in();
  config.save();
  const std::string earlier = read_file(config_file());
  // Each disk fault from kDiskFaults runs against the same service. `earlier` is restored and
  // reloaded every round, so each round starts from a file without a public value or an id.
  for (const auto& c : testing::kDiskFaults) {
    SCOPED_TRACE(c.message);
    write_file(config_file(), earlier);
    config = config::Config::load();
    const std::string told = c.told(config_file());
    // Registrations pile up across rounds in the one service, so the count is taken before this
    // round.
    const size_t sent_before = registrations().size();

    testing::FaultyDisk disk;
    {
      disk::ScopedCalls scoped(disk);
      // The new public value cannot be saved: nothing is sent.
      disk.fail(c.op, config_file(), c.err);
      Output o = register_once();
      EXPECT_EQ(o.err, "device pub: " + told + "\n");
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(registrations().size(), sent_before);
      // Nor the new id, on a second try in the same run: the registration stands all the same.
      disk.fail(c.op, config_file(), c.err);
      o = register_once();
      EXPECT_EQ(o.err, "сохранение device_id: " + told + "\n");
      ASSERT_TRUE(config.device_id);
      EXPECT_EQ(o.out, "Устройство зарегистрировано в Norv Disk: Рабочий ноутбук (" + *config.device_id + ")\n");
    }
    // One fault per call; after that the file must be byte for byte the earlier one.
    EXPECT_EQ(disk.injected(), 2);
    EXPECT_EQ(read_file(config_file()), earlier);
    EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left";

    // The next start saves both.
    config = config::Config::load();
    Output o = register_once();
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(config.device_id && config.device_pub);
    EXPECT_EQ(saved()["device_id"], *config.device_id);
    EXPECT_EQ(saved()["device_pub"], *config.device_pub);
    bool known = false;
    for (const auto& d : service.devices(kEmail))
      known = known || (d.id == *config.device_id && d.pub_key == *config.device_pub);
    EXPECT_TRUE(known);
  }
}

}  // namespace
}  // namespace norv::background
