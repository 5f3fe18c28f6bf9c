#pragma once
/// The recovery code of the encrypted drive: its generator, its canonical form (the key
/// derivation password) and its entry "drive_recovery_code" in the credential store.
#include <optional>
#include <string>
#include <string_view>

namespace norv::drive {

/// The 32 symbols of a generated code, chosen by index 0 to 31.
inline constexpr std::string_view RECOVERY_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

/// The credential-store account that holds the code.
inline constexpr const char* RECOVERY_ACCOUNT = "drive_recovery_code";

/// A new code: 20 symbols in five groups of four joined by "-" (100 random bits).
/// Throws "rng: <text>" when the random source fails.
std::string random_code();

/// The ASCII letters and digits of `code` in order, lower case raised; everything else
/// dropped. No look-alike mapping: I, O, 0 and 1 stay as they are.
std::string canonical_code(std::string_view code);

/// Stores `code` exactly as given, replacing any earlier value. Errors: "keychain" when the
/// store cannot be reached, "write drive code" when it refuses; the store's error is the cause.
void store_code(const std::string& code);

/// The stored code, or none when no entry exists. Errors: "keychain" when the store cannot
/// be reached, "read drive code" for any other failure, a locked keyring among them (it keeps
/// its kind: `keyring::is_locked`).
std::optional<std::string> stored_code();

}  // namespace norv::drive
