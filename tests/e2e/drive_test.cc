// The encrypted drive through the real binary: `drive-sync` and `drive-code` in temporary
// homes, against the development service, with the credential store on a private bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "drive/drive_key.h"
#include "drive/envelope.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/harness.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one account on the development service. Its refresh token, put in the shared keyring by
// SetUp, signs in both homes.
constexpr const char* kEmail = "disk@example.test";
// The first line printed when a drive is created. The code follows it after three spaces of
// indentation, and create_drive takes the next 24 characters as the code.
constexpr const char* kNoticeHead =
    "⚠ Новый диск Norv создан. СОХРАНИТЕ recovery-код (без него файлы не восстановить):\n   ";

// Fills a dev::Fault with a method, a path prefix, a status and a count, which defaults to 1. The
// tests use it to make the development service answer matching requests with that status.
dev::Fault fault(std::string method, std::string prefix, int status, int count = 1) {
  dev::Fault f;
  f.method = std::move(method);
  f.path_prefix = std::move(prefix);
  f.status = status;
  f.count = count;
  return f;
}

class DriveSync : public ::testing::Test {
 protected:
  // Both homes run with this one keyring. A code set by either home is therefore what
  // keyring.lookup returns, and it is also what the other home will find.
  PrivateKeyring keyring;
  dev::Service service;
  UserEnv first;
  UserEnv second;

  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    keyring.store("refresh_token", service.login(kEmail).refresh);
    // Both homes talk to the same service and account, so files uploaded from first are what
    // second downloads.
    for (UserEnv* u : {&first, &second}) u->env["NORV_SERVER_URL"] = service.url();
  }
  void TearDown() override { service.stop(); }

  // The drive folder each run synchronises, inside that home's temporary home directory.
  static fs::path drive(const UserEnv& u) { return u.home() / "NorvDrive"; }

  /// A first `drive-sync` that creates the drive; returns the code it showed.
  std::string create_drive() {
    RunResult r = first.run({"drive-sync"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(kNoticeHead)) << r.out;
    // 24 characters holds a code such as "AAAA-BBBB-CCCC-DDDD-EEEE": five groups of four with four
    // hyphens, that is 20 letters and digits.
    return r.out.substr(std::string_view(kNoticeHead).size(), 24);
  }
};

