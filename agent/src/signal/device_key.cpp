// The device key: Ed25519 on OpenSSL, and the device.key file that keeps its seed sealed for the
// current user.
#include "signal/device_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace nvr::signal {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL fails here only when it is broken (no Ed25519, no memory); there is no identity then.
[[noreturn]] void ed25519_unavailable() {
  std::fputs("ed25519\n", stderr);
  std::abort();
}

Pkey private_key_from_seed(const std::array<std::uint8_t, DeviceKey::SEED_LEN>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) ed25519_unavailable();
  return key;
}

// Plaintext that is wiped when it goes out of scope.
struct SecretBytes {
  std::vector<std::uint8_t> bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<DeviceKey> key_from_blob(std::span<const std::uint8_t> blob,
                                const platform::ProtectionScope& scope) {
  auto plaintext = platform::unprotect(blob, scope);
  if (!plaintext) return std::move(plaintext).error().context("CryptUnprotectData");
  const SecretBytes seed_bytes{std::move(plaintext).value()};
  if (seed_bytes.bytes.size() != DeviceKey::SEED_LEN) return Error("device key is corrupt");

  std::array<std::uint8_t, DeviceKey::SEED_LEN> seed;
  std::copy(seed_bytes.bytes.begin(), seed_bytes.bytes.end(), seed.begin());
  DeviceKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

// Stores a new key unless another start stored one first; either way the key returned is the one
// that device.key holds, so that two first starts at once end with one identity.
Result<DeviceKey> create_device_key(const std::filesystem::path& dir,
                                    const platform::ProtectionScope& scope) {
  std::array<std::uint8_t, DeviceKey::SEED_LEN> seed;
  platform::fill_random(seed);
  DeviceKey key(seed);
  auto blob = platform::protect(seed, scope);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!blob) return std::move(blob).error().context("CryptProtectData");

  // A file of its own for every attempt: a racing start, or a stale file from a crash, never
  // shares or redirects it.
  auto tmp = platform::write_new_private_file(dir, DEVICE_TMP_STEM, DEVICE_TMP_EXTENSION, *blob);
  if (!tmp) return std::move(tmp).error();
  const auto key_path = dir / DEVICE_KEY_FILE;
  auto renamed = platform::rename_unless_exists(*tmp, key_path);
  if (!renamed || !*renamed) {
    std::error_code ignored;  // a left-over temporary file is harmless
    std::filesystem::remove(*tmp, ignored);
  }
  if (!renamed) return std::move(renamed).error();
  if (*renamed) return key;

  // Another start stored its key first: that one is the identity.
  auto stored = platform::read_file(key_path);
  if (!stored) return std::move(stored).error();
  return key_from_blob(*stored, scope);
}

}  // namespace

DeviceKey::DeviceKey(const std::array<std::uint8_t, SEED_LEN>& seed) : seed_(seed) {
  const Pkey key = private_key_from_seed(seed_);
  std::size_t len = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key_.data(), &len) != 1 ||
      len != public_key_.size())
    ed25519_unavailable();
}

std::array<std::uint8_t, DeviceKey::SIGNATURE_LEN> DeviceKey::sign(
    std::span<const std::uint8_t> message) const {
  const Pkey key = private_key_from_seed(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, SIGNATURE_LEN> signature{};
  std::size_t len = signature.size();
  // Pure Ed25519: no digest, no context.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != signature.size())
    ed25519_unavailable();
  return signature;
}

Result<DeviceKey> load_device_key(const std::filesystem::path& data_dir) {
  return load_device_key(data_dir, platform::ProtectionScope::current_user());
}

Result<DeviceKey> load_device_key(const std::filesystem::path& data_dir,
                                  const platform::ProtectionScope& scope) {
  if (auto created = platform::create_private_dirs(data_dir); !created)
    return std::move(created).error();

  // Only a missing file makes a new key. One that cannot be read right now (no access, a read
  // error, no file descriptors left) is reported and left alone: replacing it would lose the
  // identity for good.
  auto stored = platform::read_file_if_present(data_dir / DEVICE_KEY_FILE);
  if (!stored) return std::move(stored).error();
  if (!*stored) return create_device_key(data_dir, scope);
  return key_from_blob(**stored, scope);
}

}  // namespace nvr::signal
