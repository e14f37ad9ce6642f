// Small secrets (the device seed) sealed for one user on one machine, the Linux counterpart of a
// per-user data protection call.
//
// A blob is: version byte, 12-byte nonce, ciphertext, 16-byte AES-256-GCM tag. Its key is derived
// with HKDF-SHA256 from the machine id and the user id, so a blob copied to another machine or
// read under another user id fails to unprotect, as does a damaged, truncated or empty one. The
// machine id is not secret: the file mode of whatever holds the blob is the confidentiality
// boundary, as for any per-user secret file; the sealing binds the blob to its owner and machine
// and detects any change to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace nvr::platform {

// Whom a blob is sealed for. The machine id is the first of `machine_id_files` that reads as a
// non-empty text (systemd's file, then the D-Bus copy that some minimal systems have instead).
// Tests give other files or another user id to play another machine or user.
struct ProtectionScope {
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id",
                                                         "/var/lib/dbus/machine-id"};
  std::uint32_t user_id = 0;

  // This machine and the real user id of this process.
  static ProtectionScope current_user();
};

inline constexpr std::uint8_t PROTECTED_BLOB_VERSION = 1;
inline constexpr std::size_t PROTECTED_BLOB_NONCE_LEN = 12;
inline constexpr std::size_t PROTECTED_BLOB_TAG_LEN = 16;

// Seals `plaintext` for `scope` under a fresh random nonce. Fails when the machine id cannot be
// read.
Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext,
                                          const ProtectionScope& scope);

// Opens a blob made by protect() for the same scope. Fails for a blob of another user or machine,
// a damaged or empty one, or when the machine id cannot be read.
Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                            const ProtectionScope& scope);

}  // namespace nvr::platform
