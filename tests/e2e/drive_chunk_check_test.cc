// A drive chunk that the service sends is taken only when its envelope hashes to the chunk's
// id: the real binary against the development service, which is made to send another chunk of
// the same drive (one that opens under the same key) in place of the one asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "tests/dev_service/service.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "check@example.test";
constexpr const char* kNoticeHead =
    "⚠ Новый диск Norv создан. СОХРАНИТЕ recovery-код (без него файлы не восстановить):\n   ";
constexpr size_t kChunk = 4 * 1024 * 1024;
constexpr size_t kOverhead = 28;

class DriveChunkCheck : public ::testing::Test {
 protected:
  PrivateKeyring keyring;
  dev::Service service;
  UserEnv first;
  std::string code;
  std::string big;
  /// The chunk ids of the uploaded files by their envelope's size, which differ.
  std::map<size_t, std::string> ids;

  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    keyring.store("refresh_token", service.login(kEmail).refresh);
    first.env["NORV_SERVER_URL"] = service.url();
    RunResult created = first.run({"drive-sync"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    ASSERT_TRUE(created.out.starts_with(kNoticeHead)) << created.out;
    code = created.out.substr(std::string_view(kNoticeHead).size(), 24);

    big.resize(kChunk + 1000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
    write_file(drive(first) / "small", "ten bytes!");
    write_file(drive(first) / "other", "twenty bytes, twenty");
    write_file(drive(first) / "big", big);
    RunResult up = first.run({"drive-sync"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    ASSERT_EQ(up.out, "Norv Disk: ↓0 ↑3 =0\n");
    for (const std::string& id : service.chunk_ids(kEmail)) ids[service.chunk(kEmail, id)->size()] = id;
    ASSERT_EQ(ids.size(), 4u);
  }

  static fs::path drive(const UserEnv& u) { return u.home() / "NorvDrive"; }
  std::string small_id() { return ids.at(10 + kOverhead); }
  std::string other_id() { return ids.at(20 + kOverhead); }
  std::string big_tail_id() { return ids.at(1000 + kOverhead); }

  /// A home that holds the drive's code and nothing else yet.
  std::unique_ptr<UserEnv> second_home() {
    auto u = std::make_unique<UserEnv>();
    u->env["NORV_SERVER_URL"] = service.url();
    EXPECT_EQ(u->run({"drive-code", code}).exit_code, 0);
    return u;
  }
};

// The file whose chunk came wrong is neither written nor partly written, the wrong bytes are
// cached under no name, the other files are written, and the next pass, once the service
// sends the right bytes, writes the file.
TEST_F(DriveChunkCheck, AChunkThatDoesNotHashToItsIdFailsItsFileAndIsNotCached) {
  const struct {
    const char* what;
    std::string file;
    std::string wrong_id;  // the id whose reply is another chunk's envelope
    std::vector<std::string> written;
  } cases[] = {
      {"a file of one chunk", "small", small_id(), {"big", "other"}},
      {"the second chunk of a file", "big", big_tail_id(), {"other", "small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string right = *service.chunk(kEmail, c.wrong_id);
    service.store_chunk(kEmail, c.wrong_id, *service.chunk(kEmail, other_id()));
    auto home = second_home();

    RunResult r = home->run({"drive-sync"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Norv Disk: ↓2 ↑0 =0\n");
    EXPECT_EQ(r.err,
              "drive: не собрать " + c.file + ": chunks GET: the reply does not hash to the chunk's id\n");
    std::vector<std::string> listed = c.written;
    listed.insert(listed.begin(), ".cache");
    EXPECT_EQ(names_in(drive(*home)), listed) << "no file and no temporary file for " << c.file;
    const fs::path cache = drive(*home) / ".cache" / "chunks";
    EXPECT_FALSE(fs::exists(cache / c.wrong_id));
    for (const std::string& name : names_in(cache))
      EXPECT_EQ(crypto::sha256_hex(read_file(cache / name)), name) << "every cache file holds its chunk";

    service.store_chunk(kEmail, c.wrong_id, right);
    RunResult again = home->run({"drive-sync"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Norv Disk: ↓1 ↑0 =2\n");
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(read_file(drive(*home) / c.file) == read_file(drive(first) / c.file));
    EXPECT_EQ(read_file(cache / c.wrong_id), right);
  }
}

}  // namespace
}  // namespace norv::testing
