/*
 * Checks an Ed25519 signature with OpenSSL. Key and signature arrive as Base64 text, are trimmed,
 * decoded and measured, and only then reach the verification over the digest bytes.
 */
#include "update/Signature.h"

#include <openssl/evp.h>

#include <memory>

#include "app/core/Base64.h"

namespace qv::update {
namespace {

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// Applies the same trimming, decoding and length test to the key as VerifyDigestSignature.
bool IsPublicKey(const std::string& publicKeyBase64) {
  auto key = Base64Decode(Trimmed(publicKeyBase64), Base64Padding::kRequired);
  return key && key->size() == 32;
}

bool VerifyDigestSignature(const std::string& publicKeyBase64, const std::string& signatureBase64,
                           const Sha512Digest& digest) {
  auto key = Base64Decode(Trimmed(publicKeyBase64), Base64Padding::kRequired);
  auto signature = Base64Decode(Trimmed(signatureBase64), Base64Padding::kRequired);
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest type, hence the null; the 64 digest bytes are themselves the
  // signed message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 is a mismatch and negative values are errors.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), digest.data(), digest.size()) == 1;
}

}  // namespace qv::update
