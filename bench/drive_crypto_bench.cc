// The drive's envelope sealing and opening of 4 MiB chunks against OpenSSL's AES-256-GCM
// doing the same work, and its key derivation against OpenSSL's PKCS5_PBKDF2_HMAC with the
// same parameters. Both sides of each comparison run in this process, in turns within each
// round, on the same buffers; the goals are judged on the median of the paired ratios of CPU
// time (bench/lib/paired.h). Exits 1 when a goal is missed, 2 when the run itself fails.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "bench/lib/paired.h"
#include "drive/chunks.h"
#include "drive/drive_key.h"
#include "drive/envelope.h"
#include "drive/recovery_code.h"
#include "platform/crypto.h"

namespace {

using namespace norv;

constexpr int ROUNDS = 15;
constexpr int PIECES = 32;  // 128 MiB per side and round

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::exit(2);
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

unsigned char* bytes(std::string& s, size_t at = 0) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}

/// What a plain OpenSSL caller does to seal in place: a fresh nonce in front, the plaintext
/// behind it encrypted over itself, the tag at the end, one cipher context per envelope.
void openssl_seal_in_place(const drive::Key& key, std::string& buf) {
  const size_t plain = buf.size() - drive::ENVELOPE_NONCE;
  buf.resize(buf.size() + drive::ENVELOPE_TAG);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (RAND_bytes(bytes(buf), int(drive::ENVELOPE_NONCE)) != 1 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(buf)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(buf, drive::ENVELOPE_NONCE), &len,
                        bytes(buf, drive::ENVELOPE_NONCE), int(plain)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(buf, drive::ENVELOPE_NONCE + plain), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(drive::ENVELOPE_TAG),
                          bytes(buf, drive::ENVELOPE_NONCE + plain)) != 1)
    fail("openssl seal failed");
}

/// Its opening into a second buffer, the envelope left as it was: the ciphertext decrypted
/// into `plaintext`, released when the tag matches.
void openssl_open_into(const drive::Key& key, std::string_view envelope, std::string& plaintext) {
  const size_t plain = envelope.size() - drive::ENVELOPE_OVERHEAD;
  const auto* in = reinterpret_cast<const unsigned char*>(envelope.data());
  plaintext.resize(plain);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &len, in + drive::ENVELOPE_NONCE,
                        int(plain)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(drive::ENVELOPE_TAG),
                          const_cast<unsigned char*>(in + drive::ENVELOPE_NONCE + plain)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext, plain), &len) != 1)
    fail("openssl open failed");
}

/// One side's round: PIECES times `prepare` (not timed) and `op` (timed), summed.
bench::Sample pieces(const std::function<void()>& prepare, const std::function<void()>& op) {
  bench::Sample total;
  for (int i = 0; i < PIECES; ++i) {
    prepare();
    const bench::Sample s = bench::measure(op);
    total.wall += s.wall;
    total.cpu += s.cpu;
  }
  return total;
}

}  // namespace

int main() {
  drive::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const std::string piece = crypto::random_bytes(drive::CHUNK_SIZE);
  // The chunk store's buffer: nonce room, then the plaintext, with room for the tag.
  std::string buffer;
  buffer.reserve(drive::CHUNK_SIZE + drive::ENVELOPE_OVERHEAD);
  auto load_plaintext = [&] {
    buffer.assign(drive::ENVELOPE_NONCE, '\0');
    buffer.append(piece);
  };
  std::string envelope;
  std::string opened;
  opened.reserve(drive::CHUNK_SIZE);

  // Each side opens what the other sealed: both do the same work in the same format.
  load_plaintext();
  openssl_seal_in_place(key, buffer);
  envelope = buffer;
  drive::open_into(key, envelope, opened);
  if (opened != piece) fail("the drive cannot open OpenSSL's envelope");
  load_plaintext();
  drive::seal_in_place(key, buffer);
  envelope = buffer;
  openssl_open_into(key, envelope, opened);
  if (opened != piece) fail("OpenSSL cannot open the drive's envelope");

  bench::Series seal_ours, seal_ref, open_ours, open_ref;
  const std::vector<std::function<void()>> sides = {
      [&] { seal_ours.push_back(pieces(load_plaintext, [&] { drive::seal_in_place(key, buffer); })); },
      [&] { seal_ref.push_back(pieces(load_plaintext, [&] { openssl_seal_in_place(key, buffer); })); },
      [&] { open_ours.push_back(pieces([] {}, [&] { drive::open_into(key, envelope, opened); })); },
      [&] { open_ref.push_back(pieces([] {}, [&] { openssl_open_into(key, envelope, opened); })); },
  };
  bench::alternate(ROUNDS, sides);

  const bench::Goal crypt_goal{bench::Goal::at_least, 0.8};
  bool ok = true;
  ok &= bench::judge({.label = "seal 4 MiB chunks in place, speed against OpenSSL",
                      .a_name = "drive::seal_in_place", .b_name = "EVP aes-256-gcm",
                      .metric = bench::Metric::cpu, .speed = true, .goal = crypt_goal},
                     seal_ours, seal_ref, std::cout)
            .met;
  ok &= bench::judge({.label = "open 4 MiB chunks into a second buffer, speed against OpenSSL",
                      .a_name = "drive::open_into", .b_name = "EVP aes-256-gcm",
                      .metric = bench::Metric::cpu, .speed = true, .goal = crypt_goal},
                     open_ours, open_ref, std::cout)
            .met;

  const std::string code = "ABCD-EFGH-JKLM-NPQR-STUV";
  const std::string salt = crypto::random_bytes(16);
  const std::string password = drive::canonical_code(code);
  drive::Key ours{}, theirs{};
  auto derive_theirs = [&] {
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                          int(drive::DEFAULT_ITERATIONS), EVP_sha256(), int(theirs.size()),
                          theirs.data()) != 1)
      fail("PKCS5_PBKDF2_HMAC failed");
  };
  bench::Series derive_ours_runs, derive_theirs_runs;
  bench::alternate(ROUNDS, {
      [&] { derive_ours_runs.push_back(bench::measure([&] {
              ours = drive::derive_key(code, salt, drive::DEFAULT_ITERATIONS); })); },
      [&] { derive_theirs_runs.push_back(bench::measure(derive_theirs)); },
  });
  if (ours != theirs) fail("derive_key and PKCS5_PBKDF2_HMAC derived different keys");
  ok &= bench::judge({.label = "derive_key (" + std::to_string(drive::DEFAULT_ITERATIONS) +
                               " iterations) against OpenSSL",
                      .a_name = "drive::derive_key", .b_name = "PKCS5_PBKDF2_HMAC",
                      .metric = bench::Metric::cpu, .goal = {bench::Goal::at_most, 1.1}},
                     derive_ours_runs, derive_theirs_runs, std::cout)
            .met;
  return ok ? 0 : 1;
}
