// The agent's lasting identity toward the signalling server: an Ed25519 key pair made from a
// 32-byte seed kept in device.key in the data folder, protected for the current user.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/protected_blob.hpp"
#include "util/error.hpp"

namespace nvr::signal {

class DeviceKey {
 public:
  static constexpr std::size_t SEED_LEN = 32;
  static constexpr std::size_t PUBLIC_KEY_LEN = 32;
  static constexpr std::size_t SIGNATURE_LEN = 64;

  explicit DeviceKey(const std::array<std::uint8_t, SEED_LEN>& seed);

  const std::array<std::uint8_t, PUBLIC_KEY_LEN>& public_key() const { return public_key_; }
  // Pure Ed25519 (no pre-hash, no context) over `message`.
  std::array<std::uint8_t, SIGNATURE_LEN> sign(std::span<const std::uint8_t> message) const;

 private:
  std::array<std::uint8_t, SEED_LEN> seed_;
  std::array<std::uint8_t, PUBLIC_KEY_LEN> public_key_;
};

inline constexpr std::string_view DEVICE_KEY_FILE = "device.key";
// A new key is written to "device.XXXXXX.tmp" (a unique name per attempt) and then renamed.
inline constexpr std::string_view DEVICE_TMP_STEM = "device.";
inline constexpr std::string_view DEVICE_TMP_EXTENSION = ".tmp";

// Loads device.key from `data_dir`, or makes and stores a new key when the file does not exist.
// When another process stores one at the same moment, whichever is renamed into place first is
// the key every one of them returns. Any other failure is returned:
// - the data folder cannot be created, or belongs to another user: the operating-system error,
//   or "data folder belongs to another user";
// - device.key exists but cannot be read (no access, a read error, a symbolic link): the
//   operating-system error, and the file is left as it is;
// - device.key does not unprotect: "CryptUnprotectData" over the cause;
// - it unprotects to anything but 32 bytes: "device key is corrupt";
// - a new seed cannot be protected: "CryptProtectData" over the cause;
// - writing the temporary file or renaming it to device.key fails: the operating-system error.
// A device.key that exists but fails to unprotect or has the wrong length is never replaced.
Result<DeviceKey> load_device_key(const std::filesystem::path& data_dir);
// The same for another protection scope; tests play another user or machine with it.
Result<DeviceKey> load_device_key(const std::filesystem::path& data_dir,
                                  const platform::ProtectionScope& scope);

}  // namespace nvr::signal
