/*
 * Checks derive_key against an independent PBKDF2 run in python3, and drives obtain_key against a
 * test service and a private keyring. The ObtainKey fixture writes key records as another client
 * would, reads the record's salt back to predict keys, and turns a thrown Error into its message.
 * Tests then assert on the returned key and code, the stored code, the record and the counted
 * requests. Faults injected on the key endpoint's GET or PUT stand for failures, conflicts and
 * races.
 */
#include "drive/drive_key.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "drive/drive_test_support.h"
#include "drive/recovery_code.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "tests/support/harness.h"

namespace norv::drive {
namespace {

// Hex form of a key, comparable with the line the script prints.
std::string hex(const Key& k) {
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// derive_key agrees with an independent PBKDF2 (python3-cryptography) on the canonical form.
TEST(DeriveKey, MatchesAnIndependentPbkdf2) {
  // The salt holds bytes outside printable ASCII; it reaches the script as hex, which
  // bytes.fromhex turns back.
  const std::string salt = "\x01\x02salt\xff";
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
salt = bytes.fromhex(sys.argv[2])
print(PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                 iterations=int(sys.argv[3])).derive(sys.argv[1].encode()).hex())
)";
  for (auto [code, canonical, iterations] :
       {std::tuple{"abcd-efgh-jklm-npqr-stuv", "ABCDEFGHJKLMNPQRSTUV", 200000u},
        std::tuple{"x y z", "XYZ", 1u}}) {
    // The script gets the canonical form while derive_key gets the raw code, so a match also
    // checks canonicalization: "x y z" must become "XYZ".
    auto r = norv::testing::run_process(
        "/usr/bin/python3",
        {"-c", script, canonical, crypto::hex_encode(salt), std::to_string(iterations)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // print ends its line, hence the added newline.
    EXPECT_EQ(hex(derive_key(code, salt, iterations)) + "\n", r.out) << code;
  }
}

class ObtainKey : public ::testing::Test {
 protected:
  norv::testing::PrivateKeyring keyring;
  testing::ServiceClient s;

  // Returns "no error" on success, so a call that should throw shows up as a mismatch.
  std::string error_of() {
    try {
      obtain_key(*s.api);
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }
  /// A key record as another client would have written it.
  void existing_drive(const std::string& code, uint32_t written_iterations,
                      uint32_t derive_iterations, std::string_view label = VERIFY_LABEL) {
    const std::string salt = crypto::random_bytes(16);
    const Key key = derive_key(code, salt, derive_iterations);
    s.service.set_drive_key(testing::kEmail, dev::KeyRecord{base64::encode(salt),
                                                             base64::encode(encrypt(key, label)),
                                                             written_iterations});
  }
  /// The key `code` gives with the salt of the service's record.
  Key record_key(std::string_view code, uint32_t iterations) {
    const auto rec = s.service.drive_key(testing::kEmail);
    EXPECT_TRUE(rec);
    // Without a record it derives with an empty salt, so the test goes on after the failed
    // expectation.
    return derive_key(code, rec ? base64::decode_strict(rec->salt) : "", iterations);
  }
};

TEST_F(ObtainKey, NewDriveGeneratesAndStoresACodeBeforeWritingTheRecord) {
  ObtainedKey got = obtain_key(*s.api);
  ASSERT_TRUE(got.new_code);
  EXPECT_EQ(got.new_code->size(), 24u);
  EXPECT_EQ(keyring.lookup("drive_recovery_code"), got.new_code);
  auto rec = s.service.drive_key(testing::kEmail);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->iterations, DEFAULT_ITERATIONS);
  // 16 random bytes encode to 24 base64 characters.
  EXPECT_EQ(rec->salt.size(), 24u);
  // 64 base64 characters are 48 bytes, 28 more than the 20-byte label.
  EXPECT_EQ(rec->verifier.size(), 64u);
  const std::string salt = base64::decode_strict(rec->salt);
  EXPECT_EQ(got.key, derive_key(*got.new_code, salt, DEFAULT_ITERATIONS));
  EXPECT_EQ(decrypt(got.key, base64::decode_strict(rec->verifier)), VERIFY_LABEL);

  // The next call opens the drive it made, with no new code.
  ObtainedKey again = obtain_key(*s.api);
  EXPECT_FALSE(again.new_code);
  EXPECT_EQ(again.key, got.key);
}

TEST_F(ObtainKey, NewDriveTakesTheCodeTheUserSetWithoutRewritingIt) {
  // Exactly twenty letters and digits, whatever stands between them.
  store_code("my own code, 2024: longest!");
  ObtainedKey got = obtain_key(*s.api);
  EXPECT_EQ(got.new_code, "my own code, 2024: longest!");
  EXPECT_EQ(keyring.lookup("drive_recovery_code"), "my own code, 2024: longest!");
}

TEST_F(ObtainKey, NoNewDriveFromAStoredCodeOfFewerThanTwentyLettersAndDigits) {
  // "ABCD-EFGH-JKLM-NPQR-STU" has 19 letters, one short of NEW_DRIVE_CODE_MIN.
  for (const std::string code : {"", "---", "123", "ABCD-EFGH-JKLM-NPQR-STU", "ключ ключ ключ"}) {
    SCOPED_TRACE(code);
    store_code(code);
    // Cleared each round so the PUT count covers only this code.
    s.service.clear_requests();
    EXPECT_EQ(error_of(),
              "сохранённый recovery-код Norv Disk короче 20 букв и цифр, новый диск с ним не "
              "создан: задайте полный код (norv-drive drive-code <код>) или удалите сохранённый "
              "код из связки ключей, чтобы получить новый");
    EXPECT_EQ(s.count("PUT", "/api/v1/drive/key"), 0u);
    EXPECT_FALSE(s.service.drive_key(testing::kEmail));
    EXPECT_EQ(keyring.lookup("drive_recovery_code"), code) << "left as the user stored it";
  }
}

TEST_F(ObtainKey, ExistingDriveOpensWithAShortCode) {
  for (const std::string code : {"", "123"}) {
    SCOPED_TRACE(code);
    // NEW_DRIVE_CODE_MIN only gates creation, so "" and "123" still open a record made with them.
    existing_drive(code, 10, 10);
    store_code(code);
    s.service.clear_requests();
    ObtainedKey got = obtain_key(*s.api);
    EXPECT_EQ(got.key, record_key(code, 10));
    EXPECT_FALSE(got.new_code);
    EXPECT_EQ(s.count("PUT", "/api/v1/drive/key"), 0u) << "the drive stays as it was";
  }
}

TEST_F(ObtainKey, FailedCreationKeepsTheCodeForTheNextAttempt) {
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/key", 500));
  // The generated code was stored before the PUT failed.
  EXPECT_TRUE(error_of().starts_with("drive/key PUT 500 Internal Server Error"));
  const auto code = keyring.lookup("drive_recovery_code");
  ASSERT_TRUE(code);
  EXPECT_FALSE(s.service.drive_key(testing::kEmail));
  // The retry creates the drive with the code kept from the failed call.
  EXPECT_EQ(obtain_key(*s.api).new_code, code);
}

TEST_F(ObtainKey, ExistingDriveOpensWithAnyFormOfTheCode) {
  existing_drive("ABCD-EFGH-JKLM-NPQR-STUV", 1000, 1000);
  // Lower case and spaces have the same canonical form as the dashed upper-case code.
  store_code("abcd efgh jklm npqr stuv");
  ObtainedKey got = obtain_key(*s.api);
  EXPECT_FALSE(got.new_code);
  const auto rec = s.service.drive_key(testing::kEmail);
  EXPECT_EQ(got.key, derive_key("ABCDEFGHJKLMNPQRSTUV", base64::decode_strict(rec->salt), 1000));
}

TEST_F(ObtainKey, ZeroIterationsMeansTheDefault) {
  // The record says 0 while its key was derived with 200000; obtain_key substitutes
  // DEFAULT_ITERATIONS.
  existing_drive("CODE", 0, 200000);
  store_code("code");
  EXPECT_EQ(obtain_key(*s.api).key, record_key("CODE", 200000));
}

TEST_F(ObtainKey, ExistingDriveWithoutACodeStopsAfterTheRead) {
  existing_drive("CODE", 10, 10);
  s.service.clear_requests();
  EXPECT_EQ(error_of(), "нет recovery-кода Norv Disk — задайте: norv-drive drive-code <код>");
  // Only the GET went out; no record was written.
  EXPECT_EQ(s.service.requests().size(), 1u);
}

TEST_F(ObtainKey, RecordsThatDoNotCheckOut) {
  const std::string wrong = "неверный recovery-код Norv Disk";
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"wrong code", [&] { existing_drive("OTHER", 10, 10); }, wrong},
      {"wrong iterations", [&] { existing_drive("CODE", 10, 11); }, wrong},
      {"other label", [&] { existing_drive("CODE", 10, 10, "NorvDisk-verify-v2.."); }, wrong},
      {"short verifier",
       [&] {
         // A verifier that decrypt rejects is reported as a wrong code, the same as a label
         // mismatch.
         s.service.set_drive_key(testing::kEmail,
                                 dev::KeyRecord{"", base64::encode("twelve bytes"), 10});
       },
       wrong},
      {"salt with a line break",
       [&] { s.service.set_drive_key(testing::kEmail, dev::KeyRecord{"QUJD\nRA==", "", 10}); },
       "decode salt"},
      {"salt missing padding",
       [&] { s.service.set_drive_key(testing::kEmail, dev::KeyRecord{"QUJDRA=", "", 10}); },
       "decode salt"},
      {"verifier missing padding",
       [&] { s.service.set_drive_key(testing::kEmail, dev::KeyRecord{"", "QUJDRA", 10}); },
       "decode verifier"},
  };
  // "code" canonicalizes to "CODE", the code the valid-looking cases derive with; each case
  // replaces the record.
  store_code("code");
  for (const auto& c : cases) {
    c.setup();
    EXPECT_EQ(error_of(), c.error) << c.what;
  }
}

TEST_F(ObtainKey, BadSaltIsReportedBeforeTheMissingCode) {
  // "@@@@" is no base64; no code is stored, yet the salt error comes first.
  s.service.set_drive_key(testing::kEmail, dev::KeyRecord{"@@@@", "", 10});
  EXPECT_EQ(error_of(), "decode salt");
}

TEST_F(ObtainKey, EmptySaltIsAnEmptySalt) {
  // An empty salt field decodes to an empty salt, which derive_key accepts.
  const Key key = derive_key("CODE", "", 10);
  s.service.set_drive_key(testing::kEmail,
                          dev::KeyRecord{"", base64::encode(encrypt(key, VERIFY_LABEL)), 10});
  store_code("code");
  EXPECT_EQ(obtain_key(*s.api).key, key);
}

TEST_F(ObtainKey, ConflictRestartsAndChecksTheOtherClientsDrive) {
  // The other client's drive appears between our read and our write.
  existing_drive("THEIRS", 10, 10);
  const auto theirs = s.service.drive_key(testing::kEmail);
  s.service.set_drive_key(testing::kEmail, std::nullopt);
  // The faked answer makes the first read see no record while the service holds theirs, so the PUT
  // conflicts and the restarted read finds their record, which the generated code cannot open.
  s.service.add_fault(testing::fault("GET", "/api/v1/drive/key", 200, R"({"exists":false})"));
  s.service.set_drive_key(testing::kEmail, theirs);
  EXPECT_EQ(error_of(), "неверный recovery-код Norv Disk");
  EXPECT_TRUE(keyring.lookup("drive_recovery_code")) << "the generated code stays stored";
  // Their record is left as it was.
  EXPECT_EQ(s.service.drive_key(testing::kEmail)->salt, theirs->salt);

  // "theirs" canonicalizes to "THEIRS", the code their record was made with.
  store_code("theirs");
  ObtainedKey got = obtain_key(*s.api);
  EXPECT_EQ(got.key, record_key("THEIRS", 10));
  EXPECT_FALSE(got.new_code);
}

TEST_F(ObtainKey, RestartsAfterConflictsAreBounded) {
  // A thousand conflicts outlast any bound: one first try plus three restarts gives four PUTs and
  // four GETs.
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/key", 409, "", 1000));
  EXPECT_EQ(error_of(), "drive/key: конфликт при создании диска, повторите позже");
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/key"), 1u + KEY_CONFLICT_RESTARTS);
  EXPECT_EQ(s.count("GET", "/api/v1/drive/key"), 1u + KEY_CONFLICT_RESTARTS);
}

TEST_F(ObtainKey, ConflictsWithinTheBoundStillCreateTheDrive) {
  // Exactly three 409s: the fourth PUT, at attempt 3, goes through before the bound is checked.
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/key", 409, "", KEY_CONFLICT_RESTARTS));
  ObtainedKey got = obtain_key(*s.api);
  EXPECT_TRUE(got.new_code);
  EXPECT_TRUE(s.service.drive_key(testing::kEmail));
}

}  // namespace
}  // namespace norv::drive
