/*
 * Turns a recovery code into the drive key and opens or creates the drive. obtain_key reads the
 * service's key record: when it exists, open_existing decodes its salt and verifier, derives the
 * key from the stored code and accepts it only if the verifier decrypts to VERIFY_LABEL. With no
 * record, a stored code, or a generated one stored first, is used to write a new record, and a
 * refused write restarts from the read.
 */
#include "drive/drive_key.h"

#include "core/api.h"
#include "base/error.h"
#include "drive/recovery_code.h"
#include "platform/base64.h"
#include "platform/crypto.h"

namespace norv::drive {

namespace {

constexpr const char* kWrongCode = "неверный recovery-код Norv Disk";

Key open_existing(const api::KeyOut& record) {
  const uint32_t iterations = record.iterations == 0 ? DEFAULT_ITERATIONS : record.iterations;
  const std::string salt =
      with_context("decode salt", [&] { return base64::decode_strict(record.salt); });
  // The salt is decoded before the code is looked up, so a malformed record is reported even when
  // no code is stored.
  const std::optional<std::string> code = stored_code();
  if (!code) throw Error("нет recovery-кода Norv Disk — задайте: norv-drive drive-code <код>");
  const Key key = derive_key(*code, salt, iterations);
  const std::string verifier =
      with_context("decode verifier", [&] { return base64::decode_strict(record.verifier); });
  std::string label;
  try {
    label = decrypt(key, verifier);
  } catch (const Error&) {
    throw Error(kWrongCode);
  }
  if (label != VERIFY_LABEL) throw Error(kWrongCode);
  return key;
}

}  // namespace

Key derive_key(std::string_view code, std::string_view salt, uint32_t iterations) {
  return crypto::pbkdf2_sha256(canonical_code(code), salt, iterations);
}

ObtainedKey obtain_key(api::Api& client) {
  // attempt runs from 0 to KEY_CONFLICT_RESTARTS: with 3, the fourth refused write throws, so at
  // most four reads and four writes are made.
  for (int attempt = 0;; ++attempt) {
    const api::KeyOut record = client.get_drive_key();
    if (record.exists) return ObtainedKey{open_existing(record), std::nullopt};

    std::optional<std::string> code = stored_code();
    if (!code) {
      code = random_code();
      // Stored before the record is written, so a failed write leaves the same code for the next
      // call to create the drive with.
      store_code(*code);
    } else if (canonical_code(*code).size() < NEW_DRIVE_CODE_MIN) {
      // A drive made from "" or "123" would be as good as unlocked.
      throw Error(std::string(SHORT_CODE_ERROR));
    }
    const std::string salt = crypto::random_bytes(16);
    const Key key = derive_key(*code, salt, DEFAULT_ITERATIONS);
    const std::string verifier = encrypt(key, VERIFY_LABEL);
    if (client.put_drive_key(base64::encode(salt), base64::encode(verifier),
                             DEFAULT_ITERATIONS))
      return ObtainedKey{key, code};
    // Another client created the drive between our read and our write: read its record.
    // A service that keeps saying "no record" and then "conflict" would loop forever.
    if (attempt == KEY_CONFLICT_RESTARTS)
      throw Error("drive/key: конфликт при создании диска, повторите позже");
  }
}

}  // namespace norv::drive
