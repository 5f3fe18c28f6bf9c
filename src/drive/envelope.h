#pragma once
/// The envelope: every byte the drive stores on the service is sealed in this one format,
/// nonce (12) | AES-256-GCM ciphertext | tag (16), with no associated data and no header.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norv::drive {

/// The 32-byte drive key.
using Key = std::array<uint8_t, 32>;

/// Bytes an envelope adds to its plaintext.
inline constexpr size_t ENVELOPE_OVERHEAD = 28;
/// The largest plaintext an envelope holds (64 GiB).
inline constexpr uint64_t MAX_PLAINTEXT = uint64_t{1} << 36;

/// Seals `plaintext` under a fresh random nonce. Errors: "rng: <text>", "aes-gcm encrypt"
/// (plaintext above MAX_PLAINTEXT).
std::string encrypt(const Key& key, std::string_view plaintext);

/// Opens an envelope, releasing nothing unless the tag matches. Errors: "envelope too short"
/// (12 bytes or fewer), "aes-gcm decrypt (неверный ключ?)" (too short for a tag, too long,
/// wrong key, any altered byte).
std::string decrypt(const Key& key, std::string_view envelope);

/// `decrypt` without a second buffer: on success `envelope` holds the plaintext; on failure
/// (the same errors) its content is unspecified.
void decrypt_in_place(const Key& key, std::string& envelope);

}  // namespace norv::drive
