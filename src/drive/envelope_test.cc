/*
 * Checks the envelope functions against their stated contract: sizes and round trips, the exact
 * error for each short or damaged input, and tag checks on every bit. It also checks reuse of
 * caller buffers without reallocation, a fresh nonce for each seal, and agreement with the AES-GCM
 * of Python's cryptography package run as a separate process. open_error turns a decrypt call into
 * its message, or "opened", so each case compares one string.
 */
#include "drive/envelope.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/crypto.h"
#include "tests/support/harness.h"

namespace norv::drive {
namespace {

constexpr const char* kDecryptError = "aes-gcm decrypt (неверный ключ?)";

// Different seeds give a different first byte, so test_key(3) and test_key(4) make a real
// wrong-key case.
Key test_key(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::string open_error(const Key& key, std::string_view envelope) {
  try {
    decrypt(key, envelope);
  } catch (const Error& e) {
    // decrypt must throw a single message with no cause attached, even when the crypto layer
    // itself failed.
    EXPECT_EQ(e.messages().size(), 1u) << "no cause is attached";
    return e.message();
  }
  return "opened";
}

TEST(Envelope, SizesAndRoundTrip) {
  const Key key = test_key(1);
  // Zero exercises an envelope made only of nonce and tag, 28 bytes.
  for (size_t n : {0u, 1u, 20u, 4096u, 100000u}) {
    const std::string plain(n, 'p');
    const std::string env = encrypt(key, plain);
    EXPECT_EQ(env.size(), n + ENVELOPE_OVERHEAD);
    EXPECT_EQ(decrypt(key, env), plain);
  }
}

TEST(Envelope, ShortInputsAndTheirErrors) {
  const Key key = test_key(2);
  const std::string empty_env = encrypt(key, "");
  struct Case {
    size_t length;
    const char* error;
  } cases[] = {
      {0, "envelope too short"},   {1, "envelope too short"}, {12, "envelope too short"},
      {13, kDecryptError},         {27, kDecryptError},
  };
  // 12 bytes hold no ciphertext and get the short message. 13 and 27 bytes cannot hold a tag and
  // get the decrypt message. A genuine 28-byte envelope opens, and cutting its last byte makes it
  // fail.
  for (const auto& c : cases)
    EXPECT_EQ(open_error(key, std::string(c.length, '\x5a')), c.error) << c.length;
  EXPECT_EQ(open_error(key, empty_env), "opened");
  EXPECT_EQ(open_error(key, empty_env.substr(0, 27)), kDecryptError);
}

TEST(Envelope, EveryBitFlipAndAnotherKeyFailToOpen) {
  const Key key = test_key(3);
  const std::string env = encrypt(key, "twenty bytes of text");
  // The 20-byte text makes a 48-byte envelope, so 384 single-bit flips are tried, covering the
  // nonce, the ciphertext and the tag.
  for (size_t bit = 0; bit < env.size() * 8; ++bit) {
    std::string bad = env;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(open_error(key, bad), kDecryptError) << "bit " << bit;
  }
  EXPECT_EQ(open_error(test_key(4), env), kDecryptError);
  // One extra byte shifts where the tag is read from, so the check fails as well.
  EXPECT_EQ(open_error(key, env + "x"), kDecryptError);
}

// One buffer takes plaintext after plaintext without growing again, and the envelope it was
// opened from is left as it was (it still goes to the cache).
TEST(Envelope, OpeningIntoAReusedBufferAgreesWithDecrypt) {
  const Key key = test_key(7);
  std::string plain_out;
  // Capacity for the largest plaintext is reserved first. The pointer recorded next must survive
  // every later open, whether the plaintext shrinks or grows.
  plain_out.reserve(100000);
  const char* storage = plain_out.data();
  for (size_t n : {100000u, 0u, 17u, 1u, 99999u}) {
    const std::string plain(n, static_cast<char>('q' + n % 5));
    const std::string env = encrypt(key, plain);
    const std::string before = env;
    open_into(key, env, plain_out);
    EXPECT_EQ(plain_out, plain) << n;
    EXPECT_EQ(plain_out.data(), storage) << n;
    EXPECT_EQ(env, before);
  }
  auto open_error = [&](const std::string& env) {
    try {
      open_into(key, env, plain_out);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("opened");
  };
  std::string env = encrypt(key, "text");
  // Byte 14 lies in the ciphertext, two bytes past the nonce.
  env[14] ^= 4;
  EXPECT_EQ(open_error(env), kDecryptError);
  EXPECT_EQ(open_error(encrypt(test_key(8), "text")), kDecryptError);
  EXPECT_EQ(open_error(std::string(12, 'x')), "envelope too short");
  EXPECT_EQ(open_error(std::string(27, 'x')), kDecryptError);
}

// One buffer serves piece after piece: each plaintext is placed behind the room for the
// nonce, sealed where it lies, and opens to itself; once large enough the buffer keeps its
// storage, whatever the sizes.
TEST(Envelope, SealingInPlaceThroughOneBuffer) {
  const Key key = test_key(9);
  std::string buffer;
  // This is room for the largest envelope, 100028 bytes; 99972 plus the 28 overhead bytes lands at
  // exactly 100000.
  buffer.reserve(ENVELOPE_OVERHEAD + 100000);
  const char* storage = buffer.data();
  for (size_t n : {100000u, 5u, 0u, 99972u, 1000u}) {
    const std::string plain(n, static_cast<char>('b' + n % 7));
    // The nonce room is filled with 0xee so the check below proves that seal_in_place replaced it.
    buffer.assign(ENVELOPE_NONCE, '\xee');
    buffer.append(plain);
    seal_in_place(key, buffer);
    ASSERT_EQ(buffer.size(), n + ENVELOPE_OVERHEAD);
    EXPECT_EQ(buffer.data(), storage) << n;
    EXPECT_NE(buffer.substr(0, ENVELOPE_NONCE), std::string(ENVELOPE_NONCE, '\xee'));
    EXPECT_EQ(decrypt(key, buffer), plain) << n;
  }
  // Eleven bytes cannot even hold the nonce.
  std::string too_short(ENVELOPE_NONCE - 1, 'x');
  EXPECT_THROW(seal_in_place(key, too_short), Error);
}

TEST(Envelope, SealingTwiceGivesDifferentEnvelopes) {
  const Key key = test_key(5);
  const std::string a = encrypt(key, "same"), b = encrypt(key, "same");
  // Both the nonces and the remainders differ, so equal plaintexts never give equal ciphertexts
  // here.
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));
  EXPECT_EQ(decrypt(key, a), "same");
  EXPECT_EQ(decrypt(key, b), "same");
}

// Another AES-GCM implementation (python3-cryptography) opens ours and seals what we open.
TEST(Envelope, InteroperatesWithAnIndependentImplementation) {
  testing::TempDir dir;
  const Key key = test_key(6);
  const std::string key_hex =
      crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  std::string plain;
  // Because 31 is odd, i*31 for i below 1000 takes every byte value from 0 to 255, not one
  // repeated character.
  for (int i = 0; i < 1000; ++i) plain.push_back(static_cast<char>(i * 31));
  testing::write_file(dir.path() / "ours", encrypt(key, plain));
  testing::write_file(dir.path() / "plain", plain);
  // The script opens our envelope with the nonce in front and no associated data. It then seals
  // the reversed plaintext its own way, so a file that merely echoed ours would not pass.
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
import os
key = bytes.fromhex(sys.argv[1]); d = sys.argv[2]
ours = open(d + '/ours', 'rb').read()
plain = open(d + '/plain', 'rb').read()
assert AESGCM(key).decrypt(ours[:12], ours[12:], None) == plain, 'ours does not open there'
nonce = os.urandom(12)
open(d + '/theirs', 'wb').write(nonce + AESGCM(key).encrypt(nonce, plain[::-1], None))
print('ok')
)";
  auto r = testing::run_process("/usr/bin/python3", {"-c", script, key_hex, dir.path().string()});
  // A failed assertion in the script exits nonzero, and its stderr appears in the failure message.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const std::string theirs = testing::read_file(dir.path() / "theirs");
  EXPECT_EQ(decrypt(key, theirs), std::string(plain.rbegin(), plain.rend()));
}

}  // namespace
}  // namespace norv::drive
