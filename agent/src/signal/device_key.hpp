// The agent's lasting identity toward the signalling server: an Ed25519 key pair made from a
// 32-byte seed kept in device.key in the data folder, protected for the current user.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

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

// Loads device.key from `data_dir`, or makes and stores a new key when the file cannot be opened
// or read. Any other failure is returned.
Result<DeviceKey> load_device_key(const std::filesystem::path& data_dir);

}  // namespace nvr::signal
