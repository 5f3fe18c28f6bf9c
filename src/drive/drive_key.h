#pragma once
/// The drive key: derived from the recovery code and the service's key record, checked
/// against the record's verifier; a missing record creates the drive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive/envelope.h"

namespace norv::api {
class Api;
}

namespace norv::drive {

/// The iteration count of every new drive, and of a key record that reports 0.
inline constexpr uint32_t DEFAULT_ITERATIONS = 200000;

/// The plaintext of every verifier. Fixed forever: every client of a drive checks it.
inline constexpr std::string_view VERIFY_LABEL = "NorvDisk-verify-v1..";
static_assert(VERIFY_LABEL.size() == 20);

/// Restarts after a 409 on the key write before `obtain_key` gives up.
inline constexpr int KEY_CONFLICT_RESTARTS = 3;

/// The fewest letters and digits a stored code needs before a new drive is made with it: a
/// generated code has 20. Shorter codes still open a drive that exists.
inline constexpr size_t NEW_DRIVE_CODE_MIN = 20;

/// Why no new drive was made from the stored code.
inline constexpr std::string_view SHORT_CODE_ERROR =
    "сохранённый recovery-код Norv Disk короче 20 букв и цифр, новый диск с ним не создан: "
    "задайте полный код (norv-drive drive-code <код>) или удалите сохранённый код из связки "
    "ключей, чтобы получить новый";

/// PBKDF2-HMAC-SHA256 of the code's canonical form; 0 iterations count as 1.
Key derive_key(std::string_view code, std::string_view salt, uint32_t iterations);

struct ObtainedKey {
  Key key{};
  /// The code the drive was created with, only when this call created it.
  std::optional<std::string> new_code;
};

/// Reads the key record and checks the stored code against its verifier, or creates the
/// drive when no record exists (storing a generated code first when none is stored; a stored
/// code with fewer than NEW_DRIVE_CODE_MIN letters and digits creates nothing and fails with
/// SHORT_CODE_ERROR).
/// Errors: the service's, "decode salt", "decode verifier", the credential store's,
/// "нет recovery-кода Norv Disk — задайте: norv-drive drive-code <код>",
/// "неверный recovery-код Norv Disk", "rng: ...", and after KEY_CONFLICT_RESTARTS restarts
/// "drive/key: конфликт при создании диска, повторите позже".
ObtainedKey obtain_key(api::Api& client);

}  // namespace norv::drive