TEST_F(DriveSync, NewDriveShowsItsCodeOnceAndAnotherHomeWithTheCodeGetsTheFiles) {
  write_file(drive(first) / "report.txt", "quarterly numbers");
  // 5 MiB + 3 bytes is more than one 4 MiB chunk, so this file is uploaded in two chunks. The
  // counts in "↓0 ↑2 =0" are files downloaded, uploaded and unchanged.
  write_file(drive(first) / "photo.raw", std::string(5 * 1024 * 1024 + 3, '\x7f'));

  RunResult r = first.run({"drive-sync"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The code is read back from the keyring, because the notice is the only other place it appears.
  const std::optional<std::string> code = keyring.lookup("drive_recovery_code");
  ASSERT_TRUE(code);
  EXPECT_EQ(r.out, kNoticeHead + *code + "\nNorv Disk: ↓0 ↑2 =0\n");
  EXPECT_EQ(r.err, "");

  RunResult status = first.run({"drive-code"});
  EXPECT_EQ(status.out, "Recovery-код: задан\n");
  // The state line says only whether a code is set; it never echoes the code.
  EXPECT_EQ(status.out.find(*code), std::string::npos);

  RunResult again = first.run({"drive-sync"});
  EXPECT_EQ(again.out, "Norv Disk: ↓0 ↑0 =2\n") << "no notice once the drive exists";

  // The other home types the code in another form.
  std::string typed;
  // The second home drops the hyphens and lowercases the code. The download below still succeeds,
  // so opening the drive ignores case and hyphens, while the keyring keeps the code as typed.
  for (char c : *code)
    if (c != '-') typed.push_back(static_cast<char>(tolower(c)));
  RunResult set = second.run({"drive-code", typed});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Recovery-код Norv Disk сохранён в связке ключей.\n");
  EXPECT_EQ(keyring.lookup("drive_recovery_code"), typed) << "stored as typed";

  RunResult down = second.run({"drive-sync"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.out, "Norv Disk: ↓2 ↑0 =0\n");
  EXPECT_EQ(read_file(drive(second) / "report.txt"), "quarterly numbers");
  EXPECT_EQ(read_file(drive(second) / "photo.raw"), read_file(drive(first) / "photo.raw"));
}

TEST_F(DriveSync, DriveCodeReportsWhenNoCodeIsSet) {
  RunResult r = first.run({"drive-code"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Recovery-код: не задан (norv-drive drive-code <код>)\n");
}

// The state is read before the line is begun: a failing store leaves no half line behind.
TEST_F(DriveSync, DriveCodeWithoutASessionBusPrintsNothingButTheError) {
  // With no reachable session bus, the keyring read fails before anything is printed, so stdout
  // stays empty.
  first.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/norv-test-bus";
  RunResult r = first.run({"drive-code"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: keychain\n\nCaused by:\n    ")) << r.err;
}

TEST_F(DriveSync, WrongCodeIsRefusedAndNothingIsShown) {
  const std::string code = create_drive();
  write_file(drive(second) / "local", "stays local");
  // A well-formed code that does not open this drive.
  second.run({"drive-code", "AAAA-BBBB-CCCC-DDDD-EEEE"});
  service.clear_requests();
  RunResult r = second.run({"drive-sync"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("неверный recovery-код Norv Disk"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(code), std::string::npos);
  // No chunk check was sent, so the local file was not offered for upload once the code was
  // refused.
  EXPECT_EQ(service.count("POST /api/v1/drive/chunks/check"), 0u);
}

TEST_F(DriveSync, FailureAfterCreatingTheDriveStillShowsTheCode) {
  // Folder reads fail with 503 after the key has been stored. The run exits 1, but the key exists
  // on the service and the code must already have been printed.
  service.add_fault(fault("GET", "/api/v1/drive/folders/", 503));
  RunResult r = first.run({"drive-sync"});
  EXPECT_EQ(r.exit_code, 1);
  const auto code = keyring.lookup("drive_recovery_code");
  ASSERT_TRUE(code);
  EXPECT_TRUE(service.drive_key(kEmail));
  EXPECT_EQ(r.out, kNoticeHead + *code + "\n") << "the only time the code is shown";
  EXPECT_NE(r.err.find("folders GET 503 Service Unavailable"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(*code), std::string::npos);

  RunResult next = first.run({"drive-sync"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  // The drive folder is still empty, so all three counts are 0, and no notice is printed because
  // the key exists.
  EXPECT_EQ(next.out, "Norv Disk: ↓0 ↑0 =0\n") << "the drive exists: no notice again";
}

TEST_F(DriveSync, NoNewDriveFromAShortStoredCode) {
  write_file(drive(first) / "f", "stays local");
  // These codes have 0, 0 and 3 letters and digits, all below the 20 needed to create a drive. No
  // key is PUT, no folder is read, and the stored code is kept.
  for (const std::string code : {"", "---", "123"}) {
    SCOPED_TRACE(code);
    RunResult set = first.run({"drive-code", code});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(keyring.lookup("drive_recovery_code"), code) << "stored as typed";
    service.clear_requests();
    RunResult r = first.run({"drive-sync"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: сохранённый recovery-код Norv Disk короче 20 букв и цифр, новый диск с ним "
              "не создан: задайте полный код (norv-drive drive-code <код>) или удалите "
              "сохранённый код из связки ключей, чтобы получить новый\n");
    EXPECT_EQ(service.count("PUT /api/v1/drive/key"), 0u);
    EXPECT_EQ(service.count("GET /api/v1/drive/folders/{id}"), 0u);
    EXPECT_FALSE(service.drive_key(kEmail));
    EXPECT_EQ(keyring.lookup("drive_recovery_code"), code);
  }
}

TEST_F(DriveSync, ExistingDriveWithAShortCodeStillOpens) {
  // A drive that an earlier client made from the code "123".
  const std::string salt = crypto::random_bytes(16);
  const drive::Key key = drive::derive_key("123", salt, drive::DEFAULT_ITERATIONS);
  service.set_drive_key(kEmail, dev::KeyRecord{base64::encode(salt),
                                               base64::encode(drive::encrypt(key, drive::VERIFY_LABEL)),
                                               drive::DEFAULT_ITERATIONS});
  write_file(drive(first) / "f", "content");
  first.run({"drive-code", "123"});
  RunResult r = first.run({"drive-sync"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Norv Disk: ↓0 ↑1 =0\n");
}

TEST_F(DriveSync, FourConflictsInARowSucceedWithoutStoringTheList) {
  create_drive();
  write_file(drive(first) / "f", "content");
  // The next four folder PUTs answer 409 Conflict. The run still exits 0 and uploads the file, but
  // the service ends up with no folder list.
  service.add_fault(fault("PUT", "/api/v1/drive/folders/", 409, 4));
  RunResult r = first.run({"drive-sync"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Norv Disk: ↓0 ↑1 =0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(service.folder(kEmail, "drive"));

  // The list was not stored, so the file counts as an upload again, and the first stored list has
  // version 1.
  RunResult next = first.run({"drive-sync"});
  EXPECT_EQ(next.out, "Norv Disk: ↓0 ↑1 =0\n");
  ASSERT_TRUE(service.folder(kEmail, "drive"));
  EXPECT_EQ(service.folder(kEmail, "drive")->version, 1u);
}

// Cache files are not flushed, so a power cut can leave one empty, cut short, zeroed, or (on
// file systems that may show a new file the blocks of a removed one) holding another chunk's
// envelope, which opens under the same key. Each is fetched again and repaired, the other
// chunk still comes from the cache, and the file comes out as it was sent.
TEST_F(DriveSync, DamagedCacheFileIsFetchedAgainAndRepaired) {
  create_drive();
  constexpr size_t kChunk = 4 * 1024 * 1024;
  std::string content(2 * kChunk, '\0');
  // Without the i / kChunk term, both chunks would be identical, because i*131 mod 256 repeats
  // every 256 bytes and kChunk is a multiple of 256. Adding 1 to each byte of the second chunk
  // gives two distinct cache files of equal size.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / kChunk);
  write_file(drive(first) / "doc", content);
  ASSERT_EQ(first.run({"drive-sync"}).exit_code, 0);
  const fs::path cache = drive(first) / ".cache" / "chunks";
  // Directory order is unspecified, so "good" is simply whichever cache file is listed first.
  std::vector<fs::path> cached(fs::directory_iterator(cache), fs::directory_iterator{});
  ASSERT_EQ(cached.size(), 2u);
  const std::string good = read_file(cached[0]);
  const std::string other = read_file(cached[1]);
  ASSERT_EQ(good.size(), other.size());

  const struct {
    const char* damage;
    std::string left;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"zeroed", std::string(good.size(), '\0')},
      {"another chunk's envelope", other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    write_file(cached[0], c.left);
    // The local file is removed so that the next pass must rebuild it from chunks.
    fs::remove(drive(first) / "doc");
    service.clear_requests();
    RunResult r = first.run({"drive-sync"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Norv Disk: ↓1 ↑0 =0\n");
    EXPECT_TRUE(read_file(drive(first) / "doc") == content);
    EXPECT_TRUE(read_file(cached[0]) == good);
    // Exactly one chunk GET: only the damaged cache file is fetched again, and the other chunk is
    // read from the cache.
    EXPECT_EQ(service.count("GET /api/v1/drive/chunks/{id}"), 1u);
  }
}

TEST_F(DriveSync, MissingChunkSkipsThatFileWithALine) {
  create_drive();
  write_file(drive(first) / "lost", "its chunk goes away");
  write_file(drive(first) / "fine", "ok");
  ASSERT_EQ(first.run({"drive-sync"}).exit_code, 0);
  // The chunk is picked out by its size: the 19-byte text plus 28 bytes of envelope overhead gives
  // 47 bytes, a size no other chunk here has.
  for (const auto& id : service.chunk_ids(kEmail))
    if (service.chunk(kEmail, id)->size() == std::string("its chunk goes away").size() + 28)
      service.remove_chunk(kEmail, id);

  RunResult r = second.run({"drive-sync"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Norv Disk: ↓1 ↑0 =0\n");
  // Only the start of the line is pinned; the rest of the reply text may vary.
  EXPECT_TRUE(r.err.starts_with("drive: не собрать lost: chunks GET 404 Not Found")) << r.err;
  EXPECT_FALSE(fs::exists(drive(second) / "lost"));
  EXPECT_EQ(read_file(drive(second) / "fine"), "ok");
}

TEST_F(DriveSync, WhatStandsAtAManifestNameIsLeftAloneWithALine) {
  const std::string code = create_drive();
  for (const char* name : {"dangling", "fifo", "fresh", "link"})
    write_file(drive(first) / name, std::string("first home: ") + name);
  ASSERT_EQ(first.run({"drive-sync"}).exit_code, 0);

  // In the second home, "link" and "dangling" are symlinks, "fifo" is a named pipe, and "own" and
  // "own-link" exist only there. Only the three names that the first home also uploaded are
  // reported.
  const fs::path outside = second.home() / "outside";
  write_file(outside, "not in the drive");
  fs::create_directories(drive(second));
  fs::create_symlink(outside, drive(second) / "link");
  fs::create_symlink(second.home() / "through-the-link", drive(second) / "dangling");
  ASSERT_EQ(::mkfifo((drive(second) / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside, drive(second) / "own-link");
  write_file(drive(second) / "own", "second home's file");
  second.run({"drive-code", code});

  const std::string lines =
      "drive: не записать dangling: имя занято символической ссылкой\n"
      "drive: не записать fifo: имя занято специальным файлом\n"
      "drive: не записать link: имя занято символической ссылкой\n";
  RunResult r = second.run({"drive-sync"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Norv Disk: ↓1 ↑1 =3\n");
  EXPECT_EQ(r.err, lines);
  EXPECT_EQ(read_file(drive(second) / "fresh"), "first home: fresh");
  // The outside file is unchanged and the dangling link's target was not created, so nothing was
  // written through either link.
  EXPECT_EQ(read_file(outside), "not in the drive");
  EXPECT_FALSE(fs::exists(second.home() / "through-the-link"));
  EXPECT_TRUE(fs::is_fifo(drive(second) / "fifo"));

  RunResult again = second.run({"drive-sync"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Norv Disk: ↓0 ↑0 =5\n");
  // The three names stay blocked, so the same lines appear on every pass.
  EXPECT_EQ(again.err, lines) << "named on every pass";

  // The first home receives the second's file, not its link.
  RunResult back = first.run({"drive-sync"});
  EXPECT_EQ(back.out, "Norv Disk: ↓1 ↑0 =4\n");
  EXPECT_EQ(read_file(drive(first) / "own"), "second home's file");
  EXPECT_FALSE(fs::exists(drive(first) / "own-link"));
}

TEST_F(DriveSync, NameNotInUtf8IsNamedOnEveryPassAndNeverSent) {
  create_drive();
  write_file(drive(first) / "ok.txt", "fine");
  write_file(drive(first) / "bad\xff\xfe.txt", "stays here");
  write_file(drive(first) / ".hidden\xff", "hidden files are never synced");
  // Each invalid byte is shown as U+FFFD. The hidden file is skipped without a line, whatever its
  // name.
  const std::string line = "drive: не синхронизируется (имя не в UTF-8): bad\uFFFD\uFFFD.txt\n";
  for (const char* expected : {"Norv Disk: ↓0 ↑1 =0\n", "Norv Disk: ↓0 ↑0 =1\n"}) {
    RunResult r = first.run({"drive-sync"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, line);
  }
  // Only the valid name reached the service: the second home gets it alone.
  second.run({"drive-code", *keyring.lookup("drive_recovery_code")});
  RunResult down = second.run({"drive-sync"});
  EXPECT_EQ(down.out, "Norv Disk: ↓1 ↑0 =0\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(drive(second))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The listing is sorted before the comparison because directory order is unspecified.
  EXPECT_EQ(names, (std::vector<std::string>{".cache", "ok.txt"}));
}

TEST_F(DriveSync, KilledWhileWritingLeavesNoFileUnderItsName) {
  create_drive();
  // 24 chunks of 4 MiB plus 5 bytes, so the download takes 25 chunks. Only one byte in every 4096
  // is non-zero.
  const size_t size = 24 * 4194304 + 5;
  std::string big(size, '\0');
  for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>(i / 4096);
  write_file(drive(first) / "big.iso", big);
  ASSERT_EQ(first.run({"drive-sync"}, 120s).exit_code, 0);
  second.run({"drive-code", *keyring.lookup("drive_recovery_code")});

  // Every chunk stalls at the service until the test lets it go: once more than a chunk has
  // been written, the download cannot go further before it is killed.
  service.add_fault(dev::Fault::stalled("GET", "/api/v1/drive/chunks/", 10min, 1000));
  // A chunk request whose recorded status is 0 has not been answered yet, meaning the service is
  // still holding it.
  auto chunk_stalled = [&] {
    for (const auto& r : service.requests())
      if (r.path.starts_with("/api/v1/drive/chunks/") && r.status == 0) return true;
    return false;
  };

  Background sync(NORV_DRIVE_BIN, {"drive-sync"}, second.env);
  bool partial_seen = false;
  // Polls for a ".norv-part-" file larger than one chunk. Until one appears, any held chunk
  // request is released so the download keeps moving. After that the stalls stay in place, so the
  // download waits with a partial file until it is killed.
  eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drive(second), ec))
      if (e.path().filename().string().starts_with(".norv-part-") && e.file_size(ec) > 4194304)
        partial_seen = true;
    if (!partial_seen && chunk_stalled()) service.end_stalls();
    return partial_seen || sync.exited();
  }, 60s);
  // killed is true when the process was still running and was ended here. The stalls are then
  // released so the service's held requests can return.
  const bool killed = sync.kill_now();
  service.end_stalls();
  ASSERT_TRUE(partial_seen) << "the download never started writing\n" << sync.err();
  EXPECT_TRUE(killed) << "it ended by itself";
  EXPECT_FALSE(fs::exists(drive(second) / "big.iso"));

  service.clear_faults();
  // The faults are gone, so this pass downloads the whole file under its real name.
  RunResult r = second.run({"drive-sync"}, 120s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Norv Disk: ↓1 ↑0 =0\n") << "the leftover temporary file is not uploaded";
  EXPECT_EQ(read_file(drive(second) / "big.iso"), big);
}

}  // namespace
}  // namespace norv::testing
