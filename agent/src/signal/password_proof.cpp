// Key derivation and the check of a counsellor's password proof.
#include "signal/password_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "signal/session_mac.hpp"

namespace nvr::signal {

rtc::SessionKey pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned rounds) {
  rtc::SessionKey key;
  // Both lengths are passed explicitly, so the views need no terminating zero and a zero byte
  // inside them counts as data.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                        static_cast<int>(key.bytes.size()), key.bytes.data()) != 1) {
    // Only an allocation failure inside the library gets here.
    std::abort();
  }
  return key;
}

// The salt is the prefix followed by the access number, byte for byte. The other end must use the
// same prefix, number and round count, or its key differs and no proof matches.
rtc::SessionKey derive_session_key(std::string_view password, std::string_view access_code) {
  std::string salt(SALT_PREFIX);
  salt.append(access_code);
  return pbkdf2_sha256(password, salt, PBKDF2_ROUNDS);
}

void check_password_proof(ProofCheck check, const DeriveSessionKey& derive,
                          rt::Sender<SessionEvent> session_events) {
  rtc::SessionKey key = derive ? derive(check.password, check.access_code)
                               : derive_session_key(check.password, check.access_code);
  // The result starts as a failure: a null session_key means the proof did not match.
  ProofResult result{nullptr, std::move(check.session), check.attempt};
  if (verify_session_mac(key, PROOF_LABEL, check.challenge_nonce, check.mac)) {
    // The result gets its own copy of the key, so this must come before the wipe of the local one.
    result.session_key = std::make_shared<const rtc::SessionKey>(key);
  }
  OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
  OPENSSL_cleanse(check.password.data(), check.password.size());
  // Pushed for a failed proof too.
  session_events.push(std::move(result));
}

}  // namespace nvr::signal
