/*
 * Checks the crypto wrappers against published answers: SHA-256 in one shot and streamed,
 * PBKDF2-HMAC-SHA256 vectors, and AES-256-GCM vectors in both directions. It also covers the
 * refusal paths of open and basic properties of random_bytes. Small hex helpers convert between
 * the vectors' text and raw bytes.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace norv::crypto {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  // Reads two digits at a time; a trailing odd digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::array<uint8_t, 32> key_from_hex(std::string_view hex) {
  std::string b = unhex(hex);
  // Zero-filled, so a shorter input leaves the trailing key bytes zero.
  std::array<uint8_t, 32> k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::string hex_of(const std::array<uint8_t, 32>& k) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

TEST(Sha256, KnownDigestsAndStreamingMatchesOneShot) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex(million),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 h;
  // Slices of 4093 bytes make 245 updates, the last one 1308 bytes long (1000000 - 244 * 4093), so
  // most slice boundaries fall inside SHA-256's 64-byte blocks.
  for (size_t i = 0; i < million.size(); i += 4093)
    h.update(std::string_view(million).substr(i, 4093));
  EXPECT_EQ(h.hex_digest(), sha256_hex(million));
  // A reset state hashes from the start again, whatever it held.
  h.reset();
  h.update("ab");
  // The second reset discards the "ab" already fed in.
  h.reset();
  h.update("abc");
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
}

// RFC 7914 section 11 and the widely published PBKDF2-HMAC-SHA256 vectors.
TEST(Pbkdf2Sha256, KnownAnswers) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      // A password longer than one HMAC block is hashed first.
      {std::string(100, 'x'), "salt", 3,
       "59bfa49750dd5462ce38370a1e7abe0736ff334cf1c2f0d84f23a03435d660d1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_of(pbkdf2_sha256(c.password, c.salt, c.iterations)), c.key)
        << c.password << " " << c.iterations;
}

TEST(Pbkdf2Sha256, ZeroIterationsCountsAsOne) {
  // Both a usual vector and an empty password and salt give the same key for counts 0 and 1.
  EXPECT_EQ(pbkdf2_sha256("password", "salt", 0), pbkdf2_sha256("password", "salt", 1));
  EXPECT_EQ(hex_of(pbkdf2_sha256("", "", 1)), hex_of(pbkdf2_sha256("", "", 0)));
}

// Test cases 13-15 of the GCM specification's AES-256 vectors.
TEST(Aes256Gcm, KnownAnswersSealAndOpen) {
  struct Case {
    const char *key, *iv, *plain, *cipher_and_tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    auto key = key_from_hex(c.key);
    // Each vector's hex is ciphertext then tag, the same layout seal returns; for the empty
    // plaintext it is the 32-digit tag alone.
    std::string sealed = aes256gcm_seal(key, unhex(c.iv), unhex(c.plain));
    EXPECT_EQ(hex_encode(sealed), c.cipher_and_tag);
    // Starts as junk so the check proves that open replaced it.
    std::string opened = "junk";
    ASSERT_TRUE(aes256gcm_open(key, unhex(c.iv), unhex(c.cipher_and_tag), opened));
    EXPECT_EQ(hex_encode(opened), c.plain);
  }
}

TEST(Aes256Gcm, OpenRefusesWrongTagKeyOrShortInputAndLeavesOutputAlone) {
  std::array<uint8_t, 32> key{};
  std::string nonce(12, '\1');
  std::string sealed = aes256gcm_seal(key, nonce, "hello");
  std::string out = "untouched";
  std::string bad = sealed;
  // Flips one bit of the tag, which sits at the end of the sealed text.
  bad.back() ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, bad, out));
  auto other = key;
  other[31] = 1;
  EXPECT_FALSE(aes256gcm_open(other, nonce, sealed, out));
  // 15 bytes is shorter than a tag, so open refuses before decrypting anything.
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed.substr(0, 15), out));
  // None of the three refusals touched out.
  EXPECT_EQ(out, "untouched");
  // A nonce that is not 12 bytes long throws rather than returning.
  EXPECT_THROW(aes256gcm_seal(key, "short", "x"), Error);
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(random_bytes(0), "");
  std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace norv::crypto
