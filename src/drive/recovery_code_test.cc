/*
 * Tests the shape of generated recovery codes, their canonical form, how that form feeds
 * derive_key, and storage of the code in a private keyring. The derive_key cases show that two
 * typed codes give the same key exactly when their canonical forms agree.
 */
#include "drive/recovery_code.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "drive/drive_key.h"
#include "tests/support/harness.h"

namespace norv::drive {
namespace {

TEST(RandomCode, HasTheGeneratedShape) {
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 500; ++i) {
    const std::string code = random_code();
    ASSERT_EQ(code.size(), 24u) << code;
    for (size_t k = 0; k < code.size(); ++k) {
      // Positions 4, 9, 14 and 19 must be dashes, and every other position must be a symbol of the
      // alphabet.
      if (k % 5 == 4) {
        EXPECT_EQ(code[k], '-') << code;
      } else {
        EXPECT_NE(RECOVERY_ALPHABET.find(code[k]), std::string_view::npos) << code;
        symbols.insert(code[k]);
      }
    }
    seen.insert(code);
  }
  // With 100 random bits per code, all 500 draws are expected to differ.
  EXPECT_EQ(seen.size(), 500u);
  // 10000 symbols drawn from 32: every symbol shows up, none outside the alphabet.
  EXPECT_EQ(symbols.size(), RECOVERY_ALPHABET.size());
}

TEST(CanonicalCode, KeepsAsciiLettersAndDigitsRaisingLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABCD-EFGH-JKLM-NPQR-STUV", "ABCDEFGHJKLMNPQRSTUV"},
      {"abcd efgh-jk lmnpqrstuv", "ABCDEFGHJKLMNPQRSTUV"},
      {"ABCDEFGHJKLMNPQRSTUV", "ABCDEFGHJKLMNPQRSTUV"},
      {"  a-b-c  ", "ABC"},
      // No look-alike mapping.
      {"IO01-io", "IO01IO"},
      // Non-ASCII letters (Cyrillic А, German ß, fullwidth Ａ) are dropped, not transliterated.
      {"\xd0\x90" "a\xc3\x9f" "b\xef\xbc\xa1", "AB"},
      {"--!!--", ""},
      {"", ""},
  };
  for (const auto& [code, canonical] : cases) EXPECT_EQ(canonical_code(code), canonical) << code;
}

TEST(DeriveKey, CodeFormsDeriveTheSameKeyOnlyWhenTheirSymbolsAgree) {
  const std::string salt = "0123456789abcdef";
  const Key generated = derive_key("ABCD-EFGH-JKLM-NPQR-STUV", salt, 1000);
  for (const char* same : {"abcd-efgh-jklm-npqr-stuv", "ABCDEFGHJKLMNPQRSTUV",
                           " abcd efgh jklm npqr stuv ", "A-B-C-D-EFGHJKLMNPQRSTUV"})
    EXPECT_EQ(derive_key(same, salt, 1000), generated) << same;
  for (const char* other : {"ABCD-EFGH-JKLM-NPQR-STUW", "ABCD-EFGH-JKLM-NPQR-STU",
                            "ABCD-EFGH-1KLM-NPQR-STUV", "ABCD-EFGH-JKLM-NPQR-STUV-2"})
    EXPECT_NE(derive_key(other, salt, 1000), generated) << other;
  // A code without letters or digits is the empty password.
  EXPECT_EQ(derive_key("—!—", salt, 1000), derive_key("", salt, 1000));
  EXPECT_EQ(derive_key("x", salt, 0), derive_key("X", salt, 1));
}

TEST(StoredCode, RoundTripsAsTypedAndReplaces) {
  testing::PrivateKeyring keyring;
  // PrivateKeyring gives the test its own store, so an empty one reads as no code.
  EXPECT_EQ(stored_code(), std::nullopt);
  store_code("abcd efgh");
  EXPECT_EQ(stored_code(), "abcd efgh");
  EXPECT_EQ(keyring.lookup("drive_recovery_code"), "abcd efgh");
  store_code("ВТОРОЙ-код");
  EXPECT_EQ(stored_code(), "ВТОРОЙ-код");
  // An empty string is stored as an entry and reads back as "", not as none.
  store_code("");
  EXPECT_EQ(stored_code(), "");
}

TEST(StoredCode, UnreachableStoreIsAnErrorNotAbsence) {
  testing::PrivateKeyring keyring;
  // With the keyring stopped, reading must throw rather than return nullopt, which would look like
  // no code stored.
  keyring.stop_keyring();
  try {
    (void)stored_code();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message() == "keychain" || e.message() == "read drive code") << e.chain();
    // At least two messages means the store's own error stays attached as the cause.
    EXPECT_GE(e.messages().size(), 2u) << "the store's own error stays attached";
  }
  try {
    store_code("X");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message() == "keychain" || e.message() == "write drive code") << e.chain();
  }
}

}  // namespace
}  // namespace norv::drive
