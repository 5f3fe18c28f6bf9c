// Throughput of the drive's envelope sealing and opening on 4 MiB pieces against
// `openssl speed -evp aes-256-gcm` at its largest block size, and the key derivation against
// OpenSSL's own PKCS5_PBKDF2_HMAC with the same parameters. Prints the ratios (ours / theirs).
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "drive/chunks.h"
#include "drive/drive_key.h"
#include "drive/envelope.h"
#include "drive/recovery_code.h"
#include "platform/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

/// Bytes per second of the last column of `openssl speed -evp aes-256-gcm` (16384-byte blocks).
double openssl_gcm_bytes_per_second() {
  FILE* p = popen("openssl speed -seconds 3 -evp aes-256-gcm 2>/dev/null", "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::istringstream lines(out);
  std::string line;
  double last = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("AES-256-GCM", 0) != 0 && line.rfind("aes-256-gcm", 0) != 0) continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w)
      if (!w.empty() && w.back() == 'k') last = std::stod(w.substr(0, w.size() - 1)) * 1000;
  }
  return last;
}

}  // namespace

int main() {
  using namespace norv;
  drive::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const std::string piece = crypto::random_bytes(drive::CHUNK_SIZE);

  // The machines are shared and noisy: the best of several short rounds on each side of the
  // reference run stands for our speed, as `openssl speed` reports its own steady rate.
  double seal = 0, open = 0;
  std::string envelope = drive::encrypt(key, piece);
  auto measure = [&] {
    const int pieces = 32;  // 128 MiB per round
    for (int round = 0; round < 4; ++round) {
      auto t = Clock::now();
      for (int i = 0; i < pieces; ++i) envelope = drive::encrypt(key, piece);
      seal = std::max(seal, pieces * double(piece.size()) / seconds_since(t));
      t = Clock::now();
      size_t opened = 0;
      for (int i = 0; i < pieces; ++i) opened += drive::decrypt(key, envelope).size();
      open = std::max(open, double(opened) / seconds_since(t));
    }
  };
  measure();
  const double reference = openssl_gcm_bytes_per_second();
  measure();
  std::printf("seal 4 MiB pieces:  %8.1f MB/s\n", seal / 1e6);
  std::printf("open 4 MiB pieces:  %8.1f MB/s\n", open / 1e6);
  bool ok = true;
  if (reference > 0) {
    std::printf("openssl speed -evp aes-256-gcm (16384-byte blocks): %8.1f MB/s\n",
                reference / 1e6);
    const bool crypt_ok = seal / reference >= 0.8 && open / reference >= 0.8;
    ok = ok && crypt_ok;
    std::printf("ratio seal/openssl: %.3f   open/openssl: %.3f (goal >= 0.8 each) %s\n",
                seal / reference, open / reference, crypt_ok ? "ok" : "MISSED");
  } else {
    std::printf("openssl speed gave no figure: MISSED\n");
    ok = false;
  }

  const std::string code = "ABCD-EFGH-JKLM-NPQR-STUV";
  const std::string salt = crypto::random_bytes(16);
  const std::string password = drive::canonical_code(code);
  // Alternating single derivations, best of each, so that load spikes hit both sides alike.
  double ours = 1e9, theirs = 1e9;
  unsigned char out[32];
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    (void)drive::derive_key(code, salt, drive::DEFAULT_ITERATIONS);
    ours = std::min(ours, seconds_since(t));
    t = Clock::now();
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                      int(drive::DEFAULT_ITERATIONS), EVP_sha256(), 32, out);
    theirs = std::min(theirs, seconds_since(t));
  }
  const bool derive_ok = ours / theirs <= 1.1;
  std::printf(
      "derive_key (%u iterations): %.1f ms; PKCS5_PBKDF2_HMAC: %.1f ms; ratio %.3f (goal <= 1.1) "
      "%s\n",
      drive::DEFAULT_ITERATIONS, ours * 1e3, theirs * 1e3, ours / theirs,
      derive_ok ? "ok" : "MISSED");
  return ok && derive_ok ? 0 : 1;
}
