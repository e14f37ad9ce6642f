// Per-user sealing on OpenSSL: HKDF-SHA256 for the key, AES-256-GCM for the blob.
#include "platform/protected_blob.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace nvr::platform {

namespace {

constexpr std::size_t KEY_LEN = 32;
constexpr std::string_view KEY_SALT = "nvr-protected-blob-v1";
constexpr std::size_t HEADER_LEN = 1 + PROTECTED_BLOB_NONCE_LEN;

// A key that is wiped when it goes out of scope.
struct BlobKey {
  std::array<std::uint8_t, KEY_LEN> bytes{};
  ~BlobKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

Result<std::string> read_machine_id(const std::vector<std::filesystem::path>& files) {
  Error failure("machine id unavailable");
  for (const auto& file : files) {
    auto bytes = read_file(file);
    if (!bytes) {
      failure = std::move(bytes).error().context("machine id unavailable");
      continue;
    }
    const std::string id(bytes->begin(), bytes->end());
    const auto first = id.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    return id.substr(first, id.find_last_not_of(" \t\r\n") - first + 1);
  }
  return failure;
}

Result<void> derive_key(const ProtectionScope& scope, BlobKey& key) {
  auto machine_id = read_machine_id(scope.machine_id_files);
  if (!machine_id) return std::move(machine_id).error();
  std::string info = "uid:" + std::to_string(scope.user_id);

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return Error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error("HKDF unavailable");
  char digest[] = "SHA256";
  std::string salt(KEY_SALT);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, machine_id->data(), machine_id->size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), key.bytes.data(), key.bytes.size(), params) != 1)
    return Error("HKDF failed");
  return ok();
}

}  // namespace

ProtectionScope ProtectionScope::current_user() {
  ProtectionScope scope;
  scope.user_id = static_cast<std::uint32_t>(::getuid());
  return scope;
}

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext,
                                          const ProtectionScope& scope) {
  BlobKey key;
  if (auto derived = derive_key(scope, key); !derived) return std::move(derived).error();

  std::vector<std::uint8_t> blob(HEADER_LEN + plaintext.size() + PROTECTED_BLOB_TAG_LEN);
  blob[0] = PROTECTED_BLOB_VERSION;
  const std::span<std::uint8_t> nonce(blob.data() + 1, PROTECTED_BLOB_NONCE_LEN);
  fill_random(nonce);

  const Error failed("AES-256-GCM sealing failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, blob.data(), 1) != 1 ||  // version as AAD
      EVP_EncryptUpdate(ctx.get(), blob.data() + HEADER_LEN, &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + HEADER_LEN + written, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, PROTECTED_BLOB_TAG_LEN,
                          blob.data() + HEADER_LEN + plaintext.size()) != 1)
    return failed;
  return blob;
}

Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                            const ProtectionScope& scope) {
  if (blob.size() < HEADER_LEN + PROTECTED_BLOB_TAG_LEN || blob[0] != PROTECTED_BLOB_VERSION)
    return Error("protected blob is malformed");
  BlobKey key;
  if (auto derived = derive_key(scope, key); !derived) return std::move(derived).error();

  const std::size_t cipher_len = blob.size() - HEADER_LEN - PROTECTED_BLOB_TAG_LEN;
  std::vector<std::uint8_t> plaintext(cipher_len);
  // GCM needs a writable tag buffer.
  std::array<std::uint8_t, PROTECTED_BLOB_TAG_LEN> tag;
  std::copy(blob.end() - PROTECTED_BLOB_TAG_LEN, blob.end(), tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_len = 0;
  const bool opened =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                         blob.data() + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, blob.data(), 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, blob.data() + HEADER_LEN,
                        static_cast<int>(cipher_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, PROTECTED_BLOB_TAG_LEN, tag.data()) ==
          1 &&
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_len) == 1;
  if (!opened) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Error("protected blob does not open for this user and machine");
  }
  return plaintext;
}

}  // namespace nvr::platform
