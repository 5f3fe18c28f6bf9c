#pragma once
/// The envelope: every byte the drive stores on the service is sealed in this one format,
/// nonce (12) | AES-256-GCM ciphertext | tag (16), with no associated data and no header.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/page_buffer.h"

namespace norv::drive {

/// The 32-byte drive key.
using Key = std::array<uint8_t, 32>;

/// Bytes an envelope adds to its plaintext: the nonce in front, the tag behind.
inline constexpr size_t ENVELOPE_NONCE = 12;
inline constexpr size_t ENVELOPE_TAG = 16;
inline constexpr size_t ENVELOPE_OVERHEAD = ENVELOPE_NONCE + ENVELOPE_TAG;
/// The largest plaintext an envelope holds (64 GiB).
inline constexpr uint64_t MAX_PLAINTEXT = uint64_t{1} << 36;

/// Seals `plaintext` under a fresh random nonce. Errors: "rng: <text>", "aes-gcm encrypt"
/// (plaintext above MAX_PLAINTEXT).
std::string encrypt(const Key& key, std::string_view plaintext);

/// Opens an envelope, releasing nothing unless the tag matches. Errors: "envelope too short"
/// (12 bytes or fewer), "aes-gcm decrypt (неверный ключ?)" (too short for a tag, too long,
/// wrong key, any altered byte).
std::string decrypt(const Key& key, std::string_view envelope);

/// `encrypt` without a second buffer: `buffer` holds ENVELOPE_NONCE bytes of room (any
/// content) followed by the plaintext, and becomes the envelope, sealed where the plaintext
/// lay. Its storage is kept (give it ENVELOPE_TAG bytes of spare capacity and nothing is
/// allocated), so that a file can be read, sealed and sent piece after piece through one
/// buffer. The same errors as `encrypt`; on one, the content is unspecified.
void seal_in_place(const Key& key, std::string& buffer);

/// `decrypt` into a caller's buffer, which is resized to the plaintext and keeps its storage
/// (give it the capacity of the largest plaintext and nothing is allocated), while the
/// envelope stays as it was: a chunk can be opened and still be written to the cache. The
/// same errors as `decrypt`; on one, the buffer's content is unspecified.
void open_into(const Key& key, std::string_view envelope, std::string& plaintext);
/// The same into a page buffer, which takes a chunk's plaintext in a handful of huge pages.
void open_into(const Key& key, std::string_view envelope, PageBuffer& plaintext);

}  // namespace norv::drive
